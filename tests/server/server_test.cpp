#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "db/db.h"
#include "server/server.h"
#include "support/temp_dir_test.h"
#include "util/asio.h"
#include "util/build_info.h"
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
                                             std::stop_token cancel) const override {
    last_cancel = cancel;
    if (block_verify) block_verify();
    if (wait_verify) wait_verify(cancel);
    // As the header client does: a cancelled request fails.
    if (cancel.stop_requested()) return {false, Error("request cancelled")};
    last_root = root;
    last_height = height;
    if (!headers.count("is_syncing")) return {false, Error("header sync not enabled")};
    return {root == "aa" && height == 12, Ok()};
  }

  std::string node_id = "0123456789abcdef0123456789abcdef";
  ValueMap mining{{"enabled", false}};
  ValueMap headers{{"enabled", false}};
  NodeMetrics Metrics() const override { return metrics; }
  std::optional<MeshStatus> P2PMesh() const override { return mesh; }
  std::optional<DhtStatus> P2PDht() const override { return dht; }
  HistoryView History() const override { return history; }
  HistoryView history;
  std::optional<MeshStatus> mesh;
  std::optional<DhtStatus> dht;

  std::function<void()> block_verify;
  // Called with the call's own cancel token (last_cancel is shared by
  // concurrent calls).
  std::function<void(std::stop_token)> wait_verify;
  NodeMetrics metrics;
  mutable std::stop_token last_cancel;
  mutable std::string last_root;
  mutable int64_t last_height = -1;
};

class ApiTest : public TempDirTest {
 protected:
  ApiTest() : TempDirTest("server") {}
  void SetUp() override {
    TempDirTest::SetUp();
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
    TempDirTest::TearDown();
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
                   })
                    .ok())
        << sql;
  }
  void SeedBlocks(int n) {
    for (int i = 1; i <= n; i++) {
      db::PoIBlock b;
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

  db::Database db_;
  FakeInfo info_;
  std::unique_ptr<Server> srv_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The first header with exactly this name, or an empty string. The routing table relies on that:
// its empty allow column means that no Allow header was sent.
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
      // The absolute form is served as its path and query.
      {"GET", "http://127.0.0.1:8402/health", 200, "{\"build\"", ""},
      {"GET", "HTTP://node/api/blocks/count?x=1", 200, "{\"own\":0,\"total\":0}\n", ""},
      {"GET", "http://node", 200, "<!DOCTYPE html>", ""},
      {"GET", "http://node?x=1", 200, "<!DOCTYPE html>", ""},
      {"GET", "https://node/dashboard", 404, "404 page not found\n", ""},
      {"GET", "ftp://node/health", 404, "404 page not found\n", ""},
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
  // The API's version stays beside the build's own.
  EXPECT_EQ(Get("/health").body,
            fmt::format("{{\"build\":{{\"build_type\":\"{}\",\"commit\":\"{}\",\"version\":\"0.2.0\"}},"
                        "\"node_id\":\"0123456789abcdef\",\"peers\":3,\"status\":\"ok\",\"uptime_ms\":61234,"
                        "\"version\":\"0.1.0\"}}\n",
                        BuildType(), BuildCommit()));
  Exec(
      "INSERT INTO peers (peer_id, host, port, status) VALUES ('p1','10.0.0.1',4020,'active'),"
      "('p2','10.0.0.2',4020,'banned');"
      "INSERT INTO tokens (token_id, base_price_sats, current_supply) VALUES ('t1', 5, 1);"
      "INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('t1', 2, 100, 30);");
  info_.mining = ValueMap{{"enabled", true},
                          {"hash_rate", 600.0},
                          {"miner_address", "1<&>"},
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
  for (const char* path : {"/api/tokens", "/api/peers", "/api/blocks", "/api/claims", "/api/claims?limit=5"}) {
    Response r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "[]\n") << path;
  }
  EXPECT_EQ(
      Get("/api/portfolio").body,
      "{\"holdings\":[],\"summary\":{\"total_value\":0,\"total_spent\":0,\"total_revenue\":0,\"total_pnl\":0}}\n");
  Exec("INSERT INTO peers (peer_id, host, port, status, reputation_score) VALUES ('p1','10.0.0.1',4021,'active',70)");
  EXPECT_EQ(Get("/api/peers").body,
            "[{\"peer_id\":\"p1\",\"host\":\"10.0.0.1\",\"port\":4021,\"status\":\"active\",\"last_seen_at\":null,"
            "\"reputation_score\":70,\"valid_messages\":0,\"invalid_messages\":0,\"tokens_announced\":null,"
            "\"discovered_via\":null,\"connection_failures\":0}]\n");
}

// A page is a slice of the whole list; a malformed or out-of-range page is
// refused before anything is read.
TEST_F(ApiTest, ListPagesAndTheirErrors) {
  // More tokens than one streamed chunk holds, many sharing a second.
  std::string values;
  for (int i = 0; i < 450; i++) values += fmt::format("{}('tok{:03}', {})", i ? "," : "", i, 1000 + i / 7);
  Exec("INSERT INTO tokens (token_id, discovered_at) VALUES " + values);
  auto all = db_.GetAllTokens();
  ASSERT_TRUE(all.ok());
  auto slice = [&](size_t from, size_t n) {
    JsonWriter w;
    w.BeginArray();
    for (size_t i = from; i < std::min(all->size(), from + n); i++) WriteJson(w, (*all)[i]);
    w.EndArray();
    return w.Take() + "\n";
  };
  EXPECT_EQ(Get("/api/tokens").body, slice(0, 450));
  struct Page {
    const char* query;
    size_t from, n;
  } pages[] = {{"limit=10", 0, 10},     {"limit=10&offset=3", 3, 10}, {"offset=440", 440, 100}, {"offset=5", 5, 100},
               {"limit=1000", 0, 1000}, {"offset=450", 450, 0},       {"limit=7&limit=x", 0, 7}};
  for (const auto& p : pages) {
    Response r = Get(std::string("/api/tokens?") + p.query);
    EXPECT_EQ(r.status, 200) << p.query;
    EXPECT_EQ(r.body, slice(p.from, p.n)) << p.query;
  }

  Exec(
      "INSERT INTO peers (peer_id, host, status, reputation_score) VALUES ('a','h','active',5),('b','h','active',9),"
      "('c','h','gone',9),('d','h','active',9)");
  EXPECT_NE(Get("/api/peers?limit=2").body.find("\"peer_id\":\"b\""), std::string::npos);
  EXPECT_EQ(Get("/api/peers?offset=1&limit=1").body.rfind("[{\"peer_id\":\"d\",", 0), 0u);
  EXPECT_EQ(
      Get("/api/portfolio?limit=5").body,
      "{\"holdings\":[],\"summary\":{\"total_value\":0,\"total_spent\":0,\"total_revenue\":0,\"total_pnl\":0}}\n");

  const std::string limit_error = "{\"error\":\"limit must be an integer from 1 to 1000\"}\n";
  const std::string offset_error = "{\"error\":\"offset must be a non-negative integer\"}\n";
  struct Bad {
    const char* query;
    const std::string& body;
  } bad[] = {{"limit=0", limit_error},   {"limit=1001", limit_error},         {"limit=", limit_error},
             {"limit=1.5", limit_error}, {"limit=x&offset=1", limit_error},   {"offset=-1", offset_error},
             {"offset=", offset_error},  {"limit=5&offset=ten", offset_error}};
  for (const char* route : {"/api/tokens", "/api/peers", "/api/portfolio", "/api/claims"}) {
    for (const auto& b : bad) {
      Response r = Get(std::string(route) + "?" + b.query);
      EXPECT_EQ(r.status, 400) << route << "?" << b.query;
      EXPECT_EQ(r.body, b.body) << route << "?" << b.query;
      EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    }
  }
}


TEST_F(ApiTest, P2PMeshAndDhtViews) {
  // A node without the router or the DHT says so, as for mining and headers.
  for (const char* path : {"/api/p2p/mesh", "/api/p2p/dht"}) {
    Response r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "{\"enabled\":false}\n") << path;
  }
  info_.mesh = MeshStatus{
      6,
      5,
      12,
      {{"$KVX/tokens/v1", {"12D3KooWA", "12D3KooWB"}, {}, 3}, {"$KVX/blocks/v1", {}, {"12D3KooWC"}, 1}}};
  EXPECT_EQ(Get("/api/p2p/mesh").body,
            "{\"d\":6,\"d_high\":12,\"d_low\":5,\"enabled\":true,\"topics\":["
            "{\"fanout_count\":0,\"fanout_peers\":[],\"mesh_count\":2,\"mesh_peers\":[\"12D3KooWA\",\"12D3KooWB\"],"
            "\"subscribed_peers\":3,\"topic\":\"$KVX/tokens/v1\"},"
            "{\"fanout_count\":1,\"fanout_peers\":[\"12D3KooWC\"],\"mesh_count\":0,\"mesh_peers\":[],"
            "\"subscribed_peers\":1,\"topic\":\"$KVX/blocks/v1\"}]}\n");
  info_.dht = DhtStatus{false, 3, {{0, 2}, {4, 1}}, 2, std::nullopt};
  EXPECT_EQ(Get("/api/p2p/dht").body,
            "{\"buckets\":[{\"common_prefix_len\":0,\"peers\":2},{\"common_prefix_len\":4,\"peers\":1}],"
            "\"enabled\":true,\"mode\":\"client\",\"provider_keys\":2,\"rendezvous_lookup\":null,"
            "\"routing_table_size\":3}\n");
  info_.dht->server_mode = true;
  info_.dht->rendezvous_lookup = DhtStatus::Lookup{1500, 42, 7, 6, 4};
  EXPECT_EQ(nlohmann::json::parse(Get("/api/p2p/dht").body).at("rendezvous_lookup"),
            nlohmann::json::parse(R"({"age_ms":1500,"answered":6,"contacted":7,"duration_ms":42,"providers":4})"));
  EXPECT_EQ(nlohmann::json::parse(Get("/api/p2p/dht").body).at("mode"), "server");
  // Read-only: nothing but GET (and HEAD) is routed.
  EXPECT_EQ(srv_->Serve("POST", "/api/p2p/mesh").status, 405);
}

TEST_F(ApiTest, HeadersTipAndVerify) {
  EXPECT_EQ(Get("/api/headers/tip").body, "{\"chain_tip\":null,\"highest_height\":null}\n");
  EXPECT_EQ(Get("/api/headers/verify?root=aa&height=12").status, 503);
  EXPECT_EQ(Get("/api/headers/verify?root=aa&height=12").body, "{\"error\":\"header sync not enabled\"}\n");

  info_.headers = ValueMap{{"enabled", true},     {"is_syncing", false}, {"total_headers", 10},
                           {"highest_height", 9}, {"chain_tip", 9},      {"last_synced_at", int64_t{1700000000}}};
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
  } cases[] = {
      {"", 50},        {"?limit=0", 50}, {"?limit=201", 50},         {"?limit=abc", 50},        {"?limit=200", 200},
      {"?limit=7", 7}, {"?limit=1", 1},  {"?limit=5&offset=207", 3}, {"?offset=-5&limit=3", 3}, {"?limit=%207", 50}};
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

// Claims are listed newest first, paged like the other lists, and shown on
// the blocks that made them as one key added after the block's own.
TEST_F(ApiTest, ClaimsListedPagedAndShownOnTheirBlocks) {
  SeedBlocks(4);  // 2 and 4 are own blocks
  const std::string h2 = fmt::format("{:064x}", 2), h3 = fmt::format("{:064x}", 3), h4 = fmt::format("{:064x}", 4);
  const std::string tx2(64, '2'), tx4(64, '4');
  ASSERT_TRUE(db_.UpdateBlockMintTxid(h2, tx2).ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid(h4, tx4).ok());
  // A peer's block naming our transaction is not shown with our claim.
  ASSERT_TRUE(db_.UpdateBlockMintTxid(h3, tx4).ok());
  Exec("UPDATE poi_blocks SET created_at = 100 WHERE hash = '" + h2 + "'");
  Exec("UPDATE poi_blocks SET created_at = 200 WHERE hash = '" + h4 + "'");
  // The blocks as they were before any claim was tracked.
  std::map<std::string, std::string> before;
  for (const auto& h : {h2, h3, h4}) before[h] = ToJson(*db_.GetPoIBlockByHash(h));
  ASSERT_EQ(*db_.TrackNewMintClaims(300, 60, 10), 2);
  db::MintClaim c4 = db_.GetMintClaim(tx4)->value();
  c4.Status = db::claim_status::kConfirmed;
  c4.BSVBlockHeight = 900001;
  c4.BSVBlockHash = std::string(64, 'b');
  c4.CheckedAt = c4.ProvedAt = 400;
  c4.NextCheckAt.reset();
  c4.Attempts = 1;
  ASSERT_TRUE(db_.UpdateMintClaim(c4).ok());
  const std::string j4 = ToJson(c4), j2 = ToJson(db_.GetMintClaim(tx2)->value());
  auto withClaim = [&](const std::string& h, const std::string& claim) {
    std::string b = before[h];
    b.pop_back();
    return b + ",\"claim\":" + claim + "}";
  };

  EXPECT_EQ(Get("/api/blocks/" + h4).body, withClaim(h4, j4) + "\n");
  EXPECT_EQ(Get("/api/blocks/" + h3).body, before[h3] + "\n");
  EXPECT_EQ(Get("/api/blocks/" + h2).body, withClaim(h2, j2) + "\n");
  std::string list = Get("/api/blocks?limit=3").body;
  EXPECT_EQ(list, "[" + withClaim(h4, j4) + "," + before[h3] + "," + withClaim(h2, j2) + "]\n");

  EXPECT_EQ(Get("/api/claims").body, "[" + j4 + "," + j2 + "]\n");
  EXPECT_EQ(Get("/api/claims?limit=1").body, "[" + j4 + "]\n");
  EXPECT_EQ(Get("/api/claims?offset=1").body, "[" + j2 + "]\n");
  EXPECT_EQ(Get("/api/claims?offset=2&limit=5").body, "[]\n");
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
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) len = std::stoul(m[1]);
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
  std::string r1 = Exchange(s, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r1;
  EXPECT_NE(r1.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(r1.find("\"status\":\"ok\""), std::string::npos);
  // Same connection: HEAD has the GET's length and no body.
  std::string r2 = Exchange(s, "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r2.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r2;
  const std::string health_body = Get("/health").body;
  EXPECT_NE(r2.find(fmt::format("Content-Length: {}\r\n", health_body.size())), std::string::npos) << r2;
  EXPECT_EQ(r2.substr(r2.size() - 4), "\r\n\r\n");
  std::string r3 = Exchange(s, "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r3.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << r3;
  EXPECT_NE(r3.find("Allow: GET, HEAD\r\n"), std::string::npos) << r3;
  // HEAD of an unknown path: a 404 without a body, and the connection stays
  // in step for the next request.
  std::string r4 = Exchange(s, "HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r4.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r4;
  std::string r5 = Exchange(s, "GET /api/blocks/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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
  auto reply = std::async(std::launch::async, [&] {
    return Exchange(busy, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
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

TEST(AccessGuardTest, HostOriginAndTokenCases) {
  struct Case {
    std::string bind;
    std::vector<std::string> allowed;
    std::string token, host, origin, auth, local, path;
    int status;  // 0: admitted
  } cases[] = {
      // Loopback bind: its names, with or without a port, in any case.
      {"127.0.0.1", {}, "", "127.0.0.1:8402", "", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {}, "", "127.0.0.1", "", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {}, "", "LocalHost:8402", "", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {}, "", "[::1]:8402", "", "", "127.0.0.1", "/", 0},
      {"::1", {}, "", "[::1]", "", "", "::1", "/status", 0},
      // A rebound name, a look-alike, none at all, malformed ones.
      {"127.0.0.1", {}, "", "evil.example", "", "", "127.0.0.1", "/status", 421},
      {"127.0.0.1", {}, "", "evil.example:8402", "", "", "127.0.0.1", "/", 421},
      {"127.0.0.1", {}, "", "localhost.evil.example", "", "", "127.0.0.1", "/status", 421},
      {"127.0.0.1", {}, "", "", "", "", "127.0.0.1", "/status", 421},
      {"127.0.0.1", {}, "", "127.0.0.1:80:80", "", "", "127.0.0.1", "/status", 421},
      {"127.0.0.1", {}, "", "127.0.0.1:x", "", "", "127.0.0.1", "/status", 421},
      {"127.0.0.1", {}, "", "::1", "", "", "127.0.0.1", "/status", 421},
      // api.allowed_hosts.
      {"127.0.0.1", {"node.lan"}, "", "Node.LAN:8402", "", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {"node.lan"}, "", "other.lan", "", "", "127.0.0.1", "/status", 421},
      // Origin: only the page's own, as the Host names it (an SSH tunnel
      // on another port included).
      {"127.0.0.1", {}, "", "127.0.0.1:8402", "http://127.0.0.1:8402", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {}, "", "localhost:9000", "http://localhost:9000", "", "127.0.0.1", "/status", 0},
      {"127.0.0.1", {}, "", "127.0.0.1:8402", "http://evil.example", "", "127.0.0.1", "/status", 403},
      {"127.0.0.1", {}, "", "127.0.0.1:8402", "http://localhost:8402", "", "127.0.0.1", "/status", 403},
      {"127.0.0.1", {}, "", "127.0.0.1:8402", "null", "", "127.0.0.1", "/", 403},
      // Beyond loopback: the address the client connected to, and the token
      // on everything but the page.
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "Bearer tok", "192.0.2.7", "/status", 0},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "bearer tok", "192.0.2.7", "/status", 0},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "", "192.0.2.7", "/status", 401},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "Bearer tok2", "192.0.2.7", "/status", 401},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "Bearer to", "192.0.2.7", "/status", 401},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "Basic tok", "192.0.2.7", "/health", 401},
      {"0.0.0.0", {}, "tok", "192.0.2.7:8402", "", "", "192.0.2.7", "/", 0},
      {"0.0.0.0", {}, "tok", "evil.example", "", "Bearer tok", "192.0.2.7", "/status", 421},
      {"0.0.0.0", {}, "tok", "localhost", "", "Bearer tok", "127.0.0.1", "/status", 0},
      {"0.0.0.0", {}, "tok", "localhost", "", "Bearer tok", "192.0.2.7", "/status", 421},
      {"0.0.0.0", {}, "tok", "127.0.0.1", "", "Bearer tok", "::ffff:127.0.0.1", "/status", 0},
      {"192.0.2.7", {}, "tok", "192.0.2.7", "", "Bearer tok", "192.0.2.7", "/status", 0},
      {"192.0.2.7", {}, "tok", "localhost", "", "Bearer tok", "192.0.2.7", "/status", 421},
  };
  for (const auto& c : cases) {
    AccessGuard g(c.bind, c.allowed, c.token);
    auto r = g.Check(RequestHead{c.host, c.origin, c.auth, c.local, c.path});
    std::string what = c.bind + " Host=" + c.host + " Origin=" + c.origin + " Auth=" + c.auth + " " + c.path;
    EXPECT_EQ(r ? r->status : 0, c.status) << what;
    if (r) {
      EXPECT_EQ(r->body.rfind("{\"error\":\"", 0), 0u) << what;
    }
    if (r && r->status == 401) {
      EXPECT_EQ(Header(*r, "WWW-Authenticate"), "Bearer");
    }
  }
  for (auto [bind, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                         {"127.1.2.3", true},
                                                                         {"::1", true},
                                                                         {"localhost", true},
                                                                         {"0.0.0.0", false},
                                                                         {"", false},
                                                                         {"::", false},
                                                                         {"192.168.1.2", false},
                                                                         {"node.lan", false}}) {
    EXPECT_EQ(AccessGuard::IsLoopbackBind(bind), loopback) << bind;
  }
}

// A page whose name was rebound to 127.0.0.1 gets nothing from any route,
// the page included, and never makes the node ask the header service;
// every answer carries the security headers, the page its policy.
TEST_F(ApiTest, RebindingAndCrossOriginRequestsAreRefusedOverTcp) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}};
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  boost::asio::io_context io;
  auto s = Connect(io, *port);
  auto has = [](const std::string& reply, const std::string& line) { return reply.find(line) != std::string::npos; };
  for (const char* target : {"/", "/health", "/status", "/nothing", "/api/headers/verify?root=aa&height=12"}) {
    std::string r = Exchange(s, fmt::format("GET {} HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", target, *port));
    EXPECT_EQ(r.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << target << "\n" << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n{\"error\":\"host not allowed\"}\n")) << r;
    EXPECT_TRUE(has(r, "X-Content-Type-Options: nosniff\r\n")) << r;
    r = Exchange(s, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n\r\n", target,
                                *port));
    EXPECT_EQ(r.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << target << "\n" << r;
  }
  EXPECT_EQ(info_.last_height, -1) << "a refused request reached the header service";

  for (const char* target : {"/health", "/nothing", "/api/blocks/latest"}) {
    std::string r = Exchange(s, fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", target, *port));
    EXPECT_TRUE(has(r, "X-Content-Type-Options: nosniff\r\n")) << r;
    EXPECT_TRUE(has(r, "Referrer-Policy: no-referrer\r\n")) << r;
    EXPECT_FALSE(has(r, "Content-Security-Policy")) << r;
  }
  std::string page = Exchange(s, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                             "Origin: http://127.0.0.1:{}\r\n\r\n",
                                             *port, *port));
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 300);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("Content-Security-Policy: ([^\r]*)\r\n"))) << page.substr(0, 500);
  std::string csp = m[1];
  EXPECT_TRUE(std::regex_search(csp, std::regex("(^|; )script-src 'sha256-[A-Za-z0-9+/]{43}='(;|$)"))) << csp;
  EXPECT_TRUE(std::regex_search(csp, std::regex("(^|; )style-src 'sha256-[A-Za-z0-9+/]{43}='(;|$)"))) << csp;
  for (const char* d : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'", "img-src 'self' data:"})
    EXPECT_TRUE(has(csp, d)) << d << " in " << csp;
  EXPECT_FALSE(has(csp, "unsafe")) << csp;
  EXPECT_TRUE(has(page, "X-Frame-Options: DENY\r\n"));
  EXPECT_TRUE(has(page, "X-Content-Type-Options: nosniff\r\n"));
  // The policy's hashes are those of the page as served.
  EXPECT_EQ(csp, DashboardPolicy());
}

// A header service that accepts and never answers: verify requests fill
// their few slots and the rest are turned away at once, each waits only
// until its deadline, and the database routes answer meanwhile.
TEST_F(ApiTest, SilentHeaderServiceHoldsOnlyTheVerifySlots) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  ServerLimits limits;
  limits.verify_deadline = 1500ms;
  srv_->SetLimits(limits);
  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}};
  std::atomic<int> waiting{0};
  info_.wait_verify = [&](std::stop_token cancel) {
    ++waiting;
    for (int i = 0; i < 3000 && !cancel.stop_requested(); i++) std::this_thread::sleep_for(10ms);
  };
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  std::vector<std::future<std::pair<std::string, Clock::duration>>> replies;
  for (int i = 0; i < 8; i++) {
    replies.push_back(std::async(std::launch::async, [port = *port, t0] {
      boost::asio::io_context io;
      auto c = Connect(io, port);
      std::string r = Exchange(c, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return std::make_pair(r, Clock::now() - t0);
    }));
  }
  for (int i = 0; i < 500 && waiting < 4; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), 4);
  boost::asio::io_context io;
  auto s = Connect(io, *port);
  Clock::duration slowest{};
  for (int i = 0; i < 5; i++) {
    auto a = Clock::now();
    std::string r = Exchange(s, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    slowest = std::max(slowest, Clock::now() - a);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  }
  EXPECT_LT(slowest, 100ms);
  int refused = 0, expired = 0;
  for (auto& f : replies) {
    auto [r, at] = f.get();
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r;
    if (r.ends_with("{\"error\":\"too many header checks in progress\"}\n")) {
      refused++;
      EXPECT_LT(at, 1000ms);
    } else if (r.ends_with("{\"error\":\"header service did not answer within 1.5s\"}\n")) {
      expired++;
      EXPECT_GE(at, 1400ms);
      EXPECT_LT(at, 5s);
    }
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(expired, 4);
  std::cout << "slowest /status while the verify slots were held: "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
}

// A whole list goes out as chunks of one chunked answer, byte for byte the
// body a page-less request has always had, and the connection stays in step
// for the next request.
TEST_F(ApiTest, WholeListsStreamInChunks) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  std::string values;
  for (int i = 0; i < 450; i++) values += fmt::format("{}('tok{:03}', {})", i ? "," : "", i, 1000 + i / 7);
  Exec("INSERT INTO tokens (token_id, discovered_at) VALUES " + values);
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  boost::asio::io_context io;
  auto s = Connect(io, *port);
  for (const char* path : {"/api/tokens", "/api/peers", "/api/portfolio"}) {
    boost::asio::write(s, boost::asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)));
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    while (data.find("\r\n0\r\n\r\n") == std::string::npos) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << path << ": " << data.substr(0, 300);
      data.append(buf, n);
    }
    size_t head_end = data.find("\r\n\r\n");
    std::string head = data.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
    std::string body;
    int chunks = 0;
    for (size_t at = head_end + 4;;) {
      size_t eol = data.find("\r\n", at);
      size_t len = std::stoul(data.substr(at, eol - at), nullptr, 16);
      if (len == 0) break;
      body += data.substr(eol + 2, len);
      at = eol + 2 + len + 2;
      chunks++;
    }
    EXPECT_EQ(body, Get(path).body) << path;
    if (std::string(path) == "/api/tokens") {
      EXPECT_GE(chunks, 3);
    }
  }
  std::string after = Exchange(s, "GET /api/blocks/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(after.substr(after.size() - 20), "{\"own\":0,\"total\":0}\n") << after;
  // HEAD: the header alone.
  std::string head = Exchange(s, "HEAD /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::string next = Exchange(s, "GET /api/blocks/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  // HTTP/1.0 has no chunks: the body as it is, ended by the close.
  auto old = Connect(io, *port);
  boost::asio::write(old, boost::asio::buffer(std::string("GET /api/tokens HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string whole;
  char buf[4096];
  boost::system::error_code ec;
  for (size_t n; (n = old.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) whole.append(buf, n);
  size_t head_end = whole.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << whole.substr(0, 300);
  EXPECT_EQ(whole.find("chunked"), std::string::npos) << whole.substr(0, head_end);
  EXPECT_EQ(whole.substr(head_end + 4), Get("/api/tokens").body);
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
    ASSERT_TRUE(info_.last_cancel.stop_possible());
    // Bounded, so a broken Stop fails the test instead of hanging it.
    EXPECT_TRUE(WaitFor(info_.last_cancel, 20s)) << "never cancelled";
  };
  boost::asio::io_context io;
  auto busy = Connect(io, *port);
  auto reply = std::async(std::launch::async, [&] {
    return Exchange(busy, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  srv_->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms) << "the request got no grace";
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(info_.last_cancel.stop_requested());
  EXPECT_EQ(Log().back(), "[api] HTTP server stopped");
  reply.get();  // the connection was cut; whatever arrived is not checked
}

TEST_F(ApiTest, StopWithoutStartStillLogs) {
  // The second call must do nothing: the log holds one line after both.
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
  // Goes up in steps of two, so each candidate has a neighbour of its own for the fallback. Only
  // the lower port is bound here, and the upper one is left for the server.
  for (int p = 20000; p < 21000 && !hold; p += 2) {
    boost::system::error_code ec;
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(tcp::v4());
    a->bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)}, ec);
    if (ec) continue;
    // The port stays taken for as long as hold lives, which is to the end of the test.
    a->listen();
    base = p;
    hold = std::move(a);
  }
  ASSERT_NE(base, 0);
  Server fallback("127.0.0.1", base, info_, db_);
  auto port = fallback.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // The fallback is the next port up and is tried only after the first one failed.
  EXPECT_EQ(*port, base + 1);
  auto log = Log();
  // The warning is logged before the listening line, so the order of these two entries is part of
  // the check.
  EXPECT_EQ(log[0], fmt::format("[api] WARNING: Using fallback port {} (primary {} was in use)", base + 1, base));
  EXPECT_EQ(log[1], fmt::format("[api] HTTP API listening on 127.0.0.1:{}", base + 1));

  // Both taken now: the error names both addresses and the second failure.
  Server third("127.0.0.1", base, info_, db_);
  // hold has the first port and the running fallback server the second, so this server finds
  // neither free. That is why fallback is stopped only after this check.
  auto failed = third.Start();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            fmt::format("listen on 127.0.0.1:{} and fallback 127.0.0.1:{}: listen tcp 127.0.0.1:{}: bind: "
                        "address already in use",
                        base, base + 1, base + 1));
  fallback.Stop();
}


// ---- hostile clients (private namespace) ----

using Clock = std::chrono::steady_clock;

// Raw client sockets, lighter than Asio's for thousands of connections.
int Dial(int port) {
  // Returns a connected descriptor that the caller must close, or -1. With SOCK_CLOEXEC a program
  // started by the test does not inherit the socket and keep the connection open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error; without it SIGPIPE would end the whole test
    // program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, limit passes, or (when stop_at_answer) one
// whole answer with Content-Length arrived. Returns what came and whether
// the peer closed.
std::pair<std::string, bool> ReadFor(int fd, std::chrono::milliseconds limit, bool stop_at_answer) {
  std::string data;
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (stop_at_answer) {
      size_t end = data.find("\r\n\r\n");
      std::smatch m;
      // Without a blank line end is npos and this copies all of data; the check that follows then
      // rejects it before end is used for arithmetic.
      std::string head = data.substr(0, end);
      if (end != std::string::npos &&
          std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
          data.size() >= end + 4 + std::stoul(m[1]))
        return {data, false};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {data, false};
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // wait again.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close and a reset both count as closed by the peer.
    if (n <= 0) return {data, true};
    data.append(buf, static_cast<size_t>(n));
  }
}

// One GET /health on a new connection; its time, or a failure.
std::optional<Clock::duration> TimedHealth(int port) {
  auto t0 = Clock::now();
  int fd = Dial(port);
  if (fd < 0) return std::nullopt;
  bool ok = SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto [reply, closed] = ReadFor(fd, 5s, true);
  ::close(fd);
  if (!ok || reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return std::nullopt;
  return Clock::now() - t0;
}

// Room for n client sockets plus the server's side of each.
bool RaiseFileLimit(size_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // Two descriptors per connection, since client and server share this process, and 1024 for
  // everything else: for 4100 connections that is 9224.
  rlim_t want = static_cast<rlim_t>(2 * n + 1024);
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) rl.rlim_max = want;  // root may raise the ceiling
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Linux keeps one directory per live thread here, so the number of entries is the number of
// threads.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) n++;
  return n;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer adds memory of its own to each allocation, so the check of memory per
// connection is left out under it.
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif

TEST_F(ApiTest, MalformedAndOversizedRequestsGetTheirStatusAndTheAbsoluteFormIsServed) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string big_body(20000, 'b');
  std::string many_fields;
  for (int i = 0; i < 300; i++) many_fields += fmt::format("X-F{}: {}\r\n", i, std::string(30, 'v'));
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"URL longer than the header room", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long\r\n"},
      {"URL over half the header room",
       "GET /health?q=" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long\r\n"},
      {"one huge field", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"many fields", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"declared body over the limit",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n" + big_body,
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"chunked body over the limit",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + big_body +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(*port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);  // may fail part-way once the server has answered
    auto [reply, closed] = ReadFor(fd, 5s, false);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed) << "connection left open after the refusal";
  }
  // A body within the limit is read and ignored; the absolute form is
  // answered like the origin form, on the same kept-alive connection.
  int fd = Dial(*port);
  ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(ReadFor(fd, 5s, true).first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(SendAll(fd, "GET http://127.0.0.1/api/blocks/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string abs = ReadFor(fd, 5s, true).first;
  EXPECT_EQ(abs.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << abs;
  EXPECT_NE(abs.find("{\"own\":0,\"total\":0}"), std::string::npos) << abs;
  ::close(fd);
}

TEST_F(ApiTest, ReadDeadlinesCloseSilentSlowAndIdleConnections) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  ServerLimits l;
  l.header_timeout = 400ms;
  l.body_timeout = 400ms;
  l.idle_timeout = 1200ms;
  srv_->SetLimits(l);
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Each client measures how long the server keeps it; the slow ones keep
  // sending a byte every 50 ms, which must not extend their deadline.
  auto held = [&](std::string first, bool trickle, std::string exchange_first) {
    return std::async(std::launch::async, [=, p = *port]() -> long {
      int fd = Dial(p);
      if (fd < 0) return -1;
      if (!exchange_first.empty()) {
        SendAll(fd, exchange_first);
        ReadFor(fd, 5s, true);
      }
      auto t0 = Clock::now();
      SendAll(fd, first);
      bool closed = false;
      while (!closed && Clock::now() - t0 < 8s) {
        closed = ReadFor(fd, 50ms, false).second;
        if (trickle && !closed) SendAll(fd, "a");
      }
      ::close(fd);
      return closed
                 ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count())
                 : -1;
    });
  };
  const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto silent = held("", false, "");
  auto half_header = held("GET /health HTTP/1.1\r\nHo", false, "");
  auto slow_header = held("GET /health HTTP/1.1\r\nX-Slow: ", true, "");
  auto slow_body = held("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8000\r\n\r\n", true, "");
  auto idle = held("", false, get);
  struct Want {
    const char* name;
    std::future<long>& f;
    long min_ms, max_ms;
  } wants[] = {
      // Upper bounds leave room for a loaded machine; without deadlines
      // these connections stayed open for minutes.
      {"silent", silent, 300, 5000},
      {"half header", half_header, 300, 5000},
      {"header a byte at a time", slow_header, 300, 5000},
      // The header deadline, then the body's.
      {"body a byte at a time", slow_body, 300, 5000},
      {"idle after one answer", idle, 1000, 6000},
  };
  for (auto& w : wants) {
    long ms = w.f.get();
    EXPECT_GE(ms, w.min_ms) << w.name;
    EXPECT_TRUE(ms >= 0 && ms <= w.max_ms) << w.name << ": " << ms << " ms (-1: never closed)";
  }
  // The count moves just after the close the clients saw.
  for (int i = 0; i < 200 && srv_->Counters().timed_out < 5u; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(srv_->Counters().timed_out, 5u);
}

TEST_F(ApiTest, ThousandsOfIdleAndHalfSentConnectionsDoNotStarveTheAPI) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  constexpr size_t kAttackers = 4000;
  ASSERT_TRUE(RaiseFileLimit(kAttackers + 100)) << "cannot raise the open-file limit";
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // The server's threads exist from Start on; the attack must add none.
  const size_t threads_before = ThreadCount();
  const long rss_before = RssKiB();
  std::vector<int> attackers;
  attackers.reserve(kAttackers);
  for (size_t i = 0; i < kAttackers; i++) {
    int fd = Dial(*port);
    ASSERT_GE(fd, 0) << "connect " << i << ": " << std::strerror(errno);
    // Half never send a byte; half stop in the middle of the header.
    if (i % 2) SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
    attackers.push_back(fd);
  }
  auto t0 = Clock::now();
  while (srv_->Counters().open_connections < kAttackers && Clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
  ASSERT_GE(srv_->Counters().open_connections, kAttackers);

  std::vector<Clock::duration> times;
  for (int i = 0; i < 200; i++) {
    auto t = TimedHealth(*port);
    ASSERT_TRUE(t) << "health request " << i << " failed";
    times.push_back(*t);
  }
  std::sort(times.begin(), times.end());
  auto p99 = std::chrono::duration_cast<std::chrono::microseconds>(times[times.size() * 99 / 100]);
  // Generous for a loaded CI machine; the benchmark reports the real figure.
  EXPECT_LT(p99, 200ms) << "p99 " << p99.count() << " us";
  // A route on the handler pool answers too.
  int fd = Dial(*port);
  SendAll(fd, "GET /api/blocks/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(ReadFor(fd, 5s, true).first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(fd);

  EXPECT_EQ(ThreadCount(), threads_before) << "threads grew with connections";
  if (!kUnderAsan) {
    long per_conn = (RssKiB() - rss_before) * 1024 / static_cast<long>(kAttackers);
    EXPECT_LT(per_conn, 16 * 1024) << "bytes of RSS per idle connection";
  }
  for (int a : attackers) ::close(a);
  t0 = Clock::now();
  while (srv_->Counters().open_connections > 0 && Clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->Counters().open_connections, 0u);
}

TEST_F(ApiTest, ConnectionCapShedsTheIdlestAndNeverARequestInProgress) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  ServerLimits l;
  l.max_connections = 40;
  srv_->SetLimits(l);
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_EQ(srv_->Limits().max_connections, 40u);

  // The oldest connection holds a request in progress.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  info_.block_verify = [&, release_f] {
    entered.set_value();
    release_f.wait();
  };
  info_.headers = ValueMap{{"enabled", true}, {"is_syncing", false}};
  int busy = Dial(*port);
  ASSERT_TRUE(SendAll(busy, "GET /api/headers/verify?root=aa&height=12 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // 100 kept-alive clients, each served once, oldest first.
  std::vector<int> clients;
  for (int i = 0; i < 100; i++) {
    int fd = Dial(*port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(ReadFor(fd, 5s, true).first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "client " << i;
    clients.push_back(fd);
  }
  EXPECT_LE(srv_->Counters().open_connections, 40u);
  EXPECT_GE(srv_->Counters().shed, 61u);
  // The oldest were closed, the newest still answer on their connection.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(ReadFor(clients[i], 2s, false).second) << "old client " << i << " kept";
  for (int i = 90; i < 100; i++) {
    ASSERT_TRUE(SendAll(clients[i], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(ReadFor(clients[i], 5s, true).first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "new client " << i;
  }
  release.set_value();
  std::string reply = ReadFor(busy, 5s, true).first;
  EXPECT_NE(reply.find("\"valid\":true"), std::string::npos) << reply;
  ::close(busy);
  for (int fd : clients) ::close(fd);
}

// The /metrics text through the Prometheus client library's parser:
// (name, labels) -> value.
std::map<std::pair<std::string, std::map<std::string, std::string>>, double> ParseMetrics(const std::string& text,
                                                                                          std::string* error) {
  std::map<std::pair<std::string, std::map<std::string, std::string>>, double> out;
  // The process ID in the name keeps test programs that run at the same time from overwriting each
  // other's file.
  fs::path in = fs::temp_directory_path() / fmt::format("tallyrig-metrics-{}.txt", ::getpid());
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the parser starts.
  std::ofstream(in) << text;
  // Debian's python3, which python3-prometheus-client installs into (a
  // python3 earlier on PATH, such as a pyenv one, may lack it).
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Errors are merged into the output, so when the parser fails its message is what ends up in
  // *error.
  std::string cmd = fmt::format("{} {} < {} 2>&1", python, TALLYRIG_PARSE_METRICS, in.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string lines;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) lines.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  fs::remove(in);
  if (rc != 0) {
    *error = lines;
    return out;
  }
  std::istringstream ls(lines);
  std::string line;
  while (std::getline(ls, line)) {
    // The parser prints one JSON object per line with name, labels and value. A null value is
    // stored as -1, so the sample is still found in the map.
    auto j = nlohmann::json::parse(line);
    out[{j["name"].get<std::string>(), j["labels"].get<std::map<std::string, std::string>>()}] =
        j["value"].is_null() ? -1 : j["value"].get<double>();
  }
  return out;
}

TEST(HistoryRingTest, KeepsTheNewestSamplesOldestFirstInFixedRoom) {
  struct Case {
    size_t capacity;
    int added;
    std::vector<int64_t> want;  // time_ms of what is kept
  } cases[] = {
      {4, 0, {}}, {4, 3, {1, 2, 3}}, {4, 4, {1, 2, 3, 4}}, {4, 10, {7, 8, 9, 10}}, {1, 5, {5}},
  };
  for (const auto& c : cases) {
    HistoryRing ring(c.capacity);
    for (int i = 1; i <= c.added; i++) {
      HistorySample sample;
      sample.time_ms = i;
      ring.Add(sample);
    }
    std::vector<int64_t> got;
    for (const auto& s : ring.Samples()) got.push_back(s.time_ms);
    EXPECT_EQ(got, c.want) << c.capacity << " " << c.added;
  }
  // A day and a half of minutes in the default ring: the last day stays.
  HistoryRing day;
  for (int i = 0; i < 2160; i++) {
    HistorySample sample;
    sample.time_ms = i * 60000LL;
    day.Add(sample);
  }
  auto kept = day.Samples();
  ASSERT_EQ(kept.size(), 1440u);
  EXPECT_EQ(kept.front().time_ms, 720 * 60000LL);
  EXPECT_EQ(kept.back().time_ms, 2159 * 60000LL);
}

TEST_F(ApiTest, HistoryRouteListsTheSamplesWithNullsForAbsentServices) {
  EXPECT_EQ(Get("/api/history").body, "{\"capacity\":0,\"interval_ms\":0,\"samples\":[]}\n");
  info_.history.interval = 60000ms;
  info_.history.capacity = 1440;
  info_.history.samples = {
      HistorySample{.time_ms = 1000,
                    .hash_rate = 2.5,
                    .peers = 3,
                    .blocks_mined = 7,
                    .blocks_received = 2,
                    .mempool = 4,
                    .header_height = 900000},
      HistorySample{.time_ms = 61000,
                    .hash_rate = std::nullopt,
                    .peers = 1,
                    .blocks_mined = std::nullopt,
                    .blocks_received = 5,
                    .mempool = std::nullopt,
                    .header_height = std::nullopt},
  };
  Response r = Get("/api/history");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"capacity\":1440,\"interval_ms\":60000,\"samples\":["
            "{\"blocks_mined\":7,\"blocks_received\":2,\"hash_rate\":2.5,\"header_height\":900000,\"mempool\":4,"
            "\"peers\":3,\"time_ms\":1000},"
            "{\"blocks_mined\":null,\"blocks_received\":5,\"hash_rate\":null,\"header_height\":null,"
            "\"mempool\":null,\"peers\":1,\"time_ms\":61000}]}\n");
}

// The description served at /openapi.json names exactly the routes the
// router has, so a route added without one fails here.
TEST_F(ApiTest, TheDescriptionNamesEveryRouteAndNoOther) {
  Response r = Get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, APIDescription());
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc.at("openapi").get<std::string>().substr(0, 4), "3.1.");
  std::set<std::string> routed, described;
  for (const auto& [method, pattern] : srv_->Routes()) {
    std::string path = pattern == "/{$}" ? "/" : pattern;
    std::string lower = method;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    routed.insert(lower + " " + path);
  }
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      described.insert(method + " " + path);
      EXPECT_TRUE(op.contains("responses") && op["responses"].contains("200")) << method << " " << path;
    }
  }
  EXPECT_EQ(routed, described);
  EXPECT_GE(routed.size(), 20u);
}

TEST_F(ApiTest, MetricsAreValidPrometheusTextWithTheNodesFigures) {
  if (!InNetns()) GTEST_SKIP() << "needs a private network namespace";
  SeedBlocks(5);  // 2 own, 3 from peers
  // Two own blocks' claims, one pending since 100 s ago, one confirmed.
  const int64_t now = UnixSeconds(SystemClock().Now());
  ASSERT_TRUE(db_.UpdateBlockMintTxid(fmt::format("{:064x}", 2), std::string(64, '2')).ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid(fmt::format("{:064x}", 4), std::string(64, '4')).ok());
  Exec(fmt::format("UPDATE poi_blocks SET created_at = {} WHERE is_own = 1", now - 100));
  ASSERT_EQ(*db_.TrackNewMintClaims(now, 60, 10), 2);
  Exec("UPDATE mint_claims SET status = 'confirmed' WHERE txid = '" + std::string(64, '4') + "'");
  info_.mining = ValueMap{{"hash_rate", 1234.5}, {"mempool_size", 7}, {"is_mining", true},
                          {"difficulty", 3},     {"blocks_mined", 2}, {"miner_address", "1x"}};
  info_.headers = ValueMap{{"enabled", true},          {"is_syncing", false}, {"total_headers", 10},
                           {"highest_height", 900000}, {"chain_tip", 900010}, {"last_synced_at", 1}};
  info_.metrics.hashes = 123456789;
  info_.metrics.connections = 4;
  info_.metrics.dht_routing_table_peers = 9;
  info_.metrics.header_sync_errors = 2;
  // A label value that needs every escape survives the round trip.
  info_.metrics.gossip = {{"$KVX/tokens/v1", 10, 6, 3}, {"odd \"topic\"\\\n", 1, 0, 1}};
  // With the log folded in, the file on disk is the size the node reports.
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const double db_file = static_cast<double>(fs::file_size(dir_ / "tallyrig.db"));
  auto port = srv_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  int fd = Dial(*port);
  for (const char* target : {"/health", "/health", "/health", "/nothing", "/api/blocks/abc"}) {
    SendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
    ReadFor(fd, 5s, true);
  }
  ::close(fd);
  fd = Dial(*port);
  SendAll(fd, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n");
  ReadFor(fd, 5s, false);
  ::close(fd);
  using L = std::map<std::string, std::string>;
  std::string text, error;
  std::map<std::pair<std::string, L>, double> m;
  // A connection the client has closed counts as open until the server
  // sees the close: ask until only the asking one is left (or give up and
  // let the check below fail).
  for (int tries = 0; tries < 100; tries++) {
    if (tries > 0) std::this_thread::sleep_for(20ms);
    fd = Dial(*port);
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = ReadFor(fd, 5s, true).first;
    ::close(fd);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    text = reply.substr(reply.find("\r\n\r\n") + 4);
    m = ParseMetrics(text, &error);
    ASSERT_TRUE(error.empty()) << error << "\n" << text;
    auto open = m.find({"tallyrig_http_connections", L{}});
    if (open != m.end() && open->second == 1) break;
  }
  struct Want {
    std::string name;
    L labels;
    double value;
  } wants[] = {
      {"tallyrig_uptime_seconds", {}, 61.23456789},
      {"tallyrig_build_info",
       {{"version", std::string(BuildVersion())},
        {"commit", std::string(BuildCommit())},
        {"build_type", std::string(BuildType())}},
       1},
      {"tallyrig_mining_enabled", {}, 1},
      {"tallyrig_mining_active", {}, 1},
      {"tallyrig_hash_rate", {}, 1234.5},
      {"tallyrig_hashes_total", {}, 123456789},
      {"tallyrig_difficulty", {}, 3},
      {"tallyrig_mempool_items", {}, 7},
      {"tallyrig_blocks", {{"source", "own"}}, 2},
      {"tallyrig_blocks", {{"source", "peer"}}, 3},
      {"tallyrig_peers", {}, 3},
      {"tallyrig_p2p_connections", {}, 4},
      {"tallyrig_dht_routing_table_peers", {}, 9},
      {"tallyrig_gossip_messages_received_total", {{"topic", "$KVX/tokens/v1"}}, 10},
      {"tallyrig_gossip_messages_accepted_total", {{"topic", "$KVX/tokens/v1"}}, 6},
      {"tallyrig_gossip_messages_rejected_total", {{"topic", "$KVX/tokens/v1"}}, 3},
      {"tallyrig_gossip_messages_rejected_total", {{"topic", "odd \"topic\"\\\n"}}, 1},
      {"tallyrig_header_height", {}, 900000},
      {"tallyrig_header_chain_tip", {}, 900010},
      {"tallyrig_header_sync_errors_total", {}, 2},
      {"tallyrig_http_requests_total", {{"route", "/health"}, {"status", "200"}}, 3},
      {"tallyrig_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}, 1},
      {"tallyrig_http_requests_total", {{"route", "/api/blocks/{hash}"}, {"status", "404"}}, 1},
      {"tallyrig_http_requests_total", {{"route", "unmatched"}, {"status", "414"}}, 1},
      {"tallyrig_http_connections", {}, 1},
      {"tallyrig_claims", {{"status", "pending"}}, 1},
      {"tallyrig_claims", {{"status", "confirmed"}}, 1},
      {"tallyrig_claims", {{"status", "unproved"}}, 0},
      {"tallyrig_claims", {{"status", "mismatch"}}, 0},
      {"tallyrig_claims", {{"status", "rejected"}}, 0},
      {"tallyrig_claims", {{"status", "double_spent"}}, 0},
      {"tallyrig_database_bytes", {}, db_file},
  };
  for (const auto& w : wants) {
    auto it = m.find({w.name, w.labels});
    ASSERT_NE(it, m.end()) << w.name << "\n" << text;
    EXPECT_DOUBLE_EQ(it->second, w.value) << w.name;
  }
  EXPECT_GT((m[{"process_resident_memory_bytes", L{}}]), 1e6);
  const double age = m[{"tallyrig_claim_oldest_pending_age_seconds", L{}}];
  EXPECT_GE(age, 100);
  EXPECT_LT(age, 160);
  EXPECT_GE((m[{"tallyrig_http_connections_accepted_total", L{}}]), 3);

  // Without mining, header sync or a peer-to-peer host the figures of
  // those services are left out rather than shown as zeros.
  info_.mining = ValueMap{{"enabled", false}};
  info_.headers = ValueMap{{"enabled", false}};
  info_.metrics = NodeMetrics{};
  auto bare = ParseMetrics(Get("/metrics").body, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ((bare[{"tallyrig_mining_enabled", L{}}]), 0);
  for (const char* gone :
       {"tallyrig_hash_rate", "tallyrig_header_height", "tallyrig_p2p_connections", "tallyrig_dht_routing_table_peers"})
    EXPECT_EQ(bare.count({gone, L{}}), 0u) << gone;
}

}  // namespace
}  // namespace tallyrig::server
