// Seeds a node database for the dashboard test: peers and blocks, some with
// markup in their texts, and the mint claims of two own blocks (one
// confirmed, one pending). Usage: interop_dashboard_seed <db path> <now ms> [n]
// With n, n further plain blocks are added above them (for benchmarks).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/db.h"
#include "util/log.h"

using namespace tallyrig;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <db path> <now ms> [extra blocks]\n", argv[0]);
    return 2;
  }
  SetLogSink([](std::string_view) {});
  db::Database db;
  const int64_t now = std::strtoll(argv[2], nullptr, 10);
  if (!db.Open(argv[1]).ok()) return 1;
  Status st = db.WithConnection([](sqlite3* c) -> Status {
    const char* sql =
        "INSERT INTO peers (peer_id, host, port, status, reputation_score) VALUES "
        "('<b id=\"pwn\">bold</b>12D3KooWAAAA', '10.0.0.1', 4020, 'active', 77),"
        "('12D3KooWSecondPeerBBBBBBBBB', '10.0.0.2', 4020, 'active', 50);"
        "INSERT INTO tokens (token_id, name, base_price_sats, current_supply) VALUES "
        "('tok1', '<img src=x onerror=\"window.__pwned=1\">', 5, 1);";
    char* err = nullptr;
    if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      return Error(m);
    }
    return Ok();
  });
  if (!st.ok()) {
    std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
    return 1;
  }
  struct B {
    int64_t height;
    int64_t age_ms;
    bool own;
    const char* miner;
    const char* hash;
  } blocks[] = {
      {1, 3 * 3600 * 1000 + 5000, true, "1MinerOwnAddressXXXXXXXXXXXXXXXXX",
       "000aaa1111111111111111111111111111111111111111111111111111111111"},
      {2, 2 * 86400 * 1000, false, "<img src=x onerror=\"window.__pwned=2\">",
       "000bbb2222222222222222222222222222222222222222222222222222222222"},
      {3, 90 * 1000, true, "1MinerOwnAddressXXXXXXXXXXXXXXXXX",
       "000ccc3333333333333333333333333333333333333333333333333333333333"},
  };
  for (const auto& b : blocks) {
    db::PoIBlock p;
    p.Hash = b.hash;
    p.Height = b.height;
    p.PrevHash = std::string(64, '0');
    p.MerkleRoot = std::string(64, 'e');
    p.MinerAddress = b.miner;
    p.Timestamp = now - b.age_ms;
    p.Bits = 3;
    p.Nonce = 42;
    p.Version = 1;
    p.ItemCount = 1;
    p.IsOwn = b.own;
    if (!b.own) p.SourcePeer = "12D3KooWSecondPeerBBBBBBBBB";
    if (Status s = db.InsertPoIBlock(p); !s.ok()) {
      std::fprintf(stderr, "seed block: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  const std::string confirmedTx(64, 'c'), pendingTx(64, 'a');
  if (!db.UpdateBlockMintTxid(blocks[2].hash, confirmedTx).ok() ||
      !db.UpdateBlockMintTxid(blocks[0].hash, pendingTx).ok() || !db.TrackNewMintClaims(now / 1000, 60, 10).ok()) {
    std::fprintf(stderr, "seed claims\n");
    return 1;
  }
  auto claim = db.GetMintClaim(confirmedTx);
  if (!claim.ok() || !claim->has_value()) return 1;
  db::MintClaim c = **claim;
  c.Status = db::claim_status::kConfirmed;
  c.BSVBlockHeight = 900001;
  c.BSVBlockHash = std::string(64, 'b');
  c.NextCheckAt.reset();
  if (!db.UpdateMintClaim(c).ok()) return 1;
  const int extra = argc == 4 ? std::atoi(argv[3]) : 0;
  for (int i = 0; i < extra; i++) {
    db::PoIBlock p;
    p.Hash = std::string(8, 'f') + std::to_string(1000000 + i) + std::string(49, '0');
    p.Height = 4 + i;
    p.PrevHash = std::string(64, '0');
    p.MerkleRoot = std::string(64, 'e');
    p.MinerAddress = "1MinerOwnAddressXXXXXXXXXXXXXXXXX";
    p.Timestamp = now - 1000 * i;
    p.Bits = 3;
    p.Version = 1;
    p.ItemCount = 10;
    p.IsOwn = i % 3 != 0;
    if (Status s = db.InsertPoIBlock(p); !s.ok()) return 1;
  }
  db.Close();
  return 0;
}
