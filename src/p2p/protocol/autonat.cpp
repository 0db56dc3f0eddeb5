#include "p2p/protocol/autonat.h"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "p2p/wire.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

namespace autonat {

Bytes Message::Encode() const {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  if (has_dial) {
    ProtoWriter pi;
    if (!peer_id.empty()) pi.Bytes(1, peer_id);
    for (const auto& a : addrs) pi.Bytes(2, a);
    ProtoWriter d;
    d.Bytes(1, pi.data());
    w.Bytes(2, d.data());
  }
  if (has_response) {
    ProtoWriter r;
    r.Varint(1, static_cast<uint64_t>(status));
    if (!status_text.empty()) r.String(2, status_text);
    if (!addr.empty()) r.Bytes(3, addr);
    w.Bytes(3, r.data());
  }
  return w.Take();
}

namespace {

Status DecodePeerInfo(std::span<const uint8_t> b, Message& m) {
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) return Ok();
    if (r.type() != WireType::kBytes) continue;
    auto v = r.bytes();
    if (r.field() == 1) {
      m.peer_id.assign(v.begin(), v.end());
    } else if (r.field() == 2) {
      if (m.addrs.size() >= kMaxAddrs) return Error("autonat: too many addresses", ErrorKind::kInvalid);
      m.addrs.emplace_back(v.begin(), v.end());
    }
  }
}

Status DecodeDial(std::span<const uint8_t> b, Message& m) {
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) return Ok();
    if (r.field() == 1 && r.type() == WireType::kBytes) TR_TRY(DecodePeerInfo(r.bytes(), m));
  }
}

Status DecodeResponse(std::span<const uint8_t> b, Message& m) {
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) return Ok();
    if (r.field() == 1 && r.type() == WireType::kVarint) {
      m.status = r.varint() > 1000 ? -1 : static_cast<int>(r.varint());
    } else if (r.field() == 2 && r.type() == WireType::kBytes) {
      auto v = r.bytes();
      m.status_text.assign(AsText(v.subspan(0, std::min<size_t>(v.size(), 256))));
    } else if (r.field() == 3 && r.type() == WireType::kBytes) {
      m.addr.assign(r.bytes().begin(), r.bytes().end());
    }
  }
}

}  // namespace

Result<Message> Message::Decode(std::span<const uint8_t> b) {
  if (b.size() > kMaxMessageSize) return Error("autonat: message too large", ErrorKind::kInvalid);
  Message m;
  bool has_type = false;
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.field() == 1 && r.type() == WireType::kVarint) {
      if (r.varint() > 1) return Error("autonat: unknown message type", ErrorKind::kInvalid);
      m.type = static_cast<MessageType>(r.varint());
      has_type = true;
    } else if (r.field() == 2 && r.type() == WireType::kBytes) {
      m.has_dial = true;
      TR_TRY(DecodeDial(r.bytes(), m));
    } else if (r.field() == 3 && r.type() == WireType::kBytes) {
      m.has_response = true;
      TR_TRY(DecodeResponse(r.bytes(), m));
    }
  }
  if (!has_type) return Error("autonat: message without a type", ErrorKind::kInvalid);
  return m;
}

const char* StatusName(int status) {
  switch (status) {
    case 0: return "OK";
    case 100: return "E_DIAL_ERROR";
    case 101: return "E_DIAL_REFUSED";
    case 200: return "E_BAD_REQUEST";
    case 300: return "E_INTERNAL_ERROR";
    default: return "unknown";
  }
}

}  // namespace autonat

const char* ReachabilityName(Reachability r) {
  switch (r) {
    case Reachability::kPublic: return "public";
    case Reachability::kPrivate: return "private";
    default: return "unknown";
  }
}

using Clock = std::chrono::steady_clock;
using autonat::ResponseStatus;

struct AutoNAT::Core : std::enable_shared_from_this<Core> {
  Core(Host& h, AutoNATSettings s) : host(h), settings(std::move(s)), timer(asio::make_strand(h.io())) {}

  Host& host;
  const AutoNATSettings settings;
  asio::steady_timer timer;  // the probe task's waits; its own strand

  mutable Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  Reachability status GUARDED_BY(mu) = Reachability::kUnknown;
  std::function<void(Reachability)> on_change GUARDED_BY(mu);
  struct Vote {
    bool reachable;
    Clock::time_point at;
  };
  std::map<std::string, Vote> votes GUARDED_BY(mu);  // by the answering peer's IP
  std::unordered_map<PeerID, Clock::time_point> asked GUARDED_BY(mu);
  uint64_t answers GUARDED_BY(mu) = 0;  // usable answers ever received
  // Server side: accepted requests in the last throttle_interval.
  std::deque<Clock::time_point> accepted GUARDED_BY(mu);
  std::unordered_map<PeerID, std::deque<Clock::time_point>> accepted_by_peer GUARDED_BY(mu);
  Counters counters GUARDED_BY(mu);

  // ---------------------------------------------------------- server

  // Takes one slot of the per-peer and global limits, or refuses.
  bool admit(const PeerID& p, Clock::time_point now) {
    MutexLock lk(mu);
    auto cut = now - settings.throttle_interval;
    while (!accepted.empty() && accepted.front() <= cut) accepted.pop_front();
    for (auto it = accepted_by_peer.begin(); it != accepted_by_peer.end();) {
      while (!it->second.empty() && it->second.front() <= cut) it->second.pop_front();
      it = it->second.empty() ? accepted_by_peer.erase(it) : std::next(it);
    }
    // Only accepted requests are remembered, so the map holds at most
    // throttle_global_max peers whatever the number of askers.
    if (static_cast<int>(accepted.size()) >= settings.throttle_global_max) return false;
    auto& mine = accepted_by_peer[p];
    if (static_cast<int>(mine.size()) >= settings.throttle_peer_max) {
      if (mine.empty()) accepted_by_peer.erase(p);
      return false;
    }
    accepted.push_back(now);
    mine.push_back(now);
    return true;
  }

  void count(uint64_t Counters::*field) {
    MutexLock lk(mu);
    counters.*field += 1;
  }

  static Task<void> respond(std::shared_ptr<Stream> s, ResponseStatus st, std::string text, Bytes addr = {}) {
    autonat::Message m;
    m.type = autonat::MessageType::kDialResponse;
    m.has_response = true;
    m.status = static_cast<int>(st);
    m.status_text = std::move(text);
    m.addr = std::move(addr);
    auto w = co_await s->WriteDelimited(m.Encode());
    if (!w.ok()) {
      s->Reset();
      co_return;
    }
    co_await s->Finish();
  }

  // The addresses of a request that we may dial: TCP, on the IP the request
  // came from, not naming another peer, each once.
  std::vector<Multiaddr> dialable(const autonat::Message& req, const std::string& observed_ip) const {
    std::vector<Multiaddr> out;
    boost::system::error_code ec;
    auto obs = asio::ip::make_address(observed_ip, ec);
    if (ec) return out;
    for (const auto& raw : req.addrs) {
      auto a = Multiaddr::FromBytes(raw);
      if (!a.ok()) continue;
      if (auto id = a->GetPeerID(); id && id->bytes() != req.peer_id) continue;
      auto base = a->WithoutPeerID();
      auto ep = base.AsTcp();
      if (!ep || ep->port == 0) continue;
      auto ip = asio::ip::make_address(ep->ip, ec);
      if (ec || ip != obs) continue;
      auto m = Multiaddr::FromTcp(ep->ip, ep->v6, ep->port);
      if (std::find(out.begin(), out.end(), m) != out.end()) continue;
      out.push_back(std::move(m));
      if (out.size() >= settings.max_dial_addrs) break;
    }
    return out;
  }

  Task<void> serve(std::shared_ptr<Stream> s) {
    Deadline dl(s->strand(), settings.stream_timeout, s);
    auto raw = co_await s->ReadDelimited(autonat::kMaxMessageSize);
    if (!raw.ok()) {
      count(&Counters::bad_requests);
      s->Reset();
      co_return;
    }
    count(&Counters::requests);
    auto req = autonat::Message::Decode(*raw);
    if (!req.ok() || req->type != autonat::MessageType::kDial || !req->has_dial) {
      count(&Counters::bad_requests);
      co_await respond(s, ResponseStatus::kBadRequest, "bad request");
      co_return;
    }
    if (req->peer_id != s->RemotePeer().bytes()) {
      count(&Counters::bad_requests);
      co_await respond(s, ResponseStatus::kBadRequest, "peer id mismatch");
      co_return;
    }
    auto obs = s->RemoteAddr().AsTcp();
    auto addrs = obs ? dialable(*req, obs->ip) : std::vector<Multiaddr>{};
    if (addrs.empty()) {
      count(&Counters::refused);
      co_await respond(s, ResponseStatus::kDialRefused, "no dialable addresses");
      co_return;
    }
    if (!admit(s->RemotePeer(), Clock::now())) {
      count(&Counters::refused);
      co_await respond(s, ResponseStatus::kDialRefused, "dial refused: too many requests");
      co_return;
    }
    // The requester waits for the dial-back; its own time limit is its own.
    dl.Cancel();
    count(&Counters::dialbacks);
    auto end = Clock::now() + settings.dial_timeout;
    std::string last_error = "dial failed";
    for (const auto& a : addrs) {
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero() || host.Stopped()) break;
      auto r = co_await host.DialProbe(s->RemotePeer(), a, left);
      if (r.ok()) {
        count(&Counters::dialback_ok);
        Deadline wdl(s->strand(), settings.stream_timeout, s);
        co_await respond(s, ResponseStatus::kOK, "OK", a.ToBytes());
        co_return;
      }
      last_error = r.error().message();
    }
    Deadline wdl(s->strand(), settings.stream_timeout, s);
    co_await respond(s, ResponseStatus::kDialError, last_error.substr(0, 200));
  }

  // ---------------------------------------------------------- client

  // What we ask peers to dial: our own addresses, and each IP peers saw us
  // at with each port we listen on (behind a NAT only those can work).
  std::vector<Multiaddr> ourAddrs() const {
    std::vector<Multiaddr> out;
    auto add = [&out](Multiaddr m) {
      if (out.size() < 16 && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    };
    std::vector<uint16_t> ports;
    for (const auto& a : host.ListenAddrs())
      if (auto ep = a.AsTcp()) ports.push_back(ep->port);
    for (const auto& o : host.ObservedAddrs())
      if (auto ep = o.AsTcp())
        for (auto p : ports) add(Multiaddr::FromTcp(ep->ip, ep->v6, p));
    for (const auto& a : host.Addrs())
      if (a.AsTcp()) add(a);
    return out;
  }

  // The peers to ask in one round: connected, serving the protocol, not
  // asked lately; in random order.
  std::vector<PeerID> candidates() {
    std::vector<PeerID> out;
    auto now = Clock::now();
    for (const auto& p : host.ConnectedPeers()) {
      auto info = host.PeerStoreGet(p);
      if (!info) continue;
      if (std::find(info->protocols.begin(), info->protocols.end(), kAutoNATProtocol) == info->protocols.end())
        continue;
      MutexLock lk(mu);
      auto it = asked.find(p);
      if (it != asked.end() && now - it->second < settings.peer_cooldown) continue;
      out.push_back(p);
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(std::random_device{}()));
    if (out.size() > static_cast<size_t>(std::max(0, settings.peers_per_round))) out.resize(settings.peers_per_round);
    MutexLock lk(mu);
    for (const auto& p : out) asked[p] = now;
    for (auto it = asked.begin(); it != asked.end();)
      it = now - it->second >= settings.peer_cooldown ? asked.erase(it) : std::next(it);
    return out;
  }

  Task<void> ask(PeerID p) {
    std::vector<std::string> protos{kAutoNATProtocol};
    auto opened = co_await host.NewStream(p, protos);
    if (!opened.ok()) co_return;
    auto s = *opened;
    Deadline dl(s->strand(), settings.request_timeout, s);
    autonat::Message req;
    req.type = autonat::MessageType::kDial;
    req.has_dial = true;
    req.peer_id = host.ID().bytes();
    for (const auto& a : ourAddrs()) req.addrs.push_back(a.ToBytes());
    if (!(co_await s->WriteDelimited(req.Encode())).ok()) {
      s->Reset();
      co_return;
    }
    auto raw = co_await s->ReadDelimited(autonat::kMaxMessageSize);
    if (!raw.ok()) {
      s->Reset();
      co_return;
    }
    dl.Cancel();
    co_await s->Finish();
    auto m = autonat::Message::Decode(*raw);
    if (!m.ok() || m->type != autonat::MessageType::kDialResponse || !m->has_response) co_return;
    auto ep = s->RemoteAddr().AsTcp();
    if (!ep) co_return;
    // Refusals and server trouble say nothing about us.
    if (m->status == static_cast<int>(ResponseStatus::kOK)) vote(ep->ip, true);
    else if (m->status == static_cast<int>(ResponseStatus::kDialError)) vote(ep->ip, false);
  }

  void vote(const std::string& ip, bool reachable) {
    std::function<void(Reachability)> notify;
    Reachability now_status;
    {
      MutexLock lk(mu);
      if (closed) return;
      auto now = Clock::now();
      votes[ip] = Vote{reachable, now};
      answers++;
      int yes = 0, no = 0;
      for (auto it = votes.begin(); it != votes.end();) {
        if (now - it->second.at > settings.vote_ttl) {
          it = votes.erase(it);
          continue;
        }
        (it->second.reachable ? yes : no)++;
        ++it;
      }
      // Bounded: keep the newest votes.
      while (votes.size() > 32) {
        auto oldest = std::min_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        votes.erase(oldest);
      }
      Reachability next = status;
      int need = std::max(1, settings.confidence);
      if (yes >= need && yes > no) next = Reachability::kPublic;
      else if (no >= need && no > yes) next = Reachability::kPrivate;
      if (next == status) return;
      status = next;
      now_status = next;
      notify = on_change;
    }
    if (notify) notify(now_status);
  }

  // Starts one round; a shared counter tells the waiter when every request
  // has ended.
  struct Round {
    Mutex mu;
    int left GUARDED_BY(mu) = 0;
    std::promise<void> done;
    std::shared_ptr<asio::steady_timer> waiter;  // cancelled when the round ends
    void finish() {
      done.set_value();
      if (waiter) asio::post(waiter->get_executor(), [w = waiter] { w->cancel(); });
    }
  };
  void startRound(std::shared_ptr<Round> round) {
    auto peers = candidates();
    {
      MutexLock lk(round->mu);
      round->left = static_cast<int>(peers.size());
    }
    if (peers.empty()) {
      round->finish();
      return;
    }
    auto self = shared_from_this();
    for (const auto& p : peers) {
      auto fn = [self, p, round]() -> Task<void> {
        co_await self->ask(p);
        MutexLock lk(round->mu);
        if (--round->left == 0) round->finish();
      };
      asio::co_spawn(asio::make_strand(host.io()), std::move(fn), asio::detached);
    }
  }

  Task<void> probeLoop() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    timer.expires_after(settings.boot_delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto interval = settings.retry_interval;
    for (;;) {
      {
        MutexLock lk(mu);
        if (closed) co_return;
      }
      if (host.Stopped()) co_return;
      uint64_t before;
      {
        MutexLock lk(mu);
        before = answers;
      }
      // Every request of the round ends within request_timeout; the wait
      // ends earlier when they all have.
      auto round = std::make_shared<Round>();
      round->waiter = std::make_shared<asio::steady_timer>(timer.get_executor(), settings.request_timeout);
      startRound(round);
      co_await round->waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        MutexLock lk(mu);
        if (closed) co_return;
        if (answers == before) interval = std::min(interval * 2, settings.refresh_interval);  // back off
        else interval = status == Reachability::kUnknown ? settings.retry_interval : settings.refresh_interval;
      }
      timer.expires_after(interval);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

Result<std::unique_ptr<AutoNAT>> AutoNAT::New(Host& host, AutoNATSettings settings) {
  if (host.Stopped()) return Error("host closed", ErrorKind::kClosed);
  auto core = std::make_shared<Core>(host, std::move(settings));
  std::unique_ptr<AutoNAT> a(new AutoNAT(core));
  if (core->settings.serve) {
    std::weak_ptr<Core> weak = core;
    host.SetStreamHandler(kAutoNATProtocol, [weak](std::shared_ptr<Stream> s) -> Task<void> {
      auto c = weak.lock();
      bool closed = !c;
      if (c) {
        MutexLock lk(c->mu);
        closed = c->closed;
      }
      if (closed) {
        s->Reset();
        co_return;
      }
      co_await c->serve(std::move(s));
    });
  }
  if (core->settings.probe) asio::co_spawn(core->timer.get_executor(), core->probeLoop(), asio::detached);
  return a;
}

AutoNAT::~AutoNAT() { Close(); }

void AutoNAT::Close() {
  {
    MutexLock lk(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->on_change = nullptr;
  }
  if (core_->settings.serve) core_->host.RemoveStreamHandler(kAutoNATProtocol);
  asio::post(core_->timer.get_executor(), [c = core_] { c->timer.cancel(); });
}

Reachability AutoNAT::Status() const {
  MutexLock lk(core_->mu);
  return core_->status;
}

void AutoNAT::SetStatusHandler(std::function<void(Reachability)> fn) {
  MutexLock lk(core_->mu);
  core_->on_change = std::move(fn);
}

AutoNAT::Counters AutoNAT::ServerCounters() const {
  MutexLock lk(core_->mu);
  return core_->counters;
}

Reachability AutoNAT::ProbeBlocking() {
  if (core_->host.Stopped()) return Status();
  auto round = std::make_shared<Core::Round>();
  auto f = round->done.get_future();
  core_->startRound(round);
  // Each request ends by its own time limit; the slack covers a host that
  // stops meanwhile (its requests then never finish).
  f.wait_for(core_->settings.request_timeout + std::chrono::seconds(2));
  return Status();
}

}  // namespace tallyrig::p2p
