// Envelopes from peers through the node's receive pipeline as the router
// drives it: the router's check, then the reader's handling (the seen set's
// timestamp and TTL arithmetic, validation against a clock the input moves),
// the message handler, and for block announcements the daemon's real block
// observer: peer-block acceptance against a difficulty adjuster and an
// in-memory database. Everything is new for every input (the database is
// opened once and emptied), so an input replays exactly.
//
// Input: steps of [ctl][from][length: 2 bytes, little endian][envelope].
//   ctl bits 0-2: how far the clock moves first (see kAdvance)
//   ctl bit 3: the envelope's timestamp is set to the clock minus `from`
//     seconds (then re-encoded), so validation turns on the TTL
//   ctl bit 4: a block announcement gets a real hash: its time is made
//     plausible and its nonce ground until the claimed difficulty (at most
//     2) is met
//   ctl bit 5: the previous step's envelope is sent again instead
//   ctl bit 6: the router's check runs first and decides delivery
//   from: which of four peers the copy comes from (low bits)
// Checks: a copy handled right after its original (same clock) never
// reaches the handler again; the adjuster never counts more blocks than
// distinct hashes the observer was given; the seen set never holds more
// entries than envelopes were received.
#include <cstdlib>
#include <set>
#include <string_view>

#include "chain/block.h"
#include "chain/difficulty.h"
#include "chain/pow.h"
#include "db/db.h"
#include "gossip/block_exchange.h"
#include "gossip/handler.h"
#include "gossip/node.h"
#include "gossip/protocol.h"
#include "gossip/topics.h"
#include "util/json_writer.h"
#include "util/log.h"

using namespace tallyrig;
using namespace tallyrig::gossip;

namespace {

constexpr std::chrono::seconds kAdvance[8] = {
    std::chrono::seconds(0),   std::chrono::seconds(1),     std::chrono::seconds(61),    std::chrono::seconds(121),
    std::chrono::seconds(301), std::chrono::seconds(86401), std::chrono::seconds(-3600), std::chrono::seconds(3000)};

// Grinds the nonce until the hash meets the claimed difficulty; false when
// it did not within the budget.
bool solve(BlockAnnouncePayload& p) {
  chain::BlockHeader h;
  h.Version = p.Version;
  h.PrevHash = p.PrevHash;
  h.MerkleRoot = p.MerkleRoot;
  h.Timestamp = p.Timestamp;
  h.Bits = p.Bits;
  h.MinerAddress = p.MinerAddress;
  for (int i = 0; i < 4096; i++) {
    h.Nonce = p.Nonce + i;
    std::string hash = chain::CalculateBlockHash(h);
    if (chain::CheckDifficulty(hash, p.Bits)) {
      p.Nonce = h.Nonce;
      p.Hash = hash;
      return true;
    }
  }
  return false;
}

// Opening the database (schema and all) costs more than most inputs; one is
// kept and every table emptied instead.
db::Database& freshDatabase() {
  static db::Database* db = [] {
    auto* d = new db::Database;
    if (!d->Open(":memory:").ok()) std::abort();
    return d;
  }();
  auto st = db->WithConnection([](sqlite3* c) -> Status {
    std::vector<std::string> tables;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &q, nullptr) != SQLITE_OK)
      return Error("list tables");
    while (sqlite3_step(q) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    for (const auto& t : tables)
      if (sqlite3_exec(c, ("DELETE FROM \"" + t + "\"").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return Error("empty " + t);
    return Ok();
  });
  if (!st.ok()) std::abort();
  return *db;
}

int64_t totalBlocks(const chain::DifficultyAdjuster& adj) {
  auto s = adj.Stats();
  auto it = s.find("total_network_blocks");
  if (it == s.end()) std::abort();
  auto n = it->second.AsInt();
  if (!n) std::abort();
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  db::Database& db = freshDatabase();
  // Difficulty 2, retargeting every four blocks: a few accepted blocks move
  // the floor.
  auto adj = std::make_shared<chain::DifficultyAdjuster>(2, 4, std::chrono::seconds(10));
  DatabaseRecordStore store(db);
  Handler handler("fuzz-node", store);
  std::set<std::string> observed;
  handler.SetWorkSubmitter([](const std::string&, const std::string&, const ValueMap&) {});
  handler.SetBlockObserver([&](const std::string& sender, const BlockAnnouncePayload& p) {
    observed.insert(p.Hash);
    AcceptPeerBlock(*adj, db, sender, p, clock);
  });
  Node node("fuzz-node", 0, 0, false, nullptr, clock);
  size_t delivered = 0;
  node.SetHandler([&](const GossipMessage& m) {
    delivered++;
    handler.HandleMessage(m);
  });

  static const char* kPeers[4] = {"12D3KooWPeerA", "12D3KooWPeerB", "12D3KooWPeerC", ""};
  std::string prev;
  size_t received = 0;
  size_t pos = 0;
  while (pos + 4 <= size && received < 64) {
    uint8_t ctl = data[pos], from = data[pos + 1];
    size_t len = std::min<size_t>(data[pos + 2] | data[pos + 3] << 8, size - pos - 4);
    std::string env(reinterpret_cast<const char*>(data + pos + 4), len);
    pos += 4 + len;

    // Wall time may jump back; the steady clock never does.
    if (kAdvance[ctl & 7].count() < 0) clock.Set(clock.Now() + kAdvance[ctl & 7]);
    else clock.Advance(kAdvance[ctl & 7]);
    if (ctl & 0x20) env = prev;
    if (ctl & 0x18) {
      if (auto m = DecodeMessage(env); m.ok()) {
        if (ctl & 0x08) m->Timestamp = UnixMillis(clock.Now()) - int64_t{from} * 1000;
        if ((ctl & 0x10) && m->Type == "BLOCK_ANNOUNCE") {
          if (auto p = DecodeBlockAnnouncePayload(m->Payload); p.ok()) {
            p->Timestamp = UnixMillis(clock.Now()) - 1000;
            p->Bits = std::clamp<int64_t>(p->Bits, 1, 2);
            if (solve(*p)) {
              JsonWriter w;
              WriteJson(w, *p);
              m->Payload = w.Take();
            }
          }
        }
        env = EncodeEnvelope(*m);
      }
    }
    prev = env;

    std::string_view topic = AllTopics()[from % AllTopics().size()];
    if (auto m = DecodeMessage(env); m.ok())
      if (auto t = TopicForType(m->Type); !t.empty()) topic = t;
    ReceivedMessage msg{env, kPeers[(from >> 4) & 3]};
    received++;
    size_t before = delivered;
    if (ctl & 0x40) {
      if (node.CheckReceived(topic, msg) == Verdict::kAccept) node.HandleReceived(topic, msg);
    } else {
      node.HandleReceived(topic, msg);
    }
    if (delivered > before) {
      // The same copy at once again: already seen, never handled twice.
      node.HandleReceived(topic, msg);
      if (node.CheckReceived(topic, msg) == Verdict::kAccept) std::abort();
      if (delivered != before + 1) std::abort();
    }
    if (node.SeenCount() > received) std::abort();
    if (totalBlocks(*adj) > static_cast<int64_t>(observed.size())) std::abort();
  }
  return 0;
}
