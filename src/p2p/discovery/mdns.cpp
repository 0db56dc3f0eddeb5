#include "p2p/discovery/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <openssl/rand.h>

namespace tallyrig::p2p {

namespace dns {

namespace {

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

Status PutName(Bytes& out, std::string_view name) {
  if (name.size() > 253) return Error("dns name too long", ErrorKind::kInvalid);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return Error("dns label of bad length", ErrorKind::kInvalid);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return Ok();
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }
  Result<uint16_t> U16() {
    if (pos_ + 2 > b_.size()) return Error("dns message truncated", ErrorKind::kInvalid);
    uint16_t v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    TR_ASSIGN(uint16_t hi, U16());
    TR_ASSIGN(uint16_t lo, U16());
    return static_cast<uint32_t>(hi) << 16 | lo;
  }
  // A name at the current position, following compression pointers.
  Result<std::string> Name() {
    std::string out;
    size_t p = pos_;
    bool jumped = false;
    for (int hops = 0;; hops++) {
      if (hops > 128) return Error("dns name: too many labels or pointers", ErrorKind::kInvalid);
      if (p >= b_.size()) return Error("dns name truncated", ErrorKind::kInvalid);
      uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b_.size()) return Error("dns name truncated", ErrorKind::kInvalid);
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | b_[p + 1];
        if (!jumped) pos_ = p + 2;
        jumped = true;
        // Only backwards: a pointer cannot loop forever.
        if (target >= p) return Error("dns name: bad pointer", ErrorKind::kInvalid);
        p = target;
        continue;
      }
      if (len & 0xc0) return Error("dns name: bad label type", ErrorKind::kInvalid);
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return out;
      }
      if (p + 1 + len > b_.size()) return Error("dns name truncated", ErrorKind::kInvalid);
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      if (out.size() > 255) return Error("dns name too long", ErrorKind::kInvalid);
      p += 1 + len;
    }
  }
  Result<std::span<const uint8_t>> Take(size_t n) {
    if (pos_ + n > b_.size()) return Error("dns message truncated", ErrorKind::kInvalid);
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

Result<Record> ReadRecord(Reader& r) {
  Record rec;
  TR_ASSIGN(rec.name, r.Name());
  TR_ASSIGN(rec.type, r.U16());
  TR_ASSIGN(rec.cls, r.U16());
  TR_ASSIGN(rec.ttl, r.U32());
  TR_ASSIGN(uint16_t rdlen, r.U16());
  size_t start = r.pos();
  TR_ASSIGN(auto rdata, r.Take(rdlen));
  size_t end = r.pos();
  switch (rec.type) {
    case kPTR: {
      r.seek(start);
      TR_ASSIGN(rec.target, r.Name());
      if (r.pos() > end) return Error("dns PTR overruns its data", ErrorKind::kInvalid);
      break;
    }
    case kSRV: {
      r.seek(start);
      TR_ASSIGN(uint16_t prio, r.U16());
      TR_ASSIGN(uint16_t weight, r.U16());
      (void)prio;
      (void)weight;
      TR_ASSIGN(rec.port, r.U16());
      TR_ASSIGN(rec.target, r.Name());
      if (r.pos() > end) return Error("dns SRV overruns its data", ErrorKind::kInvalid);
      break;
    }
    case kTXT: {
      size_t i = 0;
      while (i < rdata.size()) {
        size_t len = rdata[i];
        if (i + 1 + len > rdata.size()) return Error("dns TXT string truncated", ErrorKind::kInvalid);
        rec.txt.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), len);
        i += 1 + len;
      }
      break;
    }
    case kA:
    case kAAAA:
      if (rdata.size() != (rec.type == kA ? 4u : 16u)) return Error("dns address of bad length", ErrorKind::kInvalid);
      rec.address.assign(rdata.begin(), rdata.end());
      break;
    default: rec.raw.assign(rdata.begin(), rdata.end());
  }
  r.seek(end);
  return rec;
}

Status WriteRecord(Bytes& out, const Record& rec) {
  TR_TRY(PutName(out, rec.name));
  Put16(out, rec.type);
  Put16(out, rec.cls);
  Put32(out, rec.ttl);
  Bytes rd;
  switch (rec.type) {
    case kPTR: TR_TRY(PutName(rd, rec.target)); break;
    case kSRV:
      Put16(rd, 0);
      Put16(rd, 0);
      Put16(rd, rec.port);
      TR_TRY(PutName(rd, rec.target));
      break;
    case kTXT:
      for (const auto& s : rec.txt) {
        if (s.size() > 255) return Error("dns TXT string over 255 bytes", ErrorKind::kInvalid);
        rd.push_back(static_cast<uint8_t>(s.size()));
        rd.insert(rd.end(), s.begin(), s.end());
      }
      if (rec.txt.empty()) rd.push_back(0);
      break;
    case kA:
    case kAAAA: rd = rec.address; break;
    default: rd = rec.raw;
  }
  if (rd.size() > 0xffff) return Error("dns record data too long", ErrorKind::kInvalid);
  Put16(out, static_cast<uint16_t>(rd.size()));
  out.insert(out.end(), rd.begin(), rd.end());
  return Ok();
}

}  // namespace

bool NameEquals(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<Bytes> Message::Encode() const {
  Bytes out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(questions.size()));
  Put16(out, static_cast<uint16_t>(answers.size()));
  Put16(out, static_cast<uint16_t>(authorities.size()));
  Put16(out, static_cast<uint16_t>(additionals.size()));
  for (const auto& q : questions) {
    TR_TRY(PutName(out, q.name));
    Put16(out, q.type);
    Put16(out, q.cls);
  }
  for (const auto* list : {&answers, &authorities, &additionals})
    for (const auto& r : *list) TR_TRY(WriteRecord(out, r));
  return out;
}

Result<Message> Message::Decode(std::span<const uint8_t> b) {
  Reader r(b);
  Message m;
  TR_ASSIGN(m.id, r.U16());
  TR_ASSIGN(m.flags, r.U16());
  TR_ASSIGN(uint16_t qd, r.U16());
  TR_ASSIGN(uint16_t an, r.U16());
  TR_ASSIGN(uint16_t ns, r.U16());
  TR_ASSIGN(uint16_t ar, r.U16());
  // Every entry takes at least 5 bytes: counts beyond the packet are lies.
  if ((static_cast<size_t>(qd) + an + ns + ar) * 5 > b.size())
    return Error("dns counts exceed the message", ErrorKind::kInvalid);
  for (int i = 0; i < qd; i++) {
    Question q;
    TR_ASSIGN(q.name, r.Name());
    TR_ASSIGN(q.type, r.U16());
    TR_ASSIGN(q.cls, r.U16());
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (int i = 0; i < count; i++) {
      TR_ASSIGN(Record rec, ReadRecord(r));
      list->push_back(std::move(rec));
    }
  }
  return m;
}

}  // namespace dns

namespace mdns {

std::string RandomInstanceName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t rnd[64];
  RAND_bytes(rnd, sizeof rnd);
  size_t len = 32 + rnd[0] % 32;
  std::string out;
  for (size_t i = 0; i < len; i++) out.push_back(kChars[rnd[i + 1] % (sizeof kChars - 1)]);
  return out;
}

dns::Message BuildQuery(const std::string& service_fqdn) {
  dns::Message m;
  m.questions.push_back(dns::Question{service_fqdn, dns::kPTR, 1});
  return m;
}

std::optional<dns::Message> BuildResponse(const dns::Message& query, const std::string& service_fqdn,
                                          const std::string& instance, const PeerID& self,
                                          const std::vector<Multiaddr>& addrs) {
  if (query.IsResponse()) return std::nullopt;
  std::string instance_fqdn = instance + "." + service_fqdn;
  bool asked = false;
  for (const auto& q : query.questions) {
    bool type_ok = q.type == dns::kPTR || q.type == dns::kANY || q.type == dns::kTXT || q.type == dns::kSRV;
    if (type_ok && (dns::NameEquals(q.name, service_fqdn) || dns::NameEquals(q.name, instance_fqdn))) asked = true;
  }
  if (!asked) return std::nullopt;

  std::string domain = service_fqdn.substr(service_fqdn.rfind('.') + 1);
  std::string host_fqdn = instance + "." + domain;
  dns::Record txt{instance_fqdn, dns::kTXT, 0x8001, 120, {}, {}, 0, {}, {}};
  dns::Message resp;
  resp.flags = 0x8400;
  std::vector<dns::Record> a_records;
  uint16_t port = 0;
  auto self_ma = Multiaddr::Parse("/p2p/" + self.ToString());
  for (const auto& a : addrs) {
    auto ep = a.AsTcp();
    if (!ep) continue;
    if (port == 0) port = ep->port;
    std::string s = "dnsaddr=" + a.WithoutPeerID().Encapsulate(*self_ma).ToString();
    if (s.size() > 255) continue;
    if (std::find(txt.txt.begin(), txt.txt.end(), s) == txt.txt.end()) txt.txt.push_back(std::move(s));
    if (!ep->v6) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v4(ep->ip, ec);
      if (!ec) {
        auto bytes = ip.to_bytes();
        dns::Record rec{host_fqdn, dns::kA, 0x8001, 120, {}, {}, 0, Bytes(bytes.begin(), bytes.end()), {}};
        if (std::find(a_records.begin(), a_records.end(), rec) == a_records.end()) a_records.push_back(std::move(rec));
      }
    }
  }
  if (txt.txt.empty()) return std::nullopt;
  resp.answers.push_back(dns::Record{service_fqdn, dns::kPTR, 1, 120, instance_fqdn, {}, 0, {}, {}});
  resp.additionals.push_back(std::move(txt));
  resp.additionals.push_back(dns::Record{instance_fqdn, dns::kSRV, 0x8001, 120, host_fqdn, {}, port, {}, {}});
  for (auto& r : a_records) resp.additionals.push_back(std::move(r));
  return resp;
}

std::vector<Found> ParseResponse(const dns::Message& resp, const std::string& service_fqdn,
                                 const std::string& own_instance, const PeerID& self) {
  std::vector<Found> out;
  if (!resp.IsResponse()) return out;
  std::string suffix = "." + service_fqdn;
  for (const auto& ptr : resp.answers) {
    if (ptr.type != dns::kPTR || !dns::NameEquals(ptr.name, service_fqdn)) continue;
    const std::string& inst_fqdn = ptr.target;
    if (inst_fqdn.size() <= suffix.size() ||
        !dns::NameEquals(std::string_view(inst_fqdn).substr(inst_fqdn.size() - suffix.size()), suffix))
      continue;
    std::string instance = inst_fqdn.substr(0, inst_fqdn.size() - suffix.size());
    if (instance == own_instance) continue;
    Found f;
    f.instance = instance;
    if (ptr.ttl == 0) {
      f.goodbye = true;
      out.push_back(std::move(f));
      continue;
    }
    std::optional<PeerID> id;
    bool mixed = false;
    for (const auto* list : {&resp.answers, &resp.additionals}) {
      for (const auto& rec : *list) {
        if (rec.type != dns::kTXT || !dns::NameEquals(rec.name, inst_fqdn)) continue;
        for (const auto& s : rec.txt) {
          if (s.rfind("dnsaddr=", 0) != 0) continue;
          auto ma = Multiaddr::Parse(std::string_view(s).substr(8));
          if (!ma.ok()) continue;
          auto pid = ma->GetPeerID();
          if (!pid) continue;
          if (id && *pid != *id) {
            mixed = true;
            continue;
          }
          id = *pid;
          auto base = ma->WithoutPeerID();
          if (std::find(f.peer.addrs.begin(), f.peer.addrs.end(), base) == f.peer.addrs.end() &&
              f.peer.addrs.size() < 32)
            f.peer.addrs.push_back(std::move(base));
        }
      }
    }
    (void)mixed;  // an instance speaks for one peer; strings naming others are dropped
    if (!id || *id == self || f.peer.addrs.empty()) continue;
    f.peer.id = *id;
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

bool IsLoopbackAddr(const Multiaddr& a) {
  auto ep = a.AsTcp();
  if (!ep) return false;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(ep->ip, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

std::vector<Multiaddr> AddrsForInterface(std::vector<Multiaddr> addrs, const asio::ip::address_v4& iface) {
  // Another machine that dials our loopback address reaches itself: such
  // addresses are for peers on this machine, which hear us on loopback.
  if (!iface.is_loopback()) std::erase_if(addrs, IsLoopbackAddr);
  return addrs;
}

void KeepReachable(std::vector<Multiaddr>& addrs, const asio::ip::address& from) {
  if (!from.is_loopback()) std::erase_if(addrs, IsLoopbackAddr);
}

}  // namespace mdns

std::vector<asio::ip::address_v4> MulticastInterfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

MdnsService::MdnsService(Host& host, MdnsSettings s, Notifee n)
    : host_(host),
      settings_(std::move(s)),
      notifee_(std::move(n)),
      instance_(mdns::RandomInstanceName()),
      strand_(asio::make_strand(host.io())),
      socket_(strand_),
      timer_(strand_) {}

Result<std::unique_ptr<MdnsService>> MdnsService::Start(Host& host, MdnsSettings settings, Notifee notifee) {
  std::unique_ptr<MdnsService> m(new MdnsService(host, std::move(settings), std::move(notifee)));
  if (Status st = m->open(); !st.ok()) {
    // Nothing runs on the strand yet: the socket closes with the object.
    m->closed_ = true;
    MutexLock l(m->done_mu_);
    m->closeRan_ = true;
    return st.error();
  }
  MdnsService* self = m.get();
  {
    MutexLock l(self->done_mu_);
    self->running_ = 2;
  }
  auto finish = [self](std::exception_ptr) {
    MutexLock l(self->done_mu_);
    if (--self->running_ == 0) self->done_cv_.notify_all();
  };
  asio::co_spawn(self->strand_, self->receiveLoop(), finish);
  asio::co_spawn(self->strand_, self->queryLoop(), finish);
  return m;
}

Status MdnsService::open() {
  boost::system::error_code ec;
  auto group = asio::ip::make_address_v4(settings_.group, ec);
  if (ec) return Error("mdns group address: " + ec.message(), ErrorKind::kInvalid);
  socket_.open(asio::ip::udp::v4(), ec);
  if (ec) return Error("mdns socket: " + ec.message(), ErrorKind::kIO);
  socket_.set_option(asio::ip::udp::socket::reuse_address(true), ec);
  int one = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), settings_.port), ec);
  if (ec) return Error("mdns bind port " + std::to_string(settings_.port) + ": " + ec.message(), ErrorKind::kIO);
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  socket_.set_option(asio::ip::multicast::hops(255), ec);
  for (const auto& a : MulticastInterfaces()) {
    socket_.set_option(asio::ip::multicast::join_group(group, a), ec);
    if (!ec) ifaces_.push_back(a);
  }
  if (ifaces_.empty()) {
    socket_.close(ec);
    return Error("mdns: no multicast-capable interface", ErrorKind::kIO);
  }
  return Ok();
}

MdnsService::~MdnsService() { Close(); }

void MdnsService::Close() {
  if (!closed_.exchange(true)) {
    asio::post(strand_, [this] {
      boost::system::error_code ec;
      timer_.cancel();
      socket_.close(ec);
      MutexLock l(done_mu_);
      closeRan_ = true;
      done_cv_.notify_all();
    });
  }
  // The posted close uses this object, so it must have run (or the host's
  // loop be gone) before we may be destroyed, even when both loops ended
  // early on their own.
  MutexLock l(done_mu_);
  while ((running_ != 0 || !closeRan_) && !host_.Stopped())
    l.WaitUntil(done_cv_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
}

std::vector<Multiaddr> MdnsService::announceAddrs(const asio::ip::address_v4& iface) const {
  return mdns::AddrsForInterface(host_.Addrs(), iface);
}

void MdnsService::sendOn(const asio::ip::address_v4& iface, const Bytes& packet) {
  boost::system::error_code ec;
  asio::ip::udp::endpoint to(asio::ip::make_address_v4(settings_.group, ec), settings_.port);
  socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  socket_.send_to(asio::buffer(packet), to, 0, ec);
}

void MdnsService::sendToAll(const Bytes& packet) {
  for (const auto& a : ifaces_) sendOn(a, packet);
}

void MdnsService::handlePacket(std::span<const uint8_t> data, const asio::ip::address& from) {
  auto msg = dns::Message::Decode(data);
  if (!msg.ok()) return;  // malformed: dropped
  std::string service = ServiceFqdn();
  if (!msg->IsResponse()) {
    for (const auto& iface : ifaces_) {
      auto resp = mdns::BuildResponse(*msg, service, instance_, host_.ID(), announceAddrs(iface));
      if (!resp) continue;
      auto bytes = resp->Encode();
      if (bytes.ok()) sendOn(iface, *bytes);
    }
    return;
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& f : mdns::ParseResponse(*msg, service, instance_, host_.ID())) {
    if (f.goodbye) {
      known_.erase(f.instance);
      continue;
    }
    mdns::KeepReachable(f.peer.addrs, from);
    if (f.peer.addrs.empty()) continue;
    auto it = known_.find(f.instance);
    bool fresh = it == known_.end() || now - it->second > settings_.forget_after;
    if (known_.size() >= 1024 && it == known_.end()) {
      // Bounded: forget the instance heard of longest ago.
      auto oldest = std::min_element(known_.begin(), known_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      known_.erase(oldest);
    }
    known_[f.instance] = now;
    if (fresh && notifee_) notifee_(f.peer);
  }
}

Task<void> MdnsService::receiveLoop() {
  std::vector<uint8_t> buf(9000);
  while (!closed_) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    handlePacket(std::span<const uint8_t>(buf.data(), n), from.address());
  }
}

Task<void> MdnsService::queryLoop() {
  auto interval = std::chrono::steady_clock::duration(std::chrono::seconds(1));
  auto query = mdns::BuildQuery(ServiceFqdn()).Encode();
  if (!query.ok()) co_return;
  while (!closed_) {
    sendToAll(*query);
    timer_.expires_after(interval);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    interval = std::min(interval * 2, settings_.max_query_interval);
  }
}

}  // namespace tallyrig::p2p
