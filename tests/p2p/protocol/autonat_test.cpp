// AutoNAT on loopback (the binary runs in a private network namespace, where
// 127.0.0.0/8 gives each host an IP of its own): the codec, the server under
// floods and third-party addresses, and the client's vote against scripted
// servers.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host_await.h"
#include "p2p/protocol/autonat.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;
using autonat::ResponseStatus;

using testutil::Await;
using testutil::Eventually;

std::unique_ptr<Host> NewHost(const std::string& ip = "127.0.0.1") {
  HostSettings s;
  s.listen.push_back(Multiaddr::Parse("/ip4/" + ip + "/tcp/0").value());
  auto h = Host::New(std::move(s));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return std::move(h).value();
}

Multiaddr Tcp(const std::string& ip, uint16_t port) { return Multiaddr::FromTcp(ip, false, port); }

void ConnectTo(Host& from, Host& to) {
  auto st =
      from.ConnectBlocking(to.ListenAddrs()[0].Encapsulate(Multiaddr::Parse("/p2p/" + to.ID().ToString()).value()));
  ASSERT_TRUE(st.ok()) << st.error().message();
}

// Sends one raw request on a new stream and reads the answer.
Result<autonat::Message> RawRequest(Host& from, const PeerID& to, const Bytes& payload) {
  auto t = [&]() -> Task<Result<autonat::Message>> {
    std::vector<std::string> protos{kAutoNATProtocol};
    auto opened = co_await from.NewStream(to, protos);
    if (!opened.ok()) co_return opened.error();
    auto s = *opened;
    TR_CO_TRY(co_await s->WriteDelimited(payload));
    auto raw = co_await s->ReadDelimited(autonat::kMaxMessageSize);
    s->Reset();
    if (!raw.ok()) co_return raw.error();
    co_return autonat::Message::Decode(*raw);
  };
  return Await(from, t());
}

Result<autonat::Message> Dial(Host& from, const PeerID& to, const std::vector<Multiaddr>& addrs,
                              std::optional<PeerID> claimed = std::nullopt) {
  autonat::Message m;
  m.type = autonat::MessageType::kDial;
  m.has_dial = true;
  m.peer_id = claimed.value_or(from.ID()).bytes();
  for (const auto& a : addrs) m.addrs.push_back(a.ToBytes());
  return RawRequest(from, to, m.Encode());
}

// A TCP listener that counts connections and never speaks (a third party, or
// a port that swallows handshakes).
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip) : acc_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentListener() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      accepted_++;
      held_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acc_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(AutoNATMessage, RoundTripsAndRefusesMalformedInput) {
  autonat::Message dial;
  dial.type = autonat::MessageType::kDial;
  dial.has_dial = true;
  dial.peer_id = {0x00, 0x24, 0x08, 0x01};
  dial.addrs = {Tcp("10.0.0.1", 4020).ToBytes(), Tcp("10.0.0.2", 4021).ToBytes()};
  autonat::Message resp;
  resp.type = autonat::MessageType::kDialResponse;
  resp.has_response = true;
  resp.status = 100;
  resp.status_text = "dial failed";
  resp.addr = Tcp("10.0.0.1", 4020).ToBytes();
  for (const auto& m : {dial, resp}) {
    auto back = autonat::Message::Decode(m.Encode());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->peer_id, m.peer_id);
    EXPECT_EQ(back->addrs, m.addrs);
    EXPECT_EQ(back->status, m.status);
    EXPECT_EQ(back->status_text, m.status_text);
    EXPECT_EQ(back->addr, m.addr);
  }

  autonat::Message many = dial;
  many.addrs.assign(autonat::kMaxAddrs + 1, Bytes{0x04, 1, 2, 3, 4});
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"no type", {0x12, 0x00}},
      {"unknown type", {0x08, 0x05}},
      {"truncated dial", {0x08, 0x00, 0x12, 0x05, 0x0a}},
      {"group wire type", {0x08, 0x00, 0x13}},
      {"too many addresses", many.Encode()},
      {"over the size limit", Bytes(autonat::kMaxMessageSize + 1, 0)},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(autonat::Message::Decode(b).ok()) << name;
}

class AutoNATServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewHost();
    AutoNATSettings s;
    s.probe = false;
    s.throttle_peer_max = 3;
    s.throttle_global_max = 5;
    s.dial_timeout = 1s;
    s.stream_timeout = 2s;
    auto a = AutoNAT::New(*server, s);
    ASSERT_TRUE(a.ok());
    service = std::move(*a);
  }
  void TearDown() override {
    service.reset();
    for (auto& h : clients) h->Stop();
    server->Stop();
  }
  Host& Client() {
    clients.push_back(NewHost());
    ConnectTo(*clients.back(), *server);
    return *clients.back();
  }
  std::unique_ptr<Host> server;
  std::unique_ptr<AutoNAT> service;
  std::vector<std::unique_ptr<Host>> clients;
};

TEST_F(AutoNATServer, FloodsAndThirdPartyAddressesAreNotDialled) {
  // The victim: another IP on this machine, listening. Nothing may reach it.
  SilentListener victim("127.0.0.2");
  auto victim_addr = Tcp("127.0.0.2", victim.port());

  Host& a = Client();
  Host& b = Client();
  Host& c = Client();
  // Naming only a third party: refused without a dial, and not counted.
  auto r = Dial(a, server->ID(), {victim_addr, Tcp("10.1.2.3", 4020)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, int(ResponseStatus::kDialRefused));

  // A flood from each peer, every request naming the victim first and the
  // requester's own listener second.
  auto flood = [&](Host& h) {
    std::map<int, int> by_status;
    for (int i = 0; i < 20; i++) {
      auto resp = Dial(h, server->ID(), {victim_addr, h.ListenAddrs()[0]});
      EXPECT_TRUE(resp.ok());
      if (resp.ok()) by_status[resp->status]++;
      if (resp.ok() && resp->status == 0) {
        EXPECT_EQ(resp->addr, h.ListenAddrs()[0].ToBytes());
      }
    }
    return by_status;
  };
  auto fa = flood(a);
  EXPECT_EQ(fa[int(ResponseStatus::kOK)], 3);  // per-peer limit
  EXPECT_EQ(fa[int(ResponseStatus::kDialRefused)], 17);
  auto fb = flood(b);
  EXPECT_EQ(fb[int(ResponseStatus::kOK)], 2);  // the global limit takes over
  EXPECT_EQ(fb[int(ResponseStatus::kDialRefused)], 18);
  auto fc = flood(c);
  EXPECT_EQ(fc[int(ResponseStatus::kDialRefused)], 20);

  EXPECT_EQ(victim.accepted(), 0);
  auto n = service->ServerCounters();
  EXPECT_EQ(n.dialbacks, 5u);
  EXPECT_EQ(n.dialback_ok, 5u);
  EXPECT_EQ(n.refused, 1u + 17 + 18 + 20);
}

TEST_F(AutoNATServer, BadRequestsAndSilentTargetsAreBounded) {
  Host& a = Client();
  // Another peer's ID in the request.
  auto other = NewHost();
  auto r = Dial(a, server->ID(), {a.ListenAddrs()[0]}, other->ID());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, int(ResponseStatus::kBadRequest));
  // Not a DIAL.
  autonat::Message resp;
  resp.type = autonat::MessageType::kDialResponse;
  resp.has_response = true;
  r = RawRequest(a, server->ID(), resp.Encode());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, int(ResponseStatus::kBadRequest));
  // Over the size limit: the stream is reset unanswered.
  EXPECT_FALSE(RawRequest(a, server->ID(), Bytes(autonat::kMaxMessageSize + 100, 0x0a)).ok());

  // Our own IP, a port that accepts and never answers the handshake: the
  // dial-back gives up at its time limit.
  SilentListener silent("127.0.0.1");
  auto t0 = std::chrono::steady_clock::now();
  r = Dial(a, server->ID(), {Tcp("127.0.0.1", silent.port())});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, int(ResponseStatus::kDialError));
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  other->Stop();
}

// Scripted servers on distinct loopback IPs, answering each request with a
// fixed status.
struct FakeServer {
  std::unique_ptr<Host> host;
  std::shared_ptr<std::atomic<int>> status;
};

FakeServer Fake(const std::string& ip, ResponseStatus st) {
  FakeServer f{NewHost(ip), std::make_shared<std::atomic<int>>(int(st))};
  f.host->SetStreamHandler(kAutoNATProtocol, [status = f.status](std::shared_ptr<Stream> s) -> Task<void> {
    auto raw = co_await s->ReadDelimited(autonat::kMaxMessageSize);
    if (!raw.ok()) co_return;
    autonat::Message m;
    m.type = autonat::MessageType::kDialResponse;
    m.has_response = true;
    m.status = status->load();
    if (!(co_await s->WriteDelimited(m.Encode())).ok()) co_return;
    co_await s->Finish();
  });
  return f;
}

std::unique_ptr<AutoNAT> Client(Host& h, int confidence) {
  AutoNATSettings s;
  s.serve = false;
  s.probe = false;
  s.peer_cooldown = 0s;
  s.peers_per_round = 10;
  s.request_timeout = 3s;
  s.confidence = confidence;
  return std::move(AutoNAT::New(h, s)).value();
}

void ConnectAndIdentify(Host& from, Host& to) {
  ConnectTo(from, to);
  ASSERT_TRUE(Eventually([&] {
    auto info = from.PeerStoreGet(to.ID());
    return info && std::count(info->protocols.begin(), info->protocols.end(), std::string(kAutoNATProtocol)) == 1;
  }));
}

TEST(AutoNATClient, DecidesOnlyWhenDistinctIPsAgree) {
  const auto OK = ResponseStatus::kOK, ERR = ResponseStatus::kDialError, REF = ResponseStatus::kDialRefused,
             BAD = ResponseStatus::kBadRequest;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ResponseStatus>> servers;
    Reachability want;
  };
  const std::vector<Case> cases = {
      {"two IPs reach us", {{"127.0.0.2", OK}, {"127.0.0.3", OK}}, Reachability::kPublic},
      {"two IPs cannot", {{"127.0.0.2", ERR}, {"127.0.0.3", ERR}}, Reachability::kPrivate},
      {"one IP is one vote", {{"127.0.0.2", OK}, {"127.0.0.2", OK}, {"127.0.0.2", OK}}, Reachability::kUnknown},
      {"refusals are no answer", {{"127.0.0.2", REF}, {"127.0.0.3", BAD}}, Reachability::kUnknown},
      {"a lone dissent is outvoted", {{"127.0.0.2", OK}, {"127.0.0.3", OK}, {"127.0.0.4", ERR}}, Reachability::kPublic},
      {"one each way decides nothing", {{"127.0.0.2", OK}, {"127.0.0.3", ERR}}, Reachability::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto me = NewHost();
    std::vector<FakeServer> servers;
    for (const auto& [ip, st] : c.servers) {
      servers.push_back(Fake(ip, st));
      ConnectAndIdentify(*me, *servers.back().host);
    }
    auto client = Client(*me, 2);
    EXPECT_EQ(client->ProbeBlocking(), c.want);
    client.reset();
    for (auto& s : servers) s.host->Stop();
    me->Stop();
  }
}

TEST(AutoNATClient, OneLiarCannotFlipAnEstablishedAnswer) {
  auto me = NewHost();
  std::vector<FakeServer> servers;
  for (const auto& ip : {"127.0.0.2", "127.0.0.3"}) {
    servers.push_back(Fake(ip, ResponseStatus::kOK));
    ConnectAndIdentify(*me, *servers.back().host);
  }
  auto client = Client(*me, 2);
  std::vector<Reachability> changes;
  std::mutex mu;
  client->SetStatusHandler([&](Reachability r) {
    std::lock_guard lk(mu);
    changes.push_back(r);
  });
  ASSERT_EQ(client->ProbeBlocking(), Reachability::kPublic);

  // A new peer says we cannot be reached; so does a second identity on the
  // liar's machine.
  for (int i = 0; i < 2; i++) {
    servers.push_back(Fake("127.0.0.4", ResponseStatus::kDialError));
    ConnectAndIdentify(*me, *servers.back().host);
  }
  EXPECT_EQ(client->ProbeBlocking(), Reachability::kPublic);

  // The honest peers change their answer: now two IPs against... none.
  for (size_t i = 0; i < 2; i++) servers[i].status->store(int(ResponseStatus::kDialError));
  EXPECT_EQ(client->ProbeBlocking(), Reachability::kPrivate);
  std::lock_guard lk(mu);
  EXPECT_EQ(changes, (std::vector<Reachability>{Reachability::kPublic, Reachability::kPrivate}));
  client.reset();
  for (auto& s : servers) s.host->Stop();
  me->Stop();
}

TEST(AutoNATClient, RealServersDialUsBackAndThePeriodicProbeDecides) {
  // Three real services on their own IPs; our node listens on 127.0.0.1 and
  // runs the periodic probe with short timers.
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<AutoNAT>> services;
  auto me = NewHost();
  for (const auto& ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    hosts.push_back(NewHost(ip));
    AutoNATSettings s;
    s.probe = false;
    services.push_back(std::move(AutoNAT::New(*hosts.back(), s)).value());
    ConnectAndIdentify(*me, *hosts.back());
  }
  AutoNATSettings s;
  s.serve = false;
  s.boot_delay = 50ms;
  s.retry_interval = 200ms;
  s.request_timeout = 3s;
  s.confidence = 3;
  auto client = std::move(AutoNAT::New(*me, s)).value();
  std::promise<Reachability> first;
  client->SetStatusHandler([&first, once = std::make_shared<std::once_flag>()](Reachability r) {
    std::call_once(*once, [&] { first.set_value(r); });
  });
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), Reachability::kPublic);
  size_t dialled = 0;
  for (auto& svc : services) dialled += svc->ServerCounters().dialback_ok;
  EXPECT_GE(dialled, 3u);

  // The promise is out of scope after this test: no later call may reach it.
  client->SetStatusHandler(nullptr);
  client.reset();
  for (auto& h : hosts) h->Stop();
  me->Stop();
}

}  // namespace
}  // namespace tallyrig::p2p
