// DNS multiaddrs against a small DNS server this test runs on 127.0.0.1:53
// inside its own network and mount namespaces, where /etc/resolv.conf points
// at it (see CMakeLists.txt): hosts named by /dns4 and /dnsaddr are dialled,
// and the bounds hold against a server that loops, floods or stays silent.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/host/host.h"
#include "p2p/transport/dns.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

// Answers A and TXT questions from a table; names in `silent` get no answer.
class FakeDns {
 public:
  FakeDns() : sock_(io_) {
    sock_.open(asio::ip::udp::v4());
    sock_.bind({asio::ip::make_address("127.0.0.1"), 53});
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    // Closing does not wake a blocked receive; a datagram after the flag does.
    stop_ = true;
    asio::ip::udp::socket waker(io_, asio::ip::udp::v4());
    uint8_t b = 0;
    waker.send_to(asio::buffer(&b, 1), sock_.local_endpoint());
    thread_.join();
  }
  void A(const std::string& name, const std::string& ip) {
    std::lock_guard l(mu_);
    a_[name].push_back(ip);
  }
  void AAAA(const std::string& name, const std::string& ip) {
    std::lock_guard l(mu_);
    aaaa_[name].push_back(ip);
  }
  void Txt(const std::string& name, const std::string& text) {
    std::lock_guard l(mu_);
    txt_[name].push_back(text);
  }
  void Silent(const std::string& name) {
    std::lock_guard l(mu_);
    silent_.insert(name);
  }
  int Queries(const std::string& name) {
    std::lock_guard l(mu_);
    return queries_[name];
  }

 private:
  void Serve() {
    std::vector<uint8_t> q(1500);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(q), from, 0, ec);
      if (ec || stop_) return;
      if (n < 12) continue;
      // Question: labels, then type and class.
      std::string name;
      size_t p = 12;
      while (p < n && q[p] != 0) {
        size_t len = q[p];
        if (p + 1 + len > n) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
        p += 1 + len;
      }
      if (p + 5 > n) continue;
      uint16_t type = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
      size_t qend = p + 5;
      std::vector<Bytes> rdatas;
      {
        std::lock_guard l(mu_);
        queries_[name]++;
        if (silent_.count(name)) continue;
        if (type == 1)
          for (const auto& ip : a_[name]) {
            auto b = asio::ip::make_address_v4(ip).to_bytes();
            rdatas.emplace_back(b.begin(), b.end());
          }
        if (type == 28)
          for (const auto& ip : aaaa_[name]) {
            auto b = asio::ip::make_address_v6(ip).to_bytes();
            rdatas.emplace_back(b.begin(), b.end());
          }
        if (type == 16)
          for (const auto& t : txt_[name]) {
            Bytes r;
            for (size_t off = 0; off < t.size() || off == 0; off += 255) {
              size_t len = std::min<size_t>(255, t.size() - off);
              r.push_back(static_cast<uint8_t>(len));
              r.insert(r.end(), t.begin() + static_cast<ptrdiff_t>(off), t.begin() + static_cast<ptrdiff_t>(off + len));
              if (len == 0) break;
            }
            rdatas.push_back(std::move(r));
          }
      }
      Bytes out(q.begin(), q.begin() + static_cast<ptrdiff_t>(qend));
      out[2] = 0x81;  // response, recursion desired
      out[3] = static_cast<uint8_t>(rdatas.empty() && (type == 1 || type == 28) ? 0x83
                                                                                : 0x80);  // NXDOMAIN when nothing
      out[4] = 0, out[5] = 1;
      out[6] = static_cast<uint8_t>(rdatas.size() >> 8), out[7] = static_cast<uint8_t>(rdatas.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      for (const auto& r : rdatas) {
        Bytes rr{0xc0, 0x0c, static_cast<uint8_t>(type >> 8),     static_cast<uint8_t>(type),    0, 1, 0, 0,
                 0,    0,    static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
        out.insert(out.end(), rr.begin(), rr.end());
        out.insert(out.end(), r.begin(), r.end());
      }
      sock_.send_to(asio::buffer(out), from, 0, ec);
    }
  }
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> a_, aaaa_, txt_;
  std::map<std::string, int> queries_;
  std::set<std::string> silent_;
};

template <typename T>
T RunTask(Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(t)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::unique_ptr<Host> Listener() {
  HostSettings s;
  s.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  return Host::New(std::move(s)).value();
}

Multiaddr Addr(const std::string& s) { return Multiaddr::Parse(s).value(); }

TEST(Dns, HostDialsPeersNamedByDns4AndDnsaddr) {
  FakeDns dns;
  auto boot = Listener(), stranger = Listener();
  auto port = std::to_string(boot->ListenAddrs().at(0).AsTcp()->port);
  auto id = boot->ID().ToString();
  dns.A("boot.tallyrig.test", "127.0.0.1");
  // A record for another peer under the same name, one that names the peer
  // by a further DNS name, and one that is not a multiaddr at all.
  dns.Txt("_dnsaddr.bootstrap.tallyrig.test", "dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/" + stranger->ID().ToString());
  dns.Txt("_dnsaddr.bootstrap.tallyrig.test", "dnsaddr=not a multiaddr");
  dns.Txt("_dnsaddr.bootstrap.tallyrig.test", "other=thing");
  dns.Txt("_dnsaddr.bootstrap.tallyrig.test", "dnsaddr=/dns4/boot.tallyrig.test/tcp/" + port + "/p2p/" + id);

  auto resolved = RunTask(ResolveDnsMultiaddr(Addr("/dnsaddr/bootstrap.tallyrig.test/p2p/" + id)));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ(resolved->at(0), Addr("/ip4/127.0.0.1/tcp/" + port + "/p2p/" + id));

  for (const auto& text :
       {"/dns4/boot.tallyrig.test/tcp/" + port + "/p2p/" + id, "/dns/boot.tallyrig.test/tcp/" + port + "/p2p/" + id,
        "/dnsaddr/bootstrap.tallyrig.test/p2p/" + id}) {
    HostSettings s;
    auto dialer = Host::New(std::move(s)).value();
    auto st = dialer->ConnectBlocking(Addr(text));
    EXPECT_TRUE(st.ok()) << text << ": " << (st.ok() ? "" : st.error().message());
    EXPECT_TRUE(dialer->IsConnected(boot->ID())) << text;
  }

  HostSettings s;
  auto dialer = Host::New(std::move(s)).value();
  auto st = dialer->ConnectBlocking(Addr("/dns4/nowhere.tallyrig.test/tcp/" + port + "/p2p/" + id));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("nowhere.tallyrig.test"), std::string::npos) << st.error().message();
}

TEST(Dns, Dns6TakesOnlyIPv6Addresses) {
  FakeDns dns;
  HostSettings ls;
  ls.listen.push_back(Addr("/ip6/::1/tcp/0"));
  auto boot = Host::New(std::move(ls)).value();
  auto port = std::to_string(boot->ListenAddrs().at(0).AsTcp()->port);
  auto id = boot->ID().ToString();
  dns.AAAA("six.tallyrig.test", "::1");
  dns.A("six.tallyrig.test", "127.0.0.2");
  dns.A("four.tallyrig.test", "127.0.0.1");

  auto resolved = RunTask(ResolveDnsMultiaddr(Addr("/dns6/six.tallyrig.test/tcp/" + port + "/p2p/" + id)));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ(resolved->at(0), Addr("/ip6/::1/tcp/" + port + "/p2p/" + id));

  HostSettings s;
  auto dialer = Host::New(std::move(s)).value();
  auto st = dialer->ConnectBlocking(Addr("/dns6/six.tallyrig.test/tcp/" + port + "/p2p/" + id));
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  // A name with only an IPv4 address has nothing for /dns6.
  EXPECT_FALSE(RunTask(ResolveDnsMultiaddr(Addr("/dns6/four.tallyrig.test/tcp/" + port))).ok());
}

TEST(Dns, ResolutionStaysWithinItsBounds) {
  FakeDns dns;
  DnsLimits limits;
  limits.timeout = 500ms;
  // A chain that points at itself ends at the depth limit.
  dns.Txt("_dnsaddr.loop.tallyrig.test", "dnsaddr=/dnsaddr/loop.tallyrig.test");
  auto loop = RunTask(ResolveDnsMultiaddr(Addr("/dnsaddr/loop.tallyrig.test"), limits));
  EXPECT_FALSE(loop.ok());
  EXPECT_EQ(dns.Queries("_dnsaddr.loop.tallyrig.test"), limits.max_depth);

  // Hundreds of records: only the first max_records are used, at most
  // max_addrs come back.
  for (int i = 0; i < 300; i++)
    dns.Txt("_dnsaddr.many.tallyrig.test",
            "dnsaddr=/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/tcp/4020");
  auto many = RunTask(ResolveDnsMultiaddr(Addr("/dnsaddr/many.tallyrig.test"), limits));
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(many->size(), std::min(limits.max_records, limits.max_addrs));

  // A server that never answers costs the caller the time-out, not more.
  dns.Silent("silent.tallyrig.test");
  auto t0 = std::chrono::steady_clock::now();
  auto silent = RunTask(ResolveDnsMultiaddr(Addr("/dns4/silent.tallyrig.test/tcp/1"), limits));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(silent.ok());
  EXPECT_LT(took, 1500ms);

  // Non-DNS addresses pass through unchanged.
  auto plain = RunTask(ResolveDnsMultiaddr(Addr("/ip4/1.2.3.4/tcp/5")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->at(0), Addr("/ip4/1.2.3.4/tcp/5"));
}

TEST(Dns, MalformedAnswersAreRefused) {
  // Header, one question (".", TXT, IN), one answer whose TXT string claims
  // more bytes than the record holds.
  Bytes msg{0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1};
  Bytes rr{0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 3, 9, 'a', 'b'};
  Bytes bad = msg;
  bad.insert(bad.end(), rr.begin(), rr.end());
  EXPECT_FALSE(DnsaddrValuesFromAnswer(bad, 32).ok());
  EXPECT_FALSE(DnsaddrValuesFromAnswer(Bytes(msg.begin(), msg.begin() + 5), 32).ok());
  Bytes truncated = msg;
  truncated.insert(truncated.end(), rr.begin(), rr.begin() + 6);
  EXPECT_FALSE(DnsaddrValuesFromAnswer(truncated, 32).ok());
  Bytes good = msg;
  Bytes ok_rr{0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 11, 10, 'd', 'n', 's', 'a', 'd', 'd', 'r', '=', '/', 'x'};
  good.insert(good.end(), ok_rr.begin(), ok_rr.end());
  auto v = DnsaddrValuesFromAnswer(good, 32);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace tallyrig::p2p
