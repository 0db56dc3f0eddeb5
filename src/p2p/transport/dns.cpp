#include "p2p/transport/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <mutex>


#include "util/thread_annotations.h"
#include "util/thread_pool.h"

namespace tallyrig::p2p {
namespace {

// Lookups waiting or running at once, over all callers; more fail at once
// rather than queue behind a resolver that does not answer.
constexpr int kMaxInFlight = 16;
constexpr size_t kMaxAnswer = 16 * 1024;
std::atomic<int> in_flight{0};

ThreadPool& Pool() {
  static ThreadPool pool("dns", 2);
  return pool;
}

// Runs fn (blocking) on the resolver pool; the caller waits at most timeout.
// A lookup that outlives its caller finishes on the pool and is dropped.
template <typename T, typename F>
Task<Result<T>> Blocking(F fn, std::chrono::steady_clock::duration timeout) {
  if (in_flight.fetch_add(1) >= kMaxInFlight) {
    in_flight.fetch_sub(1);
    co_return Error("dns: too many lookups in progress", ErrorKind::kOther);
  }
  // The wait and the hand-back both run on one strand, so the answer cannot
  // arrive between starting the lookup and starting to wait for it.
  using StrandEx = asio::strand<asio::any_io_executor>;
  // What the pool thread shares with the waiting side. It holds nothing of
  // the caller's io_context once the waiting side has left (the strand and
  // the timer belong to the wait), so the pool thread may be the one that
  // frees it even after that io_context is gone.
  struct Shared {
    Mutex mu;
    std::optional<StrandEx> ex GUARDED_BY(mu);
    asio::steady_timer* timer GUARDED_BY(mu) = nullptr;
    std::optional<Result<T>> result GUARDED_BY(mu);
  };
  auto sh = std::make_shared<Shared>();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Result<T>> out;
  auto wait = [sh, strand, &out, fn = std::move(fn), timeout]() mutable -> Task<void> {
    asio::steady_timer timer(strand, timeout);
    {
      MutexLock lk(sh->mu);
      sh->ex.emplace(strand);
      sh->timer = &timer;
    }
    // Also when the io_context drops this wait unfinished.
    struct Leave {
      std::shared_ptr<Shared> sh;
      ~Leave() {
        MutexLock lk(sh->mu);
        sh->ex.reset();
        sh->timer = nullptr;
      }
    } leave{sh};
    asio::post(Pool().Executor(), [sh, fn = std::move(fn)]() mutable {
      Result<T> r = fn();
      in_flight.fetch_sub(1);
      MutexLock lk(sh->mu);
      if (!sh->ex) return;
      asio::post(*sh->ex, [sh, r = std::move(r)]() mutable {
        MutexLock lk(sh->mu);
        if (!sh->timer) return;
        sh->result.emplace(std::move(r));
        sh->timer->cancel();
      });
    });
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    MutexLock lk(sh->mu);
    if (sh->result) out.emplace(std::move(*sh->result));
    else out.emplace(Error("dns: lookup timed out", ErrorKind::kTimeout));
  };
  auto spawned = asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
  co_await std::move(spawned);
  co_return std::move(*out);
}

Result<std::vector<Multiaddr>> LookupHost(const std::string& name, int family, const Multiaddr& rest, size_t max) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(fmt::format("dns: {}: {}", name, gai_strerror(rc)), ErrorKind::kNotFound);
  std::vector<Multiaddr> out;
  for (addrinfo* i = res; i && out.size() < max; i = i->ai_next) {
    std::string text;
    bool v6 = false;
    if (i->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ai_addr);
      text = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)).to_string();
    } else if (i->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      text = asio::ip::address_v6(b).to_string();
      v6 = true;
    } else {
      continue;
    }
    auto head = Multiaddr::Parse(fmt::format("/{}/{}", v6 ? "ip6" : "ip4", text));
    if (!head.ok()) continue;
    auto m = head->Encapsulate(rest);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  freeaddrinfo(res);
  if (out.empty()) return Error(fmt::format("dns: {}: no addresses", name), ErrorKind::kNotFound);
  return out;
}

Result<std::vector<std::string>> LookupDnsaddr(const std::string& name, size_t max_records) {
  struct __res_state rs {};
  if (res_ninit(&rs) != 0) return Error("dns: resolver unavailable");
  std::vector<uint8_t> answer(kMaxAnswer);
  std::string q = "_dnsaddr." + name;
  int n = res_nquery(&rs, q.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&rs);
  if (n < 0) return Error(fmt::format("dns: no TXT records for {}", q), ErrorKind::kNotFound);
  answer.resize(std::min<size_t>(static_cast<size_t>(n), answer.size()));
  return DnsaddrValuesFromAnswer(answer, max_records);
}

// The address after its first component (which names the host).
Result<Multiaddr> Tail(const Multiaddr& a) {
  std::string text = a.ToString();
  size_t first = text.find('/', 1);
  size_t second = first == std::string::npos ? first : text.find('/', first + 1);
  if (second == std::string::npos) return Multiaddr();
  return Multiaddr::Parse(std::string_view(text).substr(second));
}

Task<Status> Resolve(const Multiaddr& a, const DnsLimits& limits, int depth, std::vector<Multiaddr>& out) {
  if (out.size() >= limits.max_addrs) co_return Ok();
  if (!IsDnsMultiaddr(a)) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    co_return Ok();
  }
  const auto& head = a.components().front();
  std::string name(head.value.begin(), head.value.end());
  TR_CO_ASSIGN(Multiaddr rest, Tail(a));
  if (head.code != proto::kDNSAddr) {
    int family = head.code == proto::kDNS4 ? AF_INET : head.code == proto::kDNS6 ? AF_INET6 : AF_UNSPEC;
    size_t room = limits.max_addrs - out.size();
    auto fn = [name, family, rest, room] { return LookupHost(name, family, rest, room); };
    TR_CO_ASSIGN(auto addrs, co_await Blocking<std::vector<Multiaddr>>(std::move(fn), limits.timeout));
    for (auto& m : addrs)
      if (out.size() < limits.max_addrs && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    co_return Ok();
  }
  if (depth >= limits.max_depth) co_return Error("dns: /dnsaddr chain too deep", ErrorKind::kInvalid);
  auto want = a.GetPeerID();
  size_t max_records = limits.max_records;
  auto fn = [name, max_records] { return LookupDnsaddr(name, max_records); };
  TR_CO_ASSIGN(auto values, co_await Blocking<std::vector<std::string>>(std::move(fn), limits.timeout));
  std::string errors;
  for (const auto& v : values) {
    auto m = Multiaddr::Parse(v);
    if (!m.ok()) continue;
    // A record for another peer under the same name is not ours to dial.
    if (want) {
      auto id = m->GetPeerID();
      if (id && *id != *want) continue;
    }
    auto st = co_await Resolve(*m, limits, depth + 1, out);
    if (!st.ok() && errors.empty()) errors = st.error().message();
    if (out.size() >= limits.max_addrs) break;
  }
  if (out.empty() && !errors.empty()) co_return Error(errors, ErrorKind::kNotFound);
  co_return Ok();
}

}  // namespace

bool IsDnsMultiaddr(const Multiaddr& a) {
  if (a.empty()) return false;
  auto c = a.components().front().code;
  return c == proto::kDNS || c == proto::kDNS4 || c == proto::kDNS6 || c == proto::kDNSAddr;
}

Task<Result<std::vector<Multiaddr>>> ResolveDnsMultiaddr(Multiaddr a, DnsLimits limits) {
  std::vector<Multiaddr> out;
  TR_CO_TRY(co_await Resolve(a, limits, 0, out));
  if (out.empty()) co_return Error(fmt::format("dns: {} resolves to no addresses", a.ToString()), ErrorKind::kNotFound);
  co_return out;
}

Result<std::vector<std::string>> DnsaddrValuesFromAnswer(std::span<const uint8_t> msg, size_t max_records) {
  ns_msg handle;
  if (msg.size() > kMaxAnswer || ns_initparse(msg.data(), static_cast<int>(msg.size()), &handle) != 0)
    return Error("dns: malformed answer", ErrorKind::kInvalid);
  std::vector<std::string> out;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count && out.size() < max_records; i++) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return Error("dns: malformed answer", ErrorKind::kInvalid);
    if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in) continue;
    // A TXT record is one or more length-prefixed strings, read as one text.
    const uint8_t* p = ns_rr_rdata(rr);
    size_t len = ns_rr_rdlen(rr), pos = 0;
    std::string text;
    while (pos < len) {
      size_t n = p[pos];
      if (pos + 1 + n > len) return Error("dns: malformed TXT record", ErrorKind::kInvalid);
      text.append(reinterpret_cast<const char*>(p + pos + 1), n);
      pos += 1 + n;
    }
    constexpr std::string_view kPrefix = "dnsaddr=";
    if (text.rfind(kPrefix, 0) == 0) out.push_back(text.substr(kPrefix.size()));
  }
  return out;
}

}  // namespace tallyrig::p2p
