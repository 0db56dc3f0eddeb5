#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcpserver/server.h"
#include "support/temp_dir_test.h"
#include "util/log.h"
#include "util/stop.h"

namespace tallyrig::mcpserver {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A daemon whose answers the tests set through public fields. The mutex covers only wif and
// address, which tool calls change. The hooks, mining and header_sync are read without it, so set
// them before sending a call that may read them.
class FakeInfo : public DaemonInfo {
 public:
  // Depends on wif alone, while WalletStatus depends on address alone. A test that sets just
  // address therefore gets a wallet that is displayed but cannot be exported.
  Result<std::string> ExportWIF() override {
    std::lock_guard lk(mu);
    if (wif.empty()) return Error("no wallet loaded");
    return wif;
  }
  Status GenerateNewWallet() override {
    std::lock_guard lk(mu);
    wif = "KgeneratedWIF";
    address = "1Generated";
    return Ok();
  }
  std::string GossipPeerID() const override { return "12D3KooWPeer"; }
  ValueMap HeaderSyncStatus() const override { return ValueMap{{"enabled", false}}; }
  // Accepts whatever begins with K, so "Kimported" passes and "notawif" fails. The wrapped error
  // lets a test see that the tool prints both layers, outer message first. A refused import leaves
  // the earlier wallet in place.
  Status ImportWallet(const std::string& w) override {
    if (w.rfind("K", 0) != 0) return Error::Wrap("invalid WIF", Error("decode WIF: checksum mismatch"));
    std::lock_guard lk(mu);
    wif = w;
    address = "1Imported";
    return Ok();
  }
  ValueMap MiningStatus() const override { return mining; }
  const std::string& NodeID() const override { return node_id; }
  int PeerCount() const override { return 2; }
  // 3725.6 seconds, that is 1h2m5.6s. The fraction makes rounding visible: the status text must
  // say 1h2m6s, where cutting it off would give 1h2m5s.
  Nanos Uptime() const override { return 3725600ms; }
  std::pair<bool, Status> ValidateMerkleRoot(const std::string& root, int64_t height,
                                             std::stop_token cancel) const override {
    // Counted before a hook can block, so a test that sees the number rise knows the call is
    // inside the daemon. Calls that then fail are counted too.
    verify_calls++;
    // The order matters: outside replaces the whole answer, while gate only delays it and lets the
    // normal checks follow. With header_sync on, root "ab" at height 7 is the one valid pair;
    // others give false with an Ok status, which is an invalid root and not a failure.
    if (outside) return outside(cancel);
    if (gate) gate();
    if (!header_sync) return {false, Error("header sync not enabled")};
    return {root == "ab" && height == 7, Ok()};
  }
  ValueMap WalletStatus() override {
    std::lock_guard lk(mu);
    // An empty map is how the daemon says that no wallet is loaded; the wallet tool turns it into
    // "No wallet loaded."
    if (address.empty()) return {};
    return ValueMap{{"address", address}, {"public_key", "02abcd"}};
  }

  std::mutex mu;
  std::string wif, address;
  std::string node_id = "0123456789abcdef0123456789abcdef";
  ValueMap mining{{"enabled", false}};
  bool header_sync = false;
  // Mutable because ValidateMerkleRoot is const, and atomic because Run makes calls on several
  // threads while the test thread polls the value.
  mutable std::atomic<int> verify_calls{0};
  // Called on the thread of the tool call, possibly by several at once, so what it captures must
  // stand concurrent use and outlive the calls.
  std::function<void()> gate;
  // Stands for a header service request: answers when it likes or when
  // stop is requested on cancel.
  std::function<std::pair<bool, Status>(std::stop_token)> outside;
};

class McpTest : public TempDirTest {
 protected:
  McpTest() : TempDirTest("mcp") {}
  void SetUp() override {
    TempDirTest::SetUp();
    SetLogSink([](std::string_view) {});
    ASSERT_TRUE(db_.Open((dir_ / "tallyrig.db").string()).ok());
  }
  void TearDown() override {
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
  json Call(const std::string& tool, json args = json::object()) {
    json req{{"jsonrpc", "2.0"},
             {"id", 7},
             {"method", "tools/call"},
             {"params", {{"name", tool}, {"arguments", args}}}};
    return json::parse(srv_.HandleLine(req.dump()));
  }
  // The text of a successful or failed tool answer, with its error flag.
  std::pair<std::string, bool> Text(const std::string& tool, json args = json::object()) {
    json r = Call(tool, std::move(args));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    if (!r.contains("result")) return {"", false};
    EXPECT_EQ(r["result"]["content"].size(), 1u);
    return {r["result"]["content"][0]["text"].get<std::string>(), r["result"]["isError"].get<bool>()};
  }

  db::Database db_;
  FakeInfo info_;
  // Declared last because its constructor takes info_ and db_, and members are built in
  // declaration order and destroyed in reverse.
  MCPServer srv_{"0.2.0", info_, db_};
};

TEST_F(McpTest, InitializeNegotiatesVersionAndListsTools) {
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    json r = json::parse(srv_.HandleLine(json{{"jsonrpc", "2.0"},
                                              {"id", "a"},
                                              {"method", "initialize"},
                                              {"params",
                                               {{"protocolVersion", c.asked},
                                                {"capabilities", json::object()},
                                                {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                                             .dump()));
    EXPECT_EQ(r["id"], "a");
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered);
    EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "tallyrig"}, {"version", "0.2.0"}}));
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(r["result"]["instructions"],
              "Tallyrig $KVX Proof-of-Indexing node. Provides tools to query mining status, wallet, peers, tokens, "
              "portfolio, and header sync state.");
  }
  EXPECT_EQ(srv_.HandleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  EXPECT_EQ(srv_.HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  json list = json::parse(srv_.HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"tallyrig_status", "tallyrig_mining", "tallyrig_wallet", "tallyrig_peers",
                                             "tallyrig_tokens", "tallyrig_portfolio", "tallyrig_headers",
                                             "tallyrig_verify_merkle", "tallyrig_wallet_import",
                                             "tallyrig_wallet_generate", "tallyrig_wallet_export", "tallyrig_claims"}));
  const json& verify = list["result"]["tools"][7];
  EXPECT_EQ(verify["description"], "Validate a merkle root against the synced header chain");
  EXPECT_EQ(verify["inputSchema"],
            json::parse(R"({"type":"object","additionalProperties":false,"required":["root","height"],
              "properties":{"root":{"type":"string","description":"merkle root hash to verify"},
                            "height":{"type":"integer","description":"block height to check against"}}})"));
  EXPECT_EQ(list["result"]["tools"][0]["inputSchema"],
            json::parse(R"({"type":"object","additionalProperties":false,"properties":{}})"));
  EXPECT_EQ(list["result"]["tools"][0]["description"],
            "Full node status \u2014 ID, uptime, peers, mining, wallet, headers");
}

// The input schema's properties are written in the record's field order.
TEST_F(McpTest, SchemaPropertiesKeepFieldOrder) {
  // Searched as raw text because nlohmann::json keeps object keys sorted: once parsed, "height"
  // would come before "root" whatever the server wrote.
  std::string raw = srv_.HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  size_t verify = raw.find("\"tallyrig_verify_merkle\"");
  // Both later searches start at this position, so a missing tool must stop the test here.
  // Starting there also skips properties of the same name in tools listed earlier.
  ASSERT_NE(verify, std::string::npos);
  size_t root = raw.find("\"root\":{", verify);
  size_t height = raw.find("\"height\":{", verify);
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(height, std::string::npos);
  EXPECT_LT(root, height) << raw.substr(verify, 400);
}

// Batches exist in protocol 2025-03-26 only: a client that negotiated it may
// send them and gets one array of the answers due, in order.
TEST_F(McpTest, BatchesFollowTheNegotiatedVersion) {
  auto init = [&](const std::string& version) {
    json r = json::parse(srv_.HandleLine(
        json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}}
            .dump()));
    ASSERT_EQ(r["result"]["protocolVersion"], version);
  };
  const std::string mixed =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"tallyrig_wallet"}},)"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}},7])";
  init("2025-03-26");
  json r = json::parse(srv_.HandleLine(mixed));
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 4u) << r;
  EXPECT_EQ(r[0], json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(r[1]["id"], "w");
  EXPECT_EQ(r[1]["result"]["content"][0]["text"], "# Wallet\n\nNo wallet loaded.\n");
  EXPECT_EQ(r[2]["id"], 2);
  EXPECT_EQ(r[2]["error"]["code"], -32600);  // initialize is never batched
  EXPECT_EQ(r[3]["error"]["code"], -32600);  // not a message
  EXPECT_EQ(srv_.HandleLine(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), "");
  EXPECT_EQ(json::parse(srv_.HandleLine("[]"))["error"]["code"], -32600);
  std::string big = "[";
  for (size_t i = 0; i <= MCPServer::kMaxBatch; i++)
    big += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(json::parse(srv_.HandleLine(big + "]"))["error"]["code"], -32600);
  for (const char* later : {"2025-06-18", "2025-11-25", "2024-11-05"}) {
    init(later);
    json single = json::parse(srv_.HandleLine(mixed));
    EXPECT_TRUE(single.is_object()) << later;
    EXPECT_EQ(single["error"]["code"], -32600) << later;
  }
}

TEST_F(McpTest, ProtocolErrors) {
  struct Case {
    std::string line;
    int code;
    json id;
  } cases[] = {
      {"{not json", -32700, nullptr},
      {"[1,2]", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", -32601, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})", -32602, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tallyrig_tokens","arguments":{}}})", -32602,
       6},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tallyrig_tokens","arguments":{"limit":"5"}}})",
       -32602, 6},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tallyrig_tokens","arguments":{"limit":1.5}}})",
       -32602, 6},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tallyrig_tokens","arguments":{"limit":1,"x":2}}})",
       -32602, 6},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tallyrig_mining","arguments":{"x":2}}})",
       -32602, 6},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"ab"}}})",
       -32602, 8},
  };
  for (const auto& c : cases) {
    json r = json::parse(srv_.HandleLine(c.line));
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
    EXPECT_EQ(r["id"], c.id) << c.line;
    EXPECT_EQ(r["jsonrpc"], "2.0");
  }
  // Validation stops before the handler runs.
  EXPECT_EQ(info_.verify_calls.load(), 0);
  // An integral float is an integer to JSON Schema.
  EXPECT_FALSE(Text("tallyrig_tokens", {{"limit", 2.0}}).second);
}

TEST_F(McpTest, StatusMiningWalletHeadersTexts) {
  Exec(
      "INSERT INTO peers (peer_id, host, port, status) VALUES ('p1','h',1,'active');"
      "INSERT INTO tokens (token_id, base_price_sats, current_supply) VALUES ('t1', 5, 1);"
      "INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('t1', 2, 100, 30);");
  info_.mining = ValueMap{{"enabled", true}, {"hash_rate", 1500000.0}, {"network", ValueMap{{"b", 2}, {"a", "x"}}}};
  info_.address = "1Addr";
  EXPECT_EQ(Text("tallyrig_status").first,
            "# Tallyrig Status\n\n"
            "**Node ID:** `0123456789abcdef0123456789abcdef`\n"
            "**Uptime:** 1h2m6s\n"
            "**Gossip Peer ID:** `12D3KooWPeer`\n\n"
            "## Network\n- Connected peers: 2\n- Known peers: 1\n- Known tokens: 1\n\n"
            "## Mining\n- enabled: true\n- hash_rate: 1.5e+06\n- network: map[a:x b:2]\n"
            "\n## Wallet\n- address: 1Addr\n- public_key: 02abcd\n"
            "\n## Headers\n- enabled: false\n"
            "\n## Portfolio\n- Total spent: 100 SAT\n- Total revenue: 30 SAT\n- PnL: -70 SAT\n");
  EXPECT_EQ(Text("tallyrig_mining").first,
            "# Mining Status\n\n- **enabled:** true\n- **hash_rate:** 1.5e+06\n- **network:** map[a:x b:2]\n");
  EXPECT_EQ(Text("tallyrig_headers").first, "# Header Sync\n\n- **enabled:** false\n");
  EXPECT_EQ(Text("tallyrig_wallet").first, "# Wallet\n\n- **address:** `1Addr`\n- **public_key:** `02abcd`\n");

  // Without the holdings table the summary section goes.
  Exec("DROP TABLE holdings");
  EXPECT_EQ(Text("tallyrig_status").first.find("## Portfolio"), std::string::npos);
  auto portfolio = Text("tallyrig_portfolio");
  EXPECT_TRUE(portfolio.second);
  EXPECT_EQ(portfolio.first.rfind("failed to get portfolio: ", 0), 0u) << portfolio.first;
}

TEST_F(McpTest, TablesAndLimits) {
  EXPECT_EQ(Text("tallyrig_peers").first, "# Peers (0)\n\nNo active peers.\n");
  EXPECT_EQ(Text("tallyrig_tokens", {{"limit", 0}}).first, "# Tokens (0)\n\nNo tokens discovered yet.\n");
  EXPECT_EQ(Text("tallyrig_portfolio").first,
            "# Portfolio\n\n## Summary\n- Total spent: **0 SAT**\n- Total revenue: **0 SAT**\n- PnL: **0 SAT**\n\n"
            "No holdings.\n");
  Exec(
      "INSERT INTO peers (peer_id, host, port, status, reputation_score, valid_messages, invalid_messages) VALUES "
      "('12D3KooWAbcdefghijklmnop','10.0.0.9',4020,'active',61,5,1),('short','h',1,'active',50,0,0);");
  for (int i = 1; i <= 5; i++) {
    Exec(
        fmt::format("INSERT INTO tokens (token_id, name, base_price_sats, current_supply, verification_status) "
                    "VALUES ('tok{}{}', {}, {}, {}, 'verified')",
                    i, std::string(20, 'x'), i == 3 ? "NULL" : fmt::format("'Name {}'", i), i * 10, i));
  }
  Exec(
      "INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats, total_serves) VALUES "
      "('tok1xxxxxxxxxxxxxxxxxxxx', 4, 400, 50, 9), ('tok3xxxxxxxxxxxxxxxxxxxx', 1, 10, 0, 0)");
  Exec("UPDATE tokens SET name = 'Twenty-five characters!!!' WHERE token_id LIKE 'tok1%'");

  std::string peers = Text("tallyrig_peers").first;
  EXPECT_NE(peers.find("# Peers (2)\n\n| Peer ID | Host | Port | Reputation | Valid | Invalid |\n"
                       "|---------|------|------|------------|-------|--------|\n"),
            std::string::npos)
      << peers;
  EXPECT_NE(peers.find("| `12D3KooWAbcdefgh...` | 10.0.0.9 | 4020 | 61 | 5 | 1 |\n"), std::string::npos) << peers;
  EXPECT_NE(peers.find("| `short` | h | 1 | 50 | 0 | 0 |\n"), std::string::npos) << peers;

  struct Case {
    int64_t limit;
    int shown;
  } cases[] = {{0, 5}, {2, 2}, {10, 5}, {-1, 5}, {5, 5}};
  for (const auto& c : cases) {
    std::string t = Text("tallyrig_tokens", {{"limit", c.limit}}).first;
    EXPECT_EQ(t.rfind(fmt::format("# Tokens ({})\n\n| Token ID | Name | Price (SAT) | Supply | Status |\n"
                                  "|----------|------|-------------|--------|--------|\n",
                                  c.shown),
                      0),
              0u)
        << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4 + c.shown) << t;
  }
  std::string all = Text("tallyrig_tokens", {{"limit", 0}}).first;
  EXPECT_NE(all.find("| `tok3xxxxxxxxxxxx...` | - | 30 | 3 | verified |\n"), std::string::npos) << all;

  std::string pf = Text("tallyrig_portfolio").first;
  EXPECT_NE(pf.find("## Summary\n- Total spent: **410 SAT**\n- Total revenue: **50 SAT**\n- PnL: **-360 SAT**\n\n"
                    "## Holdings\n\n| Token | Balance | Spent | Revenue | Serves |\n"
                    "|-------|---------|-------|---------|--------|\n"),
            std::string::npos)
      << pf;
  EXPECT_NE(pf.find("| Twenty-five characte... | 4 | 400 SAT | 50 SAT | 9 |\n"), std::string::npos) << pf;
  // A holding without a name shows its token ID, cut to 20.
  EXPECT_NE(pf.find("| tok3xxxxxxxxxxxxxxxx... | 1 | 10 SAT | 0 SAT | 0 |\n"), std::string::npos) << pf;
}

// The list tools take a page of the list's one order; without one they
// give it whole. Out-of-range pages are refused as tool errors.
TEST_F(McpTest, ListToolsPage) {
  for (int i = 0; i < 12; i++) {
    Exec(fmt::format("INSERT INTO tokens (token_id, name, discovered_at) VALUES ('tok{:02}', 'N{}', {})", i, i,
                     100 + i / 3));
    Exec(fmt::format(
        "INSERT INTO peers (peer_id, host, status, reputation_score) VALUES ('peer{:02}', 'h', 'active', {})", i,
        i % 2));
    Exec(fmt::format("INSERT INTO holdings (token_id, balance, total_revenue_sats) VALUES ('tok{:02}', 1, {})", i,
                     i % 3));
  }
  // Rows of a table in order: the first column of each.
  auto firsts = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("\n| "); at != std::string::npos; at = text.find("\n| ", at + 1)) {
      std::string cell = text.substr(at + 3, text.find(" |", at + 3) - at - 3);
      if (cell != "Peer ID" && cell != "Token ID" && cell != "Token") out.push_back(cell);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Newest first, equal seconds in insertion order.
  V tokens = firsts(Text("tallyrig_tokens", {{"limit", 0}}).first);
  ASSERT_EQ(tokens.size(), 12u);
  EXPECT_EQ((V{tokens[0], tokens[1], tokens[2], tokens[3]}), (V{"`tok09`", "`tok10`", "`tok11`", "`tok06`"}));
  EXPECT_EQ(firsts(Text("tallyrig_tokens", {{"limit", 4}, {"offset", 2}}).first),
            (V(tokens.begin() + 2, tokens.begin() + 6)));
  EXPECT_EQ(firsts(Text("tallyrig_tokens", {{"limit", 0}, {"offset", 10}}).first),
            (V(tokens.begin() + 10, tokens.end())));
  EXPECT_EQ(Text("tallyrig_tokens", {{"limit", 3}, {"offset", 12}}).first,
            "# Tokens (0)\n\nNo tokens discovered yet.\n");

  V peers = firsts(Text("tallyrig_peers").first);
  ASSERT_EQ(peers.size(), 12u);
  EXPECT_EQ(peers[0], "`peer01`");
  EXPECT_EQ(peers[6], "`peer00`");
  std::string page = Text("tallyrig_peers", {{"limit", 2}, {"offset", 5}}).first;
  EXPECT_EQ(page.rfind("# Peers (2)\n", 0), 0u) << page;
  EXPECT_EQ(firsts(page), (V{peers[5], peers[6]}));

  V holdings = firsts(Text("tallyrig_portfolio").first);
  ASSERT_EQ(holdings.size(), 12u);
  EXPECT_EQ(firsts(Text("tallyrig_portfolio", {{"offset", 11}}).first), (V{holdings[11]}));
  EXPECT_EQ(firsts(Text("tallyrig_portfolio", {{"limit", 1000}}).first), holdings);

  struct Bad {
    std::string tool;
    json args;
    std::string text;
  } bad[] = {
      {"tallyrig_peers", {{"limit", 0}}, "limit must be from 1 to 1000"},
      {"tallyrig_peers", {{"limit", 1001}}, "limit must be from 1 to 1000"},
      {"tallyrig_portfolio", {{"offset", -1}}, "offset must not be negative"},
      {"tallyrig_tokens", {{"limit", 1}, {"offset", -3}}, "offset must not be negative"},
  };
  for (const auto& b : bad) {
    auto [text, is_error] = Text(b.tool, b.args);
    EXPECT_TRUE(is_error) << b.tool << " " << b.args.dump();
    EXPECT_EQ(text, b.text) << b.tool << " " << b.args.dump();
  }
}

// The claims tool reads only the node's own records: counts for every
// status in a fixed order, then the claims newest first, paged.
TEST_F(McpTest, ClaimsToolCountsEveryStatusAndListsClaimsNewestFirst) {
  EXPECT_EQ(Text("tallyrig_claims").first,
            "# Mint Claims (0)\n\nNo mint claims tracked (only the native broadcaster's transactions are followed).\n");
  for (int i = 1; i <= 3; i++) {
    Exec(
        fmt::format("INSERT INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, "
                    "nonce, is_own, mint_txid, created_at) VALUES ('{0:064x}', {0}, 'p', 'r', '1M', 1, 3, 1, 1, "
                    "'{1}', {2})",
                    i, std::string(64, static_cast<char>('a' + i)), 100 * i));
  }
  ASSERT_EQ(*db_.TrackNewMintClaims(1000, 60, 10), 3);
  // A transaction ID as ARC gave it could hold anything: it stays in its cell.
  Exec("UPDATE mint_claims SET txid = 'x`|y', status = 'confirmed', bsv_block_height = 900001 WHERE created_at = 300");
  Exec("UPDATE mint_claims SET status = 'mismatch', attempts = 4 WHERE created_at = 200");
  const std::string all = Text("tallyrig_claims").first;
  EXPECT_EQ(all,
            "# Mint Claims (3)\n\n## By status\n- pending: 1\n- confirmed: 1\n- unproved: 0\n- mismatch: 1\n"
            "- rejected: 0\n- double_spent: 0\n\n"
            "| Txid | Status | BSV height | Block | Checks |\n"
            "|------|--------|------------|-------|--------|\n"
            "| `x'\\|y` | confirmed | 900001 | `0000000000000000...` | 0 |\n"
            "| `cccccccccccccccc...` | mismatch | - | `0000000000000000...` | 4 |\n"
            "| `bbbbbbbbbbbbbbbb...` | pending | - | `0000000000000000...` | 0 |\n");
  std::string page = Text("tallyrig_claims", {{"limit", 1}, {"offset", 1}}).first;
  EXPECT_NE(page.find("| `cccccccccccccccc...` | mismatch |"), std::string::npos) << page;
  EXPECT_EQ(page.find("pending |"), std::string::npos) << page;
  EXPECT_EQ(Text("tallyrig_claims", {{"limit", 0}}), std::make_pair(std::string("limit must be from 1 to 1000"), true));

  json list = json::parse(srv_.HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
  const json& tool = list["result"]["tools"].back();
  ASSERT_EQ(tool["name"], "tallyrig_claims");
  EXPECT_EQ(
      tool["annotations"],
      (json{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}));
}

// Names, hosts and IDs come from the network: none of them may end a cell,
// a code span or the table.
TEST_F(McpTest, TableCellsFromTheNetworkCannotBreakTheTable) {
  Exec(
      "INSERT INTO peers (peer_id, host, port, status, reputation_score, valid_messages, invalid_messages) VALUES "
      "('p`|q', 'h|x\ny', 1, 'active', 50, 0, 0)");
  Exec(
      "INSERT INTO tokens (token_id, name, base_price_sats, current_supply, verification_status) VALUES "
      "('t|1', 'A|B' || char(10) || '| x | y |', 1, 2, 'ok|no')");
  Exec(
      "INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats, total_serves) VALUES "
      "('t|1', 1, 0, 0, 0)");
  struct Case {
    std::string tool;
    std::string row;
  } cases[] = {
      {"tallyrig_peers", "| `p'\\|q` | h\\|x y | 1 | 50 | 0 | 0 |\n"},
      {"tallyrig_tokens", "| `t\\|1` | A\\|B \\| x \\| y \\| | 1 | 2 | ok\\|no |\n"},
      {"tallyrig_portfolio", "| A\\|B \\| x \\| y \\| | 1 | 0 SAT | 0 SAT | 0 |\n"},
  };
  for (const auto& c : cases) {
    std::string t = Text(c.tool, c.tool == "tallyrig_tokens" ? json{{"limit", 0}} : json::object()).first;
    EXPECT_NE(t.find(c.row), std::string::npos) << t;
    // Every table line is a row of the table: nothing split it.
    size_t table = t.find("\n|");
    ASSERT_NE(table, std::string::npos) << t;
    for (size_t at = table + 1; at < t.size();) {
      EXPECT_EQ(t[at], '|') << t;
      size_t next = t.find('\n', at);
      if (next == std::string::npos) break;
      at = next + 1;
    }
  }
}

// A peer's text is cut to 200 bytes, never inside a character, and says
// so; a text of exactly 200 bytes stays whole.
TEST_F(McpTest, LongTextsFromPeersAreCut) {
  std::string cut = std::string(199, 'a') + "\xc3\xa9" + std::string(300, 'b');
  Exec("INSERT INTO tokens (token_id, name, base_price_sats, current_supply) VALUES ('t1', '" + cut +
       "', 1, 2), "
       "('t2', '" +
       std::string(200, 'c') + "', 1, 2)");
  Exec(
      "INSERT INTO peers (peer_id, host, port, status, reputation_score, valid_messages, invalid_messages) VALUES "
      "('p1', '" +
      std::string(500, 'h') + "', 1, 'active', 50, 0, 0)");
  std::string tokens = Text("tallyrig_tokens", json{{"limit", 0}}).first;
  EXPECT_NE(tokens.find("| " + std::string(199, 'a') + "\u2026[cut] |"), std::string::npos) << tokens;
  EXPECT_EQ(tokens.find("bbbbbbbbbb"), std::string::npos);
  EXPECT_NE(tokens.find("| " + std::string(200, 'c') + " |"), std::string::npos);
  std::string peers = Text("tallyrig_peers").first;
  EXPECT_NE(peers.find("| " + std::string(200, 'h') + "\u2026[cut] |"), std::string::npos) << peers;
}

TEST_F(McpTest, VerifyAndWalletTools) {
  struct Case {
    std::string tool;
    json args;
    bool header_sync;
    std::string text;
    bool is_error;
  } cases[] = {
      {"tallyrig_verify_merkle", {{"root", ""}, {"height", 1}}, true, "root is required", true},
      {"tallyrig_verify_merkle",
       {{"root", "ab"}, {"height", 7}},
       false,
       "verification failed: header sync not enabled",
       true},
      {"tallyrig_verify_merkle",
       {{"root", "ab"}, {"height", 7}},
       true,
       "# Merkle Verification\n\n- **Root:** `ab`\n- **Height:** 7\n- **Result:** VALID",
       false},
      {"tallyrig_verify_merkle",
       {{"root", "cd"}, {"height", 7}},
       true,
       "# Merkle Verification\n\n- **Root:** `cd`\n- **Height:** 7\n- **Result:** INVALID",
       false},
      {"tallyrig_wallet", json::object(), false, "# Wallet\n\nNo wallet loaded.\n", false},
      {"tallyrig_wallet_export", json::object(), false, "export failed: no wallet loaded", true},
      {"tallyrig_wallet_import", {{"wif", ""}}, false, "wif is required", true},
      {"tallyrig_wallet_import",
       {{"wif", "notawif"}},
       false,
       "import failed: invalid WIF: decode WIF: checksum mismatch",
       true},
      {"tallyrig_wallet_import",
       {{"wif", "Kimported"}},
       false,
       "Wallet imported successfully.\n\n- **Address:** `1Imported`",
       false},
      {"tallyrig_wallet_export", json::object(), false,
       "# Wallet Export\n\n**WIF:** `Kimported`\n\n> Keep this secret. Anyone with this key controls the wallet.",
       false},
      {"tallyrig_wallet_generate", json::object(), false, "New wallet generated.\n\n- **Address:** `1Generated`",
       false},
      {"tallyrig_wallet", json::object(), false,
       "# Wallet\n\n- **address:** `1Generated`\n- **public_key:** `02abcd`\n", false},
  };
  for (const auto& c : cases) {
    info_.header_sync = c.header_sync;
    auto [text, is_error] = Text(c.tool, c.args);
    EXPECT_EQ(text, c.text) << c.tool << " " << c.args.dump();
    EXPECT_EQ(is_error, c.is_error) << c.tool;
  }
  // The empty root never reached the daemon.
  EXPECT_EQ(info_.verify_calls.load(), 3);
}

// Run over pipes: concurrent tool calls, ordered answers for the rest, end
// of input and cancellation.
class Pipes {
 public:
  // The server reads in_[0] and writes out_[1]; the test holds the opposite ends. This object owns
  // all four descriptors and only lends them through in() and out(), so it must outlive Run.
  Pipes() {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
  }
  ~Pipes() {
    // A descriptor of -1 was closed by CloseInput already. Closing it again could hit an unrelated
    // file that has since been given the same number.
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Sends the bytes without a newline, for a last line that is ended by the end of input alone.
  void SendRaw(const std::string& s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    ::close(in_[1]);
    // Marks the end as closed for the destructor. The server sees end of input once this write
    // end, the only one, is gone.
    in_[1] = -1;
  }
  // Next line of output.
  std::string Read() {
    // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the
    // next call. It blocks until a line arrives, also after Run has returned, because this object
    // still holds the write end; call it only when an answer is due.
    std::string line;
    char c;
    while (::read(out_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  int in() const { return in_[0]; }
  int out() const { return out_[1]; }

 private:
  int in_[2], out_[2];
};

TEST_F(McpTest, RunServesCallsConcurrentlyAndEndsOnEof) {
  Pipes p;
  std::stop_source cancel;
  auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
  // Whichever verify call reaches the service first blocks until the other
  // one has answered.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> n{0};
  info_.header_sync = true;
  info_.gate = [&, released] {
    if (n++ == 0) released.wait();
  };
  p.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"ab","height":7}}})");
  p.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"cd","height":7}}})");
  json first = json::parse(p.Read());
  ASSERT_TRUE(first["id"] == 1 || first["id"] == 2) << first;
  release.set_value();
  json second = json::parse(p.Read());
  EXPECT_EQ(second["id"], 3 - first["id"].get<int>());
  EXPECT_NE(second["result"]["content"][0]["text"].get<std::string>().find("VALID"), std::string::npos);
  // A last line without its newline still counts at the end of input.
  p.SendRaw(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  p.CloseInput();
  EXPECT_EQ(json::parse(p.Read())["id"], 3);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
}

TEST_F(McpTest, ToolCallsWaitingOnTheOutsideEndAfterTheGraceOrAtCancel) {
  // A verify call waits on a header service that never answers. The end of
  // input gives it the grace period, a cancel none; either way Run returns
  // and the call is answered as failed.
  info_.outside = [](std::stop_token cancel) -> std::pair<bool, Status> {
    // A token that can never be stopped fails at once and does not sit out the wait. Both failures
    // give a different text from the cancelled case, so the comparison at the end tells them
    // apart.
    if (!cancel.stop_possible() || !WaitFor(cancel, 20s)) return {false, Error("not cancelled")};
    return {false, Error("remote validate: error sending request: context canceled", ErrorKind::kCanceled)};
  };
  srv_.SetShutdownGrace(400ms);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"ab","height":7}}})";
  for (bool by_cancel : {false, true}) {
    Pipes p;
    std::stop_source cancel;
    auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
    p.Send(call);
    // Waits until the call is inside the daemon, for about two seconds at the least. Ending the
    // input earlier would measure a server that has not yet started the call.
    for (int i = 0; i < 2000 && info_.verify_calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    auto t0 = std::chrono::steady_clock::now();
    if (by_cancel) {
      cancel.request_stop();
    } else {
      p.CloseInput();
    }
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << (by_cancel ? "cancel" : "end of input");
    auto took = std::chrono::steady_clock::now() - t0;
    if (by_cancel) {
      // Below the grace of 400 ms on purpose: a cancel that waited for the grace period would fail
      // this bound.
      EXPECT_LT(took, 300ms);
    } else {
      EXPECT_GE(took, 400ms) << "no grace for the call in progress";
      EXPECT_LT(took, 3s);
    }
    // Read after Run has returned: the answer was written before that and waits in the pipe.
    json answer = json::parse(p.Read());
    EXPECT_EQ(answer["id"], 1);
    EXPECT_TRUE(answer["result"]["isError"].get<bool>());
    EXPECT_EQ(answer["result"]["content"][0]["text"],
              "verification failed: remote validate: error sending request: context canceled");
    // Without the reset the second round would find the count of the first and skip its wait for
    // the call.
    info_.verify_calls = 0;
  }
}

// A cancelled call ends what it waits on at once and is not answered.
TEST_F(McpTest, CancelledCallEndsWithoutAnAnswer) {
  std::atomic<bool> ended_by_cancel{false};
  info_.outside = [&](std::stop_token cancel) -> std::pair<bool, Status> {
    if (!cancel.stop_possible() || !WaitFor(cancel, 20s)) return {false, Error("not cancelled")};
    ended_by_cancel = true;
    return {false, Error("context canceled", ErrorKind::kCanceled)};
  };
  Pipes p;
  std::stop_source cancel;
  auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
  p.Send(
      R"({"jsonrpc":"2.0","id":"v","method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"ab","height":7}}})");
  for (int i = 0; i < 2000 && info_.verify_calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // An unknown ID and a malformed cancellation change nothing.
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"other"}})");
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended_by_cancel.load());
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"v","reason":"user"}})");
  for (int i = 0; i < 2000 && !ended_by_cancel.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended_by_cancel.load());
  std::this_thread::sleep_for(50ms);  // the answer, were it sent, would come first
  p.Send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(json::parse(p.Read())["id"], 9);
  p.CloseInput();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
}

// Calls that fill every slot do not stop the reader: a further call is told
// the server is busy, ping is answered, and a cancel still ends everything
// within a second.
TEST_F(McpTest, FullSlotsAnswerBusyAndShutdownStaysQuick) {
  info_.outside = [](std::stop_token cancel) -> std::pair<bool, Status> {
    if (!cancel.stop_possible() || !WaitFor(cancel, 60s)) return {false, Error("not cancelled")};
    return {false, Error("context canceled", ErrorKind::kCanceled)};
  };
  Pipes p;
  std::stop_source cancel;
  auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
  for (int i = 0; i < MCPServer::kMaxInFlight; i++) {
    p.Send(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"tallyrig_verify_merkle","arguments":{{"root":"ab","height":7}}}}}})",
        i));
  }
  for (int i = 0; i < 5000 && info_.verify_calls.load() < MCPServer::kMaxInFlight; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(info_.verify_calls.load(), MCPServer::kMaxInFlight);
  p.Send(R"({"jsonrpc":"2.0","id":"late","method":"tools/call","params":{"name":"tallyrig_wallet"}})");
  json busy = json::parse(p.Read());
  EXPECT_EQ(busy["id"], "late");
  EXPECT_EQ(busy["error"]["code"], -32000);
  p.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(json::parse(p.Read())["id"], "p");
  auto t0 = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  int answered = 0;
  for (int i = 0; i < MCPServer::kMaxInFlight; i++) answered += json::parse(p.Read())["result"]["isError"].get<bool>();
  EXPECT_EQ(answered, MCPServer::kMaxInFlight);
}

// A client that keeps every slot taken, sending its next call as soon as an
// answer arrives, is never told the server is busy: a call counts until it
// is answered, not until its thread has ended.
TEST_F(McpTest, AnAnsweredCallFreesItsSlotAtOnce) {
  Pipes p;
  std::stop_source cancel;
  auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
  auto call = [&](int i) {
    p.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"tallyrig_wallet"}}}})",
                       i));
  };
  for (int i = 0; i < MCPServer::kMaxInFlight; i++) call(i);
  constexpr int kCalls = 400;
  int busy = 0;
  for (int i = 0; i < kCalls; i++) {
    json answer = json::parse(p.Read());
    busy += answer.contains("error");
    if (i + MCPServer::kMaxInFlight < kCalls) call(i + MCPServer::kMaxInFlight);
  }
  EXPECT_EQ(busy, 0);
  p.CloseInput();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
}

TEST_F(McpTest, RunEndsOnCancel) {
  Pipes p;
  std::stop_source cancel;
  auto run = std::async(std::launch::async, [&] { return srv_.Run(cancel.get_token(), p.in(), p.out()); });
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The answered ping shows that Run is already serving, so the stop meets a running loop and not
  // one still starting. The input stays open, which leaves the cancel as the only reason to end.
  EXPECT_EQ(json::parse(p.Read())["id"], 1);
  cancel.request_stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  // A future can be read once, so the status is kept for both checks. A cancel ends Run with an
  // error, whereas the end of input gives Ok.
  Status st = run.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context canceled");
}

}  // namespace
}  // namespace tallyrig::mcpserver
