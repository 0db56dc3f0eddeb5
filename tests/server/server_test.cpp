#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "db/db.h"
#include "server/server.h"
#include "util/asio.h"
#include "util/log.h"

namespace tallyrig::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeInfo : public DaemonInfo {
 public:
  std::string GossipPeerID() const override { return "12D3KooWPeer"; }
  ValueMap HeaderSyncStatus() const override { return headers; }
  ValueMap MiningStatus() const override { return mining; }
  const std::string& NodeID() const override { return node_id; }
  int PeerCount() const override { return 3; }
  Nanos Uptime() const override { return 61234567890ns; }
  std::pair<bool, Status> ValidateMerkleRoot(const std::string& root, int64_t height,
                                             StopSignal* cancel) const override {
    last_cancel = cancel;
    if (block_verify) block_verify();
    last_root = root;
    last_height = height;
    if (!headers.count("is_syncing")) return {false, Error("header sync not enabled")};
    return {root == "aa" && height == 12, Ok()};
  }

  std::string node_id = "0123456789abcdef0123456789abcdef";
  ValueMap mining{{"enabled", false}};
  ValueMap headers{{"enabled", false}};
  std::function<void()> block_verify;
  mutable StopSignal* last_cancel = nullptr;
  mutable std::string last_root;
  mutable int64_t last_height = -1;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tallyrig-server-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetLogSink([this](std::string_view l) {
      std::lock_guard lk(log_mu_);
      std::string line(l.substr(20));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      log_.push_back(std::move(line));
    });
    ASSERT_TRUE(db_.Open((dir_ / "tallyrig.db").string()).ok());
    log_.clear();
    srv_ = std::make_unique<Server>("127.0.0.1", 0, info_, db_);
  }
  void TearDown() override {
    srv_.reset();
    db_.Close();
    SetLogSink(nullptr);
    fs::remove_all(dir_);
  }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_.WithConnection([&](sqlite3* db) -> Status {
                     char* err = nullptr;
                     if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
                       std::string m = err ? err : "?";
                       sqlite3_free(err);
                       return Error(m);
                     }
                     return Ok();
                   }).ok())
        << sql;
  }
  void SeedBlocks(int n) {
    for (int i = 1; i <= n; i++) {
      PoIBlock b;
      b.Hash = fmt::format("{:064x}", i);
      b.Height = i;
      b.PrevHash = fmt::format("{:064x}", i - 1);
      b.MerkleRoot = std::string(64, 'e');
      b.MinerAddress = "1Miner";
      b.Timestamp = 1700000000000 + i;
      b.Bits = 3;
      b.Nonce = i * 7;
      b.Version = 1;
      b.ItemCount = 1;
      b.IsOwn = i % 2 == 0;
      ASSERT_TRUE(db_.InsertPoIBlock(b).ok());
    }
  }
  Response Get(const std::string& target) { return srv_->Serve("GET", target); }
  std::vector<std::string> Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  fs::path dir_;
  Database db_;
  FakeInfo info_;
  std::unique_ptr<Server> srv_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

std::string Header(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST_F(ApiTest, RoutingMethodsAndFallbacks) {
  struct Case {
    std::string method, target;
    int status;
    std::string body_prefix, allow;
  } cases[] = {
      {"GET", "/", 200, "<!DOCTYPE html>", ""},
      {"GET", "/dashboard", 404, "404 page not found\n", ""},
      {"GET", "/nothing/here", 404, "404 page not found\n", ""},
      {"GET", "/api/blocks/latest", 404, "{\"error\":\"no blocks found\"}\n", ""},
      {"GET", "/api/blocks/count", 200, "{\"own\":0,\"total\":0}\n", ""},
      {"GET", "/api/blocks/abc", 404, "{\"error\":\"block not found\"}\n", ""},
      {"GET", "/api/blocks/", 400, "{\"error\":\"hash required\"}\n", ""},
      {"GET", "/api/blocks/a/b", 404, "404 page not found\n", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/blocks/abc", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/dashboard", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    Response r = srv_->Serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix) << c.target;
    EXPECT_EQ(Header(r, "Allow"), c.allow) << c.target;
  }
  Response head = srv_->Serve("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.head);
  EXPECT_EQ(Header(head, "Content-Type"), "application/json");
  EXPECT_EQ(Header(srv_->Serve("GET", "/"), "Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ApiTest, HealthAndStatusBodies) {
  EXPECT_EQ(Get("/health").body,
            "{\"node_id\":\"0123456789abcdef\",\"peers\":3,\"status\":\"ok\",\"uptime_ms\":61234,"
            "\"version\":\"0.1.0\"}\n");
  Exec("INSERT INTO peers (peer_id, host, port, status) VALUES ('p1','10.0.0.1',4020,'active'),"
       "('p2','10.0.0.2',4020,'banned');"
       "INSERT INTO tokens (token_id, base_price_sats, current_supply) VALUES ('t1', 5, 1);"
       "INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('t1', 2, 100, 30);");
  info_.mining = ValueMap{{"enabled", true}, {"hash_rate", 600.0}, {"miner_address", "1<&>"},
                          {"network", ValueMap{{"target", "00ff"}, {"adjustment_period", 144}}}};
  EXPECT_EQ(Get("/status").body,
            "{\"headers\":{\"enabled\":false},"
            "\"mining\":{\"enabled\":true,\"hash_rate\":600,\"miner_address\":\"1\\u003c\\u0026\\u003e\","
            "\"network\":{\"adjustment_period\":144,\"target\":\"00ff\"}},"
            "\"node_id\":\"0123456789abcdef0123456789abcdef\","
            "\"peers\":{\"connected\":3,\"known\":1,\"peer_id\":\"12D3KooWPeer\"},"
            "\"portfolio\":{\"total_value\":30,\"total_spent\":100,\"total_revenue\":30,\"total_pnl\":-70},"
            "\"tokens\":{\"known\":1},\"uptime_ms\":61234}\n");
  EXPECT_EQ(Get("/api/mining/status").body,
            "{\"enabled\":true,\"hash_rate\":600,\"miner_address\":\"1\\u003c\\u0026\\u003e\","
            "\"network\":{\"adjustment_period\":144,\"target\":\"00ff\"}}\n");

  // Without a readable holdings table the summary is left out of /status and
  // the portfolio route fails.
  Exec("DROP TABLE holdings");
  std::string status = Get("/status").body;
  EXPECT_EQ(status.find("portfolio"), std::string::npos) << status;
  EXPECT_NE(status.find("\"tokens\":{\"known\":1}"), std::string::npos);
  EXPECT_EQ(Get("/api/portfolio").status, 500);
}

TEST_F(ApiTest, ListsAndEmptyLists) {
  for (const char* path : {"/api/tokens", "/api/peers", "/api/blocks"}) {
    Response r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "[]\n") << path;
  }
  EXPECT_EQ(Get("/api/portfolio").body,
            "{\"holdings\":[],\"summary\":{\"total_value\":0,\"total_spent\":0,\"total_revenue\":0,\"total_pnl\":0}}\n");
  Exec("INSERT INTO peers (peer_id, host, port, status, reputation_score) VALUES ('p1','10.0.0.1',4021,'active',70)");
  EXPECT_EQ(Get("/api/peers").body,
            "[{\"peer_id\":\"p1\",\"host\":\"10.0.0.1\",\"port\":4021,\"status\":\"active\",\"last_seen_at\":null,"
            "\"reputation_score\":70,\"valid_messages\":0,\"invalid_messages\":0,\"tokens_announced\":null,"
            "\"discovered_via\":null,\"connection_failures\":0}]\n");
}

TEST_F(ApiTest, HeadersTipAndVerify) {
  EXPECT_EQ(Get("/api/headers/tip").body, "{\"chain_tip\":null,\"highest_height\":null}\n");
  EXPECT_EQ(Get("/api/headers/verify?root=aa&height=12").status, 503);
  EXPECT_EQ(Get("/api/headers/verify?root=aa&height=12").body, "{\"error\":\"header sync not enabled\"}\n");

  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}, {"total_headers", 10},
                           {"highest_height", 9}, {"chain_tip", 9}, {"last_synced_at", int64_t{1700000000}}};
  EXPECT_EQ(Get("/api/headers/tip").body, "{\"chain_tip\":9,\"highest_height\":9}\n");
  EXPECT_EQ(Get("/api/headers/status").body,
            "{\"chain_tip\":9,\"enabled\":true,\"highest_height\":9,\"is_syncing\":false,"
            "\"last_synced_at\":1700000000,\"total_headers\":10}\n");
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"root=aa", 400, "{\"error\":\"root and height query params required\"}\n"},
      {"height=12", 400, "{\"error\":\"root and height query params required\"}\n"},
      {"root=&height=12", 400, "{\"error\":\"root and height query params required\"}\n"},
      {"root=aa&height=abc", 400, "{\"error\":\"height must be an integer\"}\n"},
      {"root=aa&height=12abc", 200, "{\"height\":12,\"root\":\"aa\",\"valid\":true}\n"},
      {"root=aa&height=%20%2B12", 200, "{\"height\":12,\"root\":\"aa\",\"valid\":true}\n"},
      {"root=aa&height=-3", 200, "{\"height\":-3,\"root\":\"aa\",\"valid\":false}\n"},
      {"root=a%3Cb&height=12&root=zz", 200, "{\"height\":12,\"root\":\"a\\u003cb\",\"valid\":false}\n"},
      {"root=aa&height=99999999999999999999", 400, "{\"error\":\"height must be an integer\"}\n"},
  };
  for (const auto& c : cases) {
    Response r = Get("/api/headers/verify?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(info_.last_root, "a<b");
}

TEST_F(ApiTest, BlocksPagingAndLookups) {
  SeedBlocks(210);
  auto count = [&](const std::string& q) {
    std::string body = Get("/api/blocks" + q).body;
    return static_cast<int>(std::count(body.begin(), body.end(), '{'));
  };
  struct Case {
    std::string query;
    int rows;
  } cases[] = {{"", 50},           {"?limit=0", 50},          {"?limit=201", 50},
               {"?limit=abc", 50}, {"?limit=200", 200},        {"?limit=7", 7},
               {"?limit=1", 1},    {"?limit=5&offset=207", 3}, {"?offset=-5&limit=3", 3},
               {"?limit=%207", 50}};
  for (const auto& c : cases) EXPECT_EQ(count(c.query), c.rows) << c.query;
  // Newest first; a negative offset is 0.
  EXPECT_NE(Get("/api/blocks?limit=1&offset=-5").body.find("\"height\":210"), std::string::npos);
  EXPECT_NE(Get("/api/blocks?limit=1&offset=2").body.find("\"height\":208"), std::string::npos);

  EXPECT_EQ(Get("/api/blocks/count").body, "{\"own\":105,\"total\":210}\n");
  Response latest = Get("/api/blocks/latest");
  EXPECT_EQ(latest.status, 200);
  EXPECT_NE(latest.body.find("\"height\":210"), std::string::npos);
  std::string h = fmt::format("{:064x}", 17);
  Response byhash = Get("/api/blocks/" + h);
  EXPECT_EQ(byhash.status, 200);
  EXPECT_EQ(byhash.body.rfind("{\"hash\":\"" + h + "\",\"height\":17,", 0), 0u) << byhash.body;
  EXPECT_EQ(byhash.body.back(), '\n');
}

// ---- over the network (private namespace) ----

bool InNetns() { return std::getenv("TALLYRIG_NETNS") != nullptr; }

// One raw HTTP/1.1 exchange on an open socket: the full response text
// (headers and body up to Content-Length).
std::string Exchange(boost::asio::ip::tcp::socket& s, const std::string& request) {
  boost::asio::write(s, boost::asio::buffer(request));
  std::string data;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t hdr_end = data.find("\r\n\r\n");
    if (hdr_end != std::string::npos) {
      std::smatch m;
      std::string head = data.substr(0, hdr_end);
      size_t len = 0;
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
        len = std::stoul(m[1]);
      if (request.rfind("HEAD", 0) == 0) len = 0;
      if (data.size() >= hdr_end + 4 + len) return data.substr(0, hdr_end + 4 + len);
    }
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return data;
    data.append(buf, n);
  }
}

boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, int port) {
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return s;
}

TEST_F(ApiTest, ServesOverTcpWithKeepAliveHeadAndGracefulStop) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  boost::asio::io_context io;
  auto s = Connect(io, *port);
  std::string r1 = Exchange(s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r1;
  EXPECT_NE(r1.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(r1.find("\"status\":\"ok\""), std::string::npos);
  // Same connection: HEAD has the GET's length and no body.
  std::string r2 = Exchange(s, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r2.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r2;
  const std::string health_body = Get("/health").body;
  EXPECT_NE(r2.find(fmt::format("Content-Length: {}\r\n", health_body.size())), std::string::npos) << r2;
  EXPECT_EQ(r2.substr(r2.size() - 4), "\r\n\r\n");
  std::string r3 = Exchange(s, "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r3.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << r3;
  EXPECT_NE(r3.find("Allow: GET, HEAD\r\n"), std::string::npos) << r3;
  // HEAD of an unknown path: a 404 without a body, and the connection stays
  // in step for the next request.
  std::string r4 = Exchange(s, "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r4.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r4;
  std::string r5 = Exchange(s, "GET /api/blocks/count HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r5.substr(r5.size() - 20), "{\"own\":0,\"total\":0}\n") << r5;

  // A request in progress finishes during Stop; the idle keep-alive
  // connection is closed at once.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  info_.block_verify = [&, release_f] {
    entered.set_value();
    release_f.wait();
  };
  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}};
  auto busy = Connect(io, *port);
  auto reply = std::async(std::launch::async,
                          [&] { return Exchange(busy, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: x\r\n\r\n"); });
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { srv_->Stop(); });
  // The idle connection is closed by Stop.
  char c;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "idle connection still open";
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "Stop did not wait for the busy request";
  release.set_value();
  std::string busy_reply = reply.get();
  EXPECT_NE(busy_reply.find("\"valid\":true"), std::string::npos) << busy_reply;
  EXPECT_NE(busy_reply.find("Connection: close"), std::string::npos) << busy_reply;
  stopped.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto log = Log();
  EXPECT_EQ(log.back(), "[api] HTTP server stopped");
  EXPECT_EQ(log[0], fmt::format("[api] HTTP API listening on 127.0.0.1:{}", *port));
}

TEST_F(ApiTest, StopCancelsAnOutsideRequestThatOutlivesTheGrace) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  // The verify request waits on a header service that never answers: only
  // its cancel signal ends it, and Stop must raise that once the grace runs
  // out instead of waiting for ever.
  srv_->SetShutdownGrace(300ms);
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  std::promise<void> entered;
  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}};
  info_.block_verify = [&] {
    entered.set_value();
    ASSERT_NE(info_.last_cancel, nullptr);
    // Bounded, so a broken Stop fails the test instead of hanging it.
    EXPECT_TRUE(info_.last_cancel->WaitFor(20s)) << "never cancelled";
  };
  boost::asio::io_context io;
  auto busy = Connect(io, *port);
  auto reply = std::async(std::launch::async, [&] {
    return Exchange(busy, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  srv_->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms) << "the request got no grace";
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(info_.last_cancel->Raised());
  EXPECT_EQ(Log().back(), "[api] HTTP server stopped");
  reply.get();  // the connection was cut; whatever arrived is not checked
}

TEST_F(ApiTest, StopWithoutStartStillLogs) {
  srv_->Stop();
  srv_->Stop();
  EXPECT_EQ(Log(), std::vector<std::string>{"[api] HTTP server stopped"});
}

TEST_F(ApiTest, FallbackPortAndDoubleFailure) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  // Find two adjacent free ports and hold the first.
  int base = 0;
  std::unique_ptr<tcp::acceptor> hold;
  for (int p = 20000; p < 21000 && !hold; p += 2) {
    boost::system::error_code ec;
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(tcp::v4());
    a->bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)}, ec);
    if (ec) continue;
    a->listen();
    base = p;
    hold = std::move(a);
  }
  ASSERT_NE(base, 0);
  Server fallback("127.0.0.1", base, info_, db_);
  auto port = fallback.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_EQ(*port, base + 1);
  auto log = Log();
  EXPECT_EQ(log[0], fmt::format("[api] WARNING: Using fallback port {} (primary {} was in use)", base + 1, base));
  EXPECT_EQ(log[1], fmt::format("[api] HTTP API listening on 127.0.0.1:{}", base + 1));

  // Both taken now: the error names both addresses and the second failure.
  Server third("127.0.0.1", base, info_, db_);
  auto failed = third.Start();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            fmt::format("listen on 127.0.0.1:{} and fallback 127.0.0.1:{}: listen tcp 127.0.0.1:{}: bind: "
                        "address already in use",
                        base, base + 1, base + 1));
  fallback.Stop();
}

}  // namespace
}  // namespace tallyrig::server
