// Peer discovery over a scripted network and a fake clock: order, time
// limits and log lines of the bootstrap, rendezvous, crawl and mDNS paths.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "gossip/discovery.h"
#include "util/log.h"

namespace tallyrig::gossip {
namespace {

namespace asio = p2p::asio;
using p2p::Task;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Generates a new key pair per call, so two calls give two different ids.
p2p::PeerID NewPeer() { return p2p::PeerID::FromPublicKey(p2p::PrivateKey::GenerateEd25519().value().GetPublic()); }

// All infos share one address, which does no harm because the fake network tells peers apart by
// id. Without an address the info describes a peer that the crawl must skip.
p2p::PeerInfo Info(const p2p::PeerID& id, bool with_addr = true) {
  p2p::PeerInfo i;
  i.id = id;
  if (with_addr) i.addrs.push_back(p2p::Multiaddr::Parse("/ip4/10.0.0.2/tcp/4020").value());
  return i;
}

// Redirects the process-wide log sink for as long as the object lives, so one instance at a time.
// Tests create it before the Discovery so that it outlasts what logs into it.
class Lines {
 public:
  Lines() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // Cuts the first 20 characters and the line end, so expectations can start at the "[gossip]"
      // tag. A line of 20 characters or fewer is kept whole.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  ~Lines() { SetLogSink(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    // Hands over the lines and leaves the list empty, so a second call returns just what was
    // logged in between.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The executor discovery runs on in these tests: one thread, so the fakes
// below need no strand of their own.
class Loop {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. The thread is the last
  // member, so it starts when the context and the guard exist.
  Loop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    // Dropping the guard would still let run() wait for pending timers; stop() makes it return
    // regardless. The join then has to come before the context is destroyed.
    ioc_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Releases the Connect calls that wait on it, now and later.
class Gate {
 public:
  // The timer never expires by itself: its end is the largest time point, so a waiter is woken by
  // the cancel in Open.
  explicit Gate(const asio::any_io_executor& ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Pass() {
    // Receives the error that the cancel causes, which would otherwise be thrown in the coroutine.
    // The loop then looks at open_ again, and a caller that comes after Open passes without
    // waiting.
    boost::system::error_code ec;
    while (!open_) co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void Open() {
    // Posted to the executor because the flag and the timer have no lock: they are touched on the
    // loop's single thread, where the waiting coroutines also run.
    asio::post(ex_, [this] {
      open_ = true;
      timer_.cancel();
    });
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool open_ = false;
};

// Records every call; answers from its tables; each call may cost fake time.
class FakeNet : public DiscoveryNet {
 public:
  explicit FakeNet(FakeClock& clock) : clock_(clock) {}
  asio::any_io_executor Executor() override { return loop.Executor(); }
  // A token without a source never reports a stop; the tests stop Discovery through the token
  // given to its constructor.
  std::stop_token Stopped() const override { return {}; }
  p2p::PeerID SelfID() const override { return self; }
  size_t PeerCount() const override {
    std::lock_guard l(mu);
    return connected.size();
  }
  bool IsConnected(const p2p::PeerID& p) const override {
    std::lock_guard l(mu);
    return connected.count(p) > 0;
  }
  Task<Status> Connect(p2p::PeerInfo p, nanoseconds limit) override {
    {
      std::lock_guard l(mu);
      // The limit is written in whole seconds, so 15 s becomes "15" and a limit of zero becomes
      // "0". The call is recorded before the gate, which lets a test see dials that are still
      // hanging.
      calls.push_back("connect " + p.id.ToString().substr(0, 16) + " " + std::to_string(limit.count() / 1000000000));
      dialled.push_back(p);
    }
    // The lock above has been released by now. Keeping it across the suspension would block the
    // test thread and the other fakes for as long as the gate is shut.
    if (gate) {
      auto passed = gate->Pass();
      co_await std::move(passed);
    }
    std::lock_guard l(mu);
    auto it = failures.find(p.id);
    // A failing peer is not added to `connected`, so discovery sees it as unconnected and may dial
    // it again on the next pass.
    if (it != failures.end()) co_return it->second;
    connected.insert(p.id);
    co_return Ok();
  }
  bool HasDHT() const override { return dht; }
  Task<Status> Advertise(std::string ns, nanoseconds limit) override {
    std::lock_guard l(mu);
    calls.push_back("advertise " + ns + " " + std::to_string(limit.count() / 1000000000));
    // Time is charged before the result is chosen, so a failing advertise costs as much as a
    // successful one. Once the list is used up, calls take no time.
    if (!costs.empty()) {
      clock_.Advance(costs.front());
      costs.pop_front();
    }
    if (!advertise_error.empty()) co_return Error(advertise_error);
    co_return Ok();
  }
  Task<Status> FindPeers(std::string ns, size_t limit, nanoseconds timeout,
                         std::function<Task<void>(p2p::PeerInfo)> on_found) override {
    std::vector<p2p::PeerInfo> list;
    {
      std::lock_guard l(mu);
      calls.push_back("find " + ns + " " + std::to_string(limit) + " " + std::to_string(timeout.count() / 1000000000));
      // Copies the list so the callbacks run without the lock: on_found may dial through Connect,
      // which takes the same non-recursive mutex. The limit is recorded but not applied to the
      // list.
      list = providers;
    }
    for (const auto& p : list) {
      auto handed = on_found(p);
      co_await std::move(handed);
    }
    co_return Ok();
  }
  Task<void> LookupSelf(nanoseconds timeout) override {
    std::lock_guard l(mu);
    calls.push_back("lookup " + std::to_string(timeout.count() / 1000000000));
    co_return;
  }
  std::vector<p2p::PeerInfo> RoutingTablePeers() const override {
    std::lock_guard l(mu);
    return table;
  }

  // First: the fakes' coroutines must end before what they use goes.
  Loop loop;
  FakeClock& clock_;
  // Guards the tables and records below, which the loop thread writes while the test thread reads
  // them; mutable so that the const queries can lock it.
  mutable std::mutex mu;
  p2p::PeerID self = NewPeer();
  bool dht = true;
  std::set<p2p::PeerID> connected;
  // Peers listed here fail with the given error on every dial; the entry is not used up.
  std::map<p2p::PeerID, Error> failures;
  std::vector<p2p::PeerInfo> providers, table;
  std::string advertise_error;
  std::deque<nanoseconds> costs;  // fake time each advertise takes, in turn
  std::vector<std::string> calls;
  std::vector<p2p::PeerInfo> dialled;
  Gate* gate = nullptr;  // when set, every Connect waits for it
  std::vector<p2p::PeerID> protectedPeers;
  void ProtectBootstrapPeer(const p2p::PeerID& p) override {
    std::lock_guard l(mu);
    protectedPeers.push_back(p);
  }
};

// Timers over the fake clock: every wait advances it; the test decides
// after how many waits the stop comes.
struct FakeTimers {
  FakeClock& clock;
  std::vector<nanoseconds> sleeps, waits;
  int stop_after_waits = 1;
  // The timers keep references to this object and to the stop source, so both must outlive the
  // Discovery that uses them.
  DiscoveryTimers Make(std::stop_source& stop) {
    DiscoveryTimers t;
    t.sleep = [this](nanoseconds d) {
      sleeps.push_back(d);
      clock.Advance(d);
    };
    t.wait = [this, &stop](nanoseconds d) {
      waits.push_back(d);
      clock.Advance(d);
      // The stop comes during the n-th wait, which then returns true. With the default of 1 a loop
      // ends at its first tick; with 3 it gets two passes.
      if (static_cast<int>(waits.size()) >= stop_after_waits) stop.request_stop();
      return stop.stop_requested();
    };
    return t;
  }
};

// Runs one of discovery's coroutines to its end.
void RunToEnd(Discovery& d, std::function<Task<void>()> task) {
  // Join waits for the task to end, so the caller can then read the recorded calls and log lines
  // as final.
  d.Run(std::move(task));
  d.Join();
}

TEST(Discovery, BootstrapParsesLogsBadEntriesAndDialsWithItsLimit) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  auto good = NewPeer();
  std::string ok = "/ip4/10.0.0.1/tcp/4020/p2p/" + good.ToString();
  {
    Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
    // One entry that does not parse, one without a peer id and one good one. The two bad ones are
    // logged and skipped, and the good one is still dialled.
    d.BootstrapDHT({"not-a-multiaddr", "/ip4/10.0.0.1/tcp/4020", ok});
    d.Join();  // the reconnect task stops at its first tick here
  }
  auto lines = log.Take();
  ASSERT_GE(lines.size(), 3u);
  // Compared as a prefix, because the parser's own error text follows.
  EXPECT_EQ(lines[0].rfind("[gossip] Bad bootstrap multiaddr \"not-a-multiaddr\": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[gossip] Bootstrap addr \"/ip4/10.0.0.1/tcp/4020\" missing peer ID: invalid p2p multiaddr");
  EXPECT_EQ(lines[2], "[gossip] Connected to bootstrap peer " + good.ToString().substr(0, 16));
  EXPECT_EQ(net.calls, (std::vector<std::string>{"connect " + good.ToString().substr(0, 16) + " 15"}));
  // The reconnect task ticks every 30 s. Its first wait already brings the stop, so there is one
  // dial and no redial.
  EXPECT_EQ(timers.waits, (std::vector<nanoseconds>{30s}));
}

TEST(Discovery, ReconnectsOnlyWhenEveryConnectionIsGone) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  timers.stop_after_waits = 3;
  auto boot = NewPeer();
  net.failures.emplace(boot, Error("connection refused"));
  // With another peer connected, this first part dials the bootstrap peer just once, directly; its
  // log and calls are thrown away before the part that is counted.
  net.connected.insert(NewPeer());  // someone else keeps us company at first
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  auto peers = Discovery::parseBootstrapPeers({"/ip4/10.0.0.1/tcp/4020/p2p/" + boot.ToString()});
  d.connectToBootstrapPeers(peers);
  d.Join();
  log.Take();
  net.calls.clear();
  {
    std::lock_guard l(net.mu);
    net.connected.clear();
  }
  // Ticks at 30 s and 60 s: with no peer, both redial.
  d.BootstrapDHT({"/ip4/10.0.0.1/tcp/4020/p2p/" + boot.ToString()});
  d.Join();
  auto lines = log.Take();
  int reconnects = 0, failures = 0;
  for (const auto& l : lines) {
    reconnects += l == "[gossip] No peers connected, reconnecting to bootstrap...";
    failures += l == "[gossip] Bootstrap peer " + boot.ToString().substr(0, 16) + " connect failed: connection refused";
  }
  EXPECT_EQ(reconnects, 2);
  // One failure from the dial at the start of BootstrapDHT and one from each of the two redials.
  // The third wait, at 90 s, brings the stop and no dial.
  EXPECT_EQ(failures, 3);
}

TEST(Discovery, NothingWithoutADHT) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  net.dht = false;
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  // Without a DHT even the bootstrap peer is not dialled, and none of the three entry points logs
  // a line.
  d.BootstrapDHT({"/ip4/10.0.0.1/tcp/4020/p2p/" + NewPeer().ToString()});
  d.StartDHTDiscovery();
  RunToEnd(d, [&] { return d.crawlDHTRoutingTable(); });
  d.Join();
  EXPECT_TRUE(net.calls.empty());
  EXPECT_TRUE(log.Take().empty());
}

TEST(Discovery, DhtLoopWaitsAdvertisesCrawlsThenPassesOnATicker) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  timers.stop_after_waits = 2;
  auto provider = NewPeer(), known = NewPeer(), in_table = NewPeer(), addrless = NewPeer(), failing = NewPeer();
  // Self and the already connected peer stand in front of the useful one, so the look-up has to
  // skip both and still reach the third.
  net.providers = {Info(net.self), Info(known), Info(provider)};
  net.connected.insert(known);
  // Of the four, `addrless` has nothing to dial and `known` is connected. `in_table` is dialled
  // once and then counts as connected, while `failing` is dialled again on the second crawl.
  net.table = {Info(in_table), Info(addrless, false), Info(known), Info(failing)};
  net.failures.emplace(failing, Error("dial backoff"));
  // The error stays for both advertises. The loop goes on after it, and the expected lines show it
  // logged for the first one but not for the one in the ticker pass.
  net.advertise_error = "failed to find any peer in table";
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  RunToEnd(d, [&] { return d.dhtDiscoveryLoop(); });

  // The initial wait goes through `sleep`, apart from the ticker's `wait`, and so does not count
  // towards stop_after_waits.
  EXPECT_EQ(timers.sleeps, (std::vector<nanoseconds>{5s}));
  auto s16 = [](const p2p::PeerID& p) { return p.ToString().substr(0, 16); };
  // The first pass: advertise (60 s limit), crawl; then one ticker pass:
  // rendezvous look-up (100 providers, 10 s), crawl, advertise.
  std::vector<std::string> want = {"advertise $KVX-gossip-v1 60",
                                   "lookup 15",
                                   "connect " + s16(in_table) + " 10",
                                   "connect " + s16(failing) + " 10",
                                   "find $KVX-gossip-v1 100 10",
                                   "connect " + s16(provider) + " 10",
                                   "lookup 15",
                                   "connect " + s16(failing) + " 10",
                                   "advertise $KVX-gossip-v1 60"};
  EXPECT_EQ(net.calls, want);
  std::vector<std::string> want_lines = {
      "[gossip] DHT advertise failed: failed to find any peer in table",
      "[gossip] DHT: connected to peer " + s16(in_table) + " (1 addrs)",
      "[gossip] DHT peer " + s16(failing) + " connect failed: dial backoff",
      "[gossip] DHT crawl: 4 in routing table, connected 1 new, total 2 peers",
      "[gossip] DHT: connected to rendezvous peer " + s16(provider),
      "[gossip] DHT peer " + s16(failing) + " connect failed: dial backoff",
      "[gossip] DHT crawl: 4 in routing table, 3 connected",
  };
  // The totals follow from the dials: `known` and `in_table` make 2 after the first crawl, and
  // `provider` makes 3 by the second, which connects nobody new and so uses the shorter line.
  EXPECT_EQ(log.Take(), want_lines);
  EXPECT_EQ(timers.waits, (std::vector<nanoseconds>{15s, 15s}));
}

// Stopping the node leaves the initial wait running, but tearing discovery
// down ends it at once and nothing is advertised afterwards.
TEST(Discovery, TeardownEndsTheInitialWaitThatStopDoesNot) {
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  DiscoverySettings settings;
  // With real timers and an hour to wait, the destructor can return within the 5 s allowed below
  // only if it interrupts the wait.
  settings.initial_wait = 1h;
  auto d = std::make_unique<Discovery>(net, stop.get_token(), settings, DiscoveryTimers::Real(), clock);
  d->StartDHTDiscovery();
  stop.request_stop();
  // Leaves the task time to settle into its wait after the stop, so that the teardown is what ends
  // it.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  d.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(net.calls.empty());
}

TEST(Discovery, SuccessfulAdvertiseIsLoggedWithTheRendezvousQuoted) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  // The first pass runs before the first tick, so both lines appear although the first wait
  // already brings the stop.
  RunToEnd(d, [&] { return d.dhtDiscoveryLoop(); });
  auto lines = log.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[gossip] DHT: advertising on rendezvous \"$KVX-gossip-v1\"");
  EXPECT_EQ(lines[1], "[gossip] DHT crawl: 0 in routing table, 0 connected");
}

TEST(Discovery, ALongPassCollapsesMissedTicksIntoOneAndTheRhythmResumes) {
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  timers.stop_after_waits = 2;
  Lines log;
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  // The first ticker pass takes 40 s (its advertise), the rest no time.
  net.costs = {0s, 40s};
  RunToEnd(d, [&] { return d.dhtDiscoveryLoop(); });
  // Ticker start t0: wait 15 s, pass until t0+55 (ticks at +30 and +45
  // missed: one is kept), the next pass at once, then wait for +60.
  EXPECT_EQ(timers.waits, (std::vector<nanoseconds>{15s, 5s}));
  int advertises = 0;
  for (const auto& c : net.calls) advertises += c.rfind("advertise", 0) == 0;
  // One from the first pass, one from the long pass and one from the pass for the kept tick. Were
  // both missed ticks kept, there would be four.
  EXPECT_EQ(advertises, 3);
}

// Polls for about five seconds at most (500 times 10 ms). The condition runs once more for the
// result, so it must stay true once it has been true and must bear being called again.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 500 && !cond(); i++) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST(Discovery, MdnsPeersAreDialledWithoutALimitAndSelfIsSilent) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  auto good = NewPeer(), stale = NewPeer(), bad = NewPeer();
  // The error kind marks a dial that reached this node itself under an old id; the expected line
  // calls it stale self and not a failure.
  net.failures.emplace(stale, Error("failed to dial: dial to self attempted", ErrorKind::kSelfDial));
  net.failures.emplace(bad, Error("no route to host"));
  DiscoverySettings one;
  one.mdns_dialers = 1;  // one dialler: the lines come in order
  Discovery d(net, stop.get_token(), one, timers.Make(stop), clock);
  // This node's own id leaves no line at all, which the exact comparison of the log below
  // confirms.
  d.HandlePeerFound(Info(net.self));
  for (const auto& p : {good, stale, bad}) d.HandlePeerFound(Info(p));
  std::vector<std::string> want = {
      "[gossip] mDNS discovered peer: " + good.ToString(),
      "[gossip] mDNS discovered peer: " + stale.ToString(),
      "[gossip] mDNS peer " + stale.ToString().substr(0, 16) + " is stale self (ignoring)",
      "[gossip] mDNS discovered peer: " + bad.ToString(),
      "[gossip] mDNS connect to " + bad.ToString() + " failed: no route to host",
  };
  std::vector<std::string> got;
  EXPECT_TRUE(Eventually([&] {
    // Take empties the log, so the lines are gathered in `got` over several polls; comparing a
    // single Take could miss those fetched earlier.
    for (auto& l : log.Take()) got.push_back(l);
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  // A recorded limit of 0 stands for no limit, unlike the 10 s and 15 s given to DHT and bootstrap
  // dials.
  EXPECT_EQ(net.calls[0], "connect " + good.ToString().substr(0, 16) + " 0");
  stop.request_stop();
  d.Join();
}

TEST(Discovery, MdnsFindsWaitInOneBoundedQueueForAFewDiallers) {
  Lines log;
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  Gate gate(net.Executor());
  // From here on Connect hangs until the gate opens, which keeps both diallers busy while the
  // finds pile up.
  net.gate = &gate;
  FakeTimers timers{clock, {}, {}};
  DiscoverySettings s;
  s.mdns_dialers = 2;
  s.mdns_queue = 4;
  s.mdns_max_addrs = 2;
  Discovery d(net, stop.get_token(), s, timers.Make(stop), clock);
  auto withAddrs = [](const p2p::PeerID& id) {
    p2p::PeerInfo i;
    i.id = id;
    for (int a = 1; a <= 32; a++)
      i.addrs.push_back(p2p::Multiaddr::Parse("/ip4/10.9.0." + std::to_string(a) + "/tcp/4020").value());
    return i;
  };
  std::vector<p2p::PeerID> peers;
  auto find = [&] {
    peers.push_back(NewPeer());
    d.HandlePeerFound(withAddrs(peers.back()));
  };
  find();
  find();
  // Two dials hang; of the next finds, the queue keeps the four newest.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(net.mu);
    return net.dialled.size() == 2;
  }));
  for (int i = 0; i < 498; i++) find();
  EXPECT_EQ(d.MdnsQueued(), 4u);
  // 498 further finds with room for 4 leave 498 - 4 = 494 dropped.
  EXPECT_EQ(d.MdnsDropped(), 494u);
  // Announcing again a peer being dialled or one already queued adds nothing.
  std::vector<p2p::PeerID> inFlight;
  {
    std::lock_guard l(net.mu);
    // The ids are copied out so that the lock is free again before HandlePeerFound is called.
    for (const auto& p : net.dialled) inFlight.push_back(p.id);
  }
  for (const auto& p : inFlight) d.HandlePeerFound(withAddrs(p));
  d.HandlePeerFound(withAddrs(peers.back()));
  EXPECT_EQ(d.MdnsQueued(), 4u);
  EXPECT_EQ(d.MdnsDropped(), 494u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(net.mu);
    // The 2 hanging dials plus the 4 queued ones; the dropped finds are not dialled later.
    return net.dialled.size() == 6;
  }));
  {
    // Released before the join: a dialler may still be finishing its call.
    std::lock_guard l(net.mu);
    std::set<p2p::PeerID> rest;
    for (size_t i = 2; i < 6; i++) rest.insert(net.dialled[i].id);
    // The queue drops its oldest entries, so the last four finds remain. They are compared as a
    // set because two diallers may take them in either order.
    EXPECT_EQ(rest, std::set<p2p::PeerID>(peers.end() - 4, peers.end()));
    // Peers were announced with 32 addresses; mdns_max_addrs cuts them to 2 before the dial.
    for (const auto& p : net.dialled) EXPECT_EQ(p.addrs.size(), 2u);
  }
  stop.request_stop();
  d.Join();
}

TEST(Discovery, BootstrapPeersAreProtected) {
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  auto p = NewPeer();
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  d.BootstrapDHT({"/ip4/10.0.0.2/tcp/4020/p2p/" + p.ToString(), "/ip4/10.0.0.3/tcp/4020"});
  stop.request_stop();
  d.Join();
  // The second entry has no peer id, so there is nothing to protect for it.
  EXPECT_EQ(net.protectedPeers, std::vector<p2p::PeerID>{p});
}

TEST(Discovery, TopicsAreAdvertisedUnderFloodsubAndLookedUpWhenShort) {
  FakeClock clock;
  FakeNet net(clock);
  std::stop_source stop;
  FakeTimers timers{clock, {}, {}};
  Lines log;
  Discovery d(net, stop.get_token(), {}, timers.Make(stop), clock);
  auto topic_peer = NewPeer();
  net.providers = {Info(topic_peer)};
  // The callback gives the number of peers per topic: 6 is enough for the blocks topic, while 0
  // leaves the tokens topic short.
  d.StartTopicDiscovery({"$KVX/tokens/v1", "$KVX/blocks/v1"},
                        [](const std::string& t) { return t == "$KVX/blocks/v1" ? 6 : 0; });
  d.Join();
  // Stopped at the first tick: nothing ran. Run one pass.
  std::stop_source stop2;
  FakeTimers timers2{clock, {}, {}};
  timers2.stop_after_waits = 2;
  Discovery d2(net, stop2.get_token(), {}, timers2.Make(stop2), clock);
  // The same network serves both runs, so its record is cleared. The topic peer is still
  // unconnected, because the first run ended before dialling it.
  net.calls.clear();
  d2.StartTopicDiscovery({"$KVX/tokens/v1", "$KVX/blocks/v1"},
                         [](const std::string& t) { return t == "$KVX/blocks/v1" ? 6 : 0; });
  d2.Join();
  std::vector<std::string> want = {"advertise floodsub:$KVX/tokens/v1 60", "advertise floodsub:$KVX/blocks/v1 60",
                                   "find floodsub:$KVX/tokens/v1 100 10",
                                   "connect " + topic_peer.ToString().substr(0, 16) + " 10"};
  // Both topics are advertised before the look-up, which covers just the short one. The namespace
  // is the topic with "floodsub:" in front, and the limits are those of the rendezvous look-up:
  // 100 peers, 10 s, and 10 s per dial.
  EXPECT_EQ(net.calls, want);
  EXPECT_TRUE(log.Take().empty());  // silent, as the router's own advertising is
}

}  // namespace
}  // namespace tallyrig::gossip
