// Seeds a node database with own blocks whose mint transactions were
// claimed before the node starts. Usage:
// interop_claims_seed <db path> <stored at, Unix seconds> <txid>...
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "db/db.h"
#include "db/statement.h"
#include "util/log.h"

using namespace tallyrig;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <db path> <stored at> <txid>...\n", argv[0]);
    return 2;
  }
  SetLogSink([](std::string_view) {});
  db::Database db;
  if (!db.Open(argv[1]).ok()) return 1;
  const int64_t storedAt = std::strtoll(argv[2], nullptr, 10);
  for (int i = 3; i < argc; i++) {
    db::PoIBlock b;
    b.Hash = fmt::format("{:064x}", 0xc1a1000 + i);
    b.Height = i - 2;
    b.PrevHash = std::string(64, '0');
    b.MerkleRoot = std::string(64, 'e');
    b.MinerAddress = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
    b.Timestamp = storedAt * 1000;
    b.Bits = 3;
    b.Version = 1;
    b.ItemCount = 1;
    b.IsOwn = true;
    b.MintTxid = argv[i];
    if (!db.InsertPoIBlock(b).ok()) return 1;
    Status st = db.WithConnection([&](sqlite3* c) {
      db::Statement s(c, "UPDATE poi_blocks SET created_at = ? WHERE hash = ?");
      s.Bind(1, storedAt).Bind(2, b.Hash);
      return s.Exec();
    });
    if (!st.ok()) return 1;
    std::printf("%s\n", b.Hash.c_str());
  }
  db.Close();
  return 0;
}
