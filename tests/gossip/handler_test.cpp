#include "gossip/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/statement.h"
#include "gossip/receive_log.h"
#include "test_support.h"
#include "util/log_limit.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;
using testing::TempDatabase;

// One recorded call of the work submitter, held by value so that a test can inspect it after
// HandleMessage has returned.
struct Work {
  std::string id, type;
  ValueMap data;
};

class HandlerTest : public ::testing::Test {
 protected:
  // Clearing in the constructor body runs after every member is built, so anything logged during
  // set-up cannot disturb the exact comparisons of logs.Lines().
  HandlerTest() : store(tdb.db), handler("self-node", store) { logs.Clear(); }

  // Opt-in: a test that skips this call runs the handler with no submitter installed. The lock
  // covers only the push; tests read work without it, which holds because those using this
  // recorder dispatch on their own thread.
  void EnableWork() {
    handler.SetWorkSubmitter([this](const std::string& id, const std::string& type, const ValueMap& data) {
      std::lock_guard<std::mutex> l(mu);
      work.push_back({id, type, data});
    });
  }

  // Each call draws a fresh random ID, so two messages with equal payloads still differ in ID.
  // Type and payload are passed through unchecked.
  static GossipMessage Msg(std::string type, std::string payload, std::string sender = "sender-node-0123456789") {
    GossipMessage m;
    m.ID = RandomID();
    m.Type = std::move(type);
    m.Version = "0.1.0";
    m.SenderID = std::move(sender);
    m.Timestamp = 1;
    m.Payload = std::move(payload);
    return m;
  }

  // (name, pricing_model, base_price_sats, current_supply, discovered_via, gossip_peer_id), or empty.
  std::vector<std::string> TokenRow(const std::string& id) {
    std::vector<std::string> row;
    Status st = tdb.db.WithConnection([&](sqlite3* db) -> Status {
      db::Statement s(db,
                      "SELECT coalesce(name,'<NULL>'), pricing_model, base_price_sats, current_supply, discovered_via, "
                      "gossip_peer_id FROM tokens WHERE token_id = ?");
      s.Bind(1, id);
      auto r = s.Step();
      if (r.ok() && *r)
        for (int i = 0; i < 6; i++) row.push_back(s.Text(i));
      return Ok();
    });
    EXPECT_TRUE(st.ok());
    return row;
  }

  int64_t Count(const char* table) {
    int64_t n = -1;
    (void)tdb.db.WithConnection([&](sqlite3* db) -> Status {
      db::Statement s(db, std::string("SELECT count(*) FROM ") + table);
      if (s.Step().ok()) n = s.Int(0);
      return Ok();
    });
    return n;
  }

  // Declaration order matters: store is built from tdb.db and handler from store, and destruction
  // runs in reverse, so the handler goes before the database it writes to.
  LogCapture logs;
  TempDatabase tdb;
  DatabaseRecordStore store;
  Handler handler;
  std::mutex mu;
  std::vector<Work> work;
};

TEST_F(HandlerTest, AnnounceTokenStoresAndSubmitsWork) {
  EnableWork();
  handler.HandleMessage(Msg("ANNOUNCE_TOKEN",
                            R"({"token_id":"tokA","current_supply":12,"current_price_sats":99,"base_price_sats":5,)"
                            R"("pricing_model":"linear","issuer_handle":"@x","verified":true})"));
  // The columns are read as text, so numbers compare as strings. The price column holds
  // base_price_sats (5), not current_price_sats (99), and the absent name is stored as NULL rather
  // than as an empty string.
  EXPECT_EQ(TokenRow("tokA"),
            (std::vector<std::string>{"<NULL>", "linear", "5", "12", "gossip", "sender-node-0123456789"}));
  EXPECT_EQ(logs.Count("[gossip] Token discovered: tokA (supply: 12)"), 1u);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].id, "token:tokA");
  EXPECT_EQ(work[0].type, "validation");
  EXPECT_EQ(ToJson(Value(work[0].data)), R"({"from":"sender-node-0123456789","supply":12,"token_id":"tokA"})");

  // Known again: row unchanged, logged and submitted again with the same ID.
  handler.HandleMessage(Msg("ANNOUNCE_TOKEN", R"({"token_id":"tokA","name":"New","current_supply":40})", "other"));
  EXPECT_EQ(TokenRow("tokA")[0], "<NULL>");
  EXPECT_EQ(TokenRow("tokA")[3], "12");
  EXPECT_EQ(logs.Count("[gossip] Token discovered: tokA (supply: 40)"), 1u);
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[1].id, "token:tokA");

  // Absent pricing fields are written as empty and 0, not the column defaults.
  handler.HandleMessage(Msg("ANNOUNCE_TOKEN", R"({"token_id":"tokB","name":"Bee"})"));
  auto b = TokenRow("tokB");
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0], "Bee");
  EXPECT_EQ(b[1], "");
  EXPECT_EQ(b[2], "0");
}

// The per-item lines under a flood from one peer: its share of lines, then
// one summary; another peer's line still appears, and at honest rates every
// line does.
TEST_F(HandlerTest, ItemLinesAreLimitedPerPeerUnderAFlood) {
  FakeClock clock;
  LogLimiter::Settings ls;
  ls.interval = std::chrono::seconds(10);
  ls.perSource = 20;
  ls.total = 100;
  ls.tag = "[gossip]";
  LogLimiter receive(ls, clock), items(ls, clock);
  auto from = [&](const std::string& peer, int n, int first) {
    for (int i = first; i < first + n; i++) {
      ReceiveScope scope(receive, peer, &items);
      handler.HandleMessage(Msg("ANNOUNCE_TOKEN",
                                R"({"token_id":"tok)" + std::to_string(i) + R"(","current_supply":1})"));
    }
  };
  from("honest", 5, 0);
  EXPECT_EQ(logs.CountPrefix("[gossip] Token discovered: "), 5u);
  from("flooder", 500, 100);
  from("honest", 1, 5);
  EXPECT_EQ(logs.CountPrefix("[gossip] Token discovered: "), 5u + 20u + 1u);
  EXPECT_EQ(Count("tokens"), 506);  // limited lines, never limited storage
  clock.Advance(std::chrono::seconds(10));
  from("honest", 1, 6);
  EXPECT_EQ(logs.Count("[gossip] Suppressed 480 log lines from 1 sources in the last 10s (most from flooder: 480)"),
            1u);
}

TEST_F(HandlerTest, BadPayloadsStoreNothing) {
  EnableWork();
  handler.HandleMessage(Msg("ANNOUNCE_TOKEN", R"({"token_id":"t","current_supply":"5"})"));
  handler.HandleMessage(Msg("TRANSFER_EVENT", R"([])"));
  handler.HandleMessage(Msg("BLOCK_ANNOUNCE", R"({"bits":"3"})"));
  handler.HandleMessage(Msg("HELLO", R"({"tokens_count":1.5})"));
  handler.HandleMessage(Msg("TICKET_STAMP", R"({"timestamp":1})"));
  handler.HandleMessage(Msg("CHAT_MESSAGE", R"({"timestamp":"now"})"));
  // Six bad messages give four lines: the TICKET_STAMP and CHAT_MESSAGE payloads are dropped
  // without logging.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[gossip] Bad ANNOUNCE_TOKEN payload: cannot unmarshal string into field "
                "AnnounceTokenPayload.current_supply of type int64",
                "[gossip] Bad TRANSFER_EVENT payload: cannot unmarshal array into TransferEventPayload",
                "[gossip] Bad BLOCK_ANNOUNCE payload: cannot unmarshal string into field BlockAnnouncePayload.bits of "
                "type int64",
                "[gossip] Bad HELLO payload: cannot unmarshal number 1.5 into field HelloPayload.tokens_count of type "
                "int64",
            }));
  EXPECT_EQ(Count("tokens"), 0);
  EXPECT_TRUE(work.empty());
}

TEST_F(HandlerTest, TransferEvents) {
  EnableWork();
  // Unknown token: refused by the foreign key, no work.
  handler.HandleMessage(Msg("TRANSFER_EVENT", R"({"token_id":"tokT","to_address":"1To","amount":3,"txid":"tx1"})"));
  EXPECT_EQ(logs.CountPrefix("[gossip] Failed to store transfer: "), 1u);
  EXPECT_EQ(Count("transfers"), 0);
  EXPECT_TRUE(work.empty());

  handler.HandleMessage(Msg("ANNOUNCE_TOKEN", R"({"token_id":"tokT"})"));
  work.clear();
  handler.HandleMessage(Msg("TRANSFER_EVENT", R"({"token_id":"tokT","to_address":"1To","amount":3,"txid":"tx1"})"));
  handler.HandleMessage(Msg(
      "TRANSFER_EVENT", R"({"token_id":"tokT","from_address":"1F","to_address":"1To","amount":4,"block_height":77})"));
  EXPECT_EQ(logs.Count("[gossip] Transfer: 3 of tokT \u2192 1To"), 1u);
  EXPECT_EQ(logs.Count("[gossip] Transfer: 4 of tokT \u2192 1To"), 1u);
  EXPECT_EQ(Count("transfers"), 2);
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0].id, "transfer:tx1");
  EXPECT_EQ(work[1].id, "transfer:tokT");
  EXPECT_EQ(ToJson(Value(work[1].data)), R"({"amount":4,"to":"1To","token_id":"tokT"})");

  std::string stored;
  (void)tdb.db.WithConnection([&](sqlite3* db) -> Status {
    db::Statement s(db,
                    "SELECT coalesce(from_address,'-') || '|' || coalesce(txid,'NULL') || '|' || "
                    "coalesce(block_height,'NULL') || '|' || received_from_peer FROM transfers WHERE amount = 4");
    if (s.Step().ok()) stored = s.Text(0);
    return Ok();
  });
  EXPECT_EQ(stored, "1F|NULL|NULL|sender-node-0123456789");
}

TEST_F(HandlerTest, LoggedOnlyTypes) {
  handler.HandleMessage(Msg("PING", "this is not read", "pinger"));
  handler.HandleMessage(Msg(
      "HELLO", R"({"node_id":"n1","version":"0.1.0","capabilities":["x"],"tokens_count":4,"listening_port":4020})"));
  handler.HandleMessage(Msg("TICKET_STAMP", R"({"token_id":"tk","address":"1Addr","indexer_pubkey":"abc"})"));
  handler.HandleMessage(Msg("TICKET_STAMP",
                            R"({"token_id":"tk","address":"1Addr","indexer_pubkey":"0123456789abcdef0123"})"));
  handler.HandleMessage(Msg("CHAT_MESSAGE", R"({"channel":"general","content":"hi","sender_address":"1abcd"})"));
  handler.HandleMessage(Msg("CHAT_MESSAGE",
                            R"({"channel":"c","content":"yo","sender_address":"1abcdefghijk","sender_handle":""})"));
  handler.HandleMessage(
      Msg("CHAT_MESSAGE", R"({"channel":"c","content":"hey","sender_address":"1abcdefghijk","sender_handle":"@al"})"));
  handler.HandleMessage(Msg("HELLO_ACK", "{}", "acker"));
  handler.HandleMessage(Msg("PONG", "{}", "ponger"));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[gossip] PING from pinger",
                              "[gossip] HELLO from n1 (v0.1.0, 4 tokens, port 4020)",
                              "[gossip] Stamp: 1Addr on tk by abc",
                              "[gossip] Stamp: 1Addr on tk by 0123456789abcdef",
                              "[gossip] Chat [general] 1abcd: hi",
                              "[gossip] Chat [c] 1abcdefg: yo",
                              "[gossip] Chat [c] @al: hey",
                              "[gossip] Unhandled message type: HELLO_ACK from acker",
                              "[gossip] Unhandled message type: PONG from ponger",
                          }));
}

TEST_F(HandlerTest, BlockAnnounceGoesToObserverWhenInstalled) {
  const std::string payload =
      R"({"hash":"000abcdef0123456789","height":5,"bits":3,"item_count":2,"target":"000fff","nonce":9})";
  const std::string sender = "a-very-long-sender-node-id-0123456789";
  handler.HandleMessage(Msg("BLOCK_ANNOUNCE", payload, sender));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[gossip] Block from a-very-long-send: 000abcdef0123456 (height 5, difficulty 3, 2 items)"}));

  std::vector<std::pair<std::string, BlockAnnouncePayload>> seen;
  handler.SetBlockObserver([&](const std::string& s, const BlockAnnouncePayload& p) { seen.emplace_back(s, p); });
  handler.HandleMessage(Msg("BLOCK_ANNOUNCE", payload, sender));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, sender);
  EXPECT_EQ(seen[0].second.Hash, "000abcdef0123456789");
  EXPECT_EQ(seen[0].second.TargetHex, "000fff");
  EXPECT_EQ(seen[0].second.Nonce, 9);
}

TEST_F(HandlerTest, HooksInstalledWhileDispatching) {
  // Storing the token first means the reader threads all take the path for a known token, which
  // still submits work.
  handler.HandleMessage(Msg("ANNOUNCE_TOKEN", R"({"token_id":"hot"})"));
  logs.Clear();
  std::atomic<int> submitted{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; i++) {
    readers.emplace_back([&] {
      // Each thread sends the same message, ID included, over and over; the count reached below
      // relies on repeats being submitted again.
      auto m = Msg("ANNOUNCE_TOKEN", R"({"token_id":"hot"})");
      while (go) handler.HandleMessage(m);
    });
  }
  for (int i = 0; i < 50; i++) {
    handler.SetWorkSubmitter([&](const std::string& id, const std::string&, const ValueMap& data) {
      // Counts a call only if the three entries (from, supply, token_id) arrived together with the
      // right ID.
      if (id == "token:hot" && data.size() == 3) submitted++;
    });
    handler.SetWorkSubmitter(nullptr);
  }
  handler.SetWorkSubmitter([&](const std::string&, const std::string&, const ValueMap&) { submitted++; });
  int before = submitted;
  // Each of the six readers can have at most one call to an earlier hook still in flight, so ten
  // more submissions prove that the last hook is being used. The deadline turns a lost hook into a
  // failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (submitted < before + 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  go = false;
  // The threads use locals by reference, so they must be joined before the test returns.
  for (auto& t : readers) t.join();
  EXPECT_GE(submitted.load(), before + 10);
}

}  // namespace
}  // namespace tallyrig::gossip
