#include "headers/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/statement.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig::headers {
namespace {

namespace fs = std::filesystem;

// The strings are 62 equal characters plus the height modulo 256 in two hex digits, 64 in all.
// Height 7 has a hash ending in "07". Hashes are unique only within 256 neighbouring heights,
// because height 256 ends in "00" like height 0.
BlockHeader Header(int64_t h) {
  auto hex = [&](char c) { return std::string(62, c) + fmt::format("{:02x}", h % 256); };
  return BlockHeader{h, hex('a'), 536870912, hex('b'), 1231006505 + h, 486604799, h * 7, hex('c')};
}

// Both ends are included: Range(5, 14) gives ten headers, with height 5 at index 0.
std::vector<BlockHeader> Range(int64_t from, int64_t to) {
  std::vector<BlockHeader> v;
  for (int64_t h = from; h <= to; h++) v.push_back(Header(h));
  return v;
}

class HeaderStoreTest : public TempDirTest {
 protected:
  HeaderStoreTest() : TempDirTest("hstore") {}
  void SetUp() override {
    TempDirTest::SetUp();
    SetLogSink([](std::string_view) {});
    ASSERT_TRUE(db_.Open((dir_ / "tallyrig.db").string()).ok());
    ASSERT_TRUE(store_.EnsureSchema().ok());
  }
  void TearDown() override {
    db_.Close();
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }
  // A row the table refuses: lets a test fail one insert in the middle of a
  // batch.
  void RefuseHeight(int64_t h) {
    ASSERT_TRUE(db_.WithConnection([&](sqlite3* c) {
                     db::Statement s(c, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON block_headers "
                                                    "WHEN NEW.height = {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                                    h));
                     return s.Exec();
                   })
                    .ok());
  }

  db::Database db_;
  HeaderStore store_{db_};
};

TEST_F(HeaderStoreTest, EmptyTable) {
  // An empty table gives -1, so that "highest plus one" is 0, the first height to fetch.
  EXPECT_EQ(store_.HighestHeight().value(), -1);
  EXPECT_EQ(store_.Count().value(), 0);
  auto none = store_.GetByHeight(0);
  // A height that is not stored is no error: the result is ok and holds an empty optional.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto [n, st] = store_.InsertBatch({});
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(n, 0);
}

TEST_F(HeaderStoreTest, SchemaIsIdempotentAndIndexed) {
  ASSERT_TRUE(store_.EnsureSchema().ok());
  std::vector<std::string> names;
  ASSERT_TRUE(db_.WithConnection([&](sqlite3* c) -> Status {
                   db::Statement s(c, "SELECT name FROM sqlite_master WHERE tbl_name = 'block_headers' ORDER BY name");
                   for (;;) {
                     TR_ASSIGN(bool row, s.Step());
                     if (!row) return Ok();
                     names.push_back(s.Text(0));
                   }
                 })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"block_headers", "idx_block_headers_hash", "idx_block_headers_merkle"}));
}

TEST_F(HeaderStoreTest, InsertCountsOnlyNewHeightsAndKeepsFirstHeader) {
  auto [n1, st1] = store_.InsertBatch(Range(0, 9));
  ASSERT_TRUE(st1.ok());
  EXPECT_EQ(n1, 10);

  // Heights 5..9 are stored already; a different block at height 7 (a
  // reorganisation) does not replace the stored one.
  auto batch = Range(5, 14);
  // Index 2 of a range that starts at 5 is height 7.
  batch[2].Hash = std::string(64, 'f');
  auto [n2, st2] = store_.InsertBatch(batch);
  ASSERT_TRUE(st2.ok());
  // Of the ten headers only 10..14 are new; the five duplicates are skipped without an error.
  EXPECT_EQ(n2, 5);
  EXPECT_EQ(store_.Count().value(), 15);
  EXPECT_EQ(store_.HighestHeight().value(), 14);
  EXPECT_EQ(store_.GetByHeight(7).value()->Hash, Header(7).Hash);

  auto [n3, st3] = store_.InsertBatch(Range(0, 14));
  ASSERT_TRUE(st3.ok());
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(store_.Count().value(), 15);
}

TEST_F(HeaderStoreTest, FailingRowRollsBackWholeBatch) {
  ASSERT_TRUE(store_.InsertBatch(Range(0, 2)).second.ok());
  RefuseHeight(6);
  auto [n, st] = store_.InsertBatch(Range(3, 9));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "insert height 6: refused");
  // The count says how far the batch got, not what was kept: the rollback removes these three rows
  // again.
  EXPECT_EQ(n, 3);  // heights 3, 4, 5 before the failing row
  EXPECT_EQ(store_.Count().value(), 3);
  EXPECT_EQ(store_.HighestHeight().value(), 2);
  // The connection is not left inside a transaction.
  EXPECT_TRUE(db_.SetConfig("after_rollback", "1").ok());
  // Stops at 5 because the trigger still refuses 6. A count of 3 and not 0 proves that the rows
  // from the failed batch are gone.
  auto [n2, st2] = store_.InsertBatch(Range(3, 5));
  EXPECT_TRUE(st2.ok());
  EXPECT_EQ(n2, 3);
}

TEST_F(HeaderStoreTest, Lookups) {
  ASSERT_TRUE(store_.InsertBatch(Range(0, 4)).second.ok());
  auto byHeight = store_.GetByHeight(3);
  ASSERT_TRUE(byHeight.ok() && byHeight->has_value());
  // Compares whole headers, so a column that was swapped or cut short on the way in or out would
  // show.
  EXPECT_EQ(**byHeight, Header(3));

  auto byHash = store_.GetByHash(Header(2).Hash);
  ASSERT_TRUE(byHash.ok() && byHash->has_value());
  EXPECT_EQ((*byHash)->Height, 2);
  auto noHash = store_.GetByHash(std::string(64, '9'));
  ASSERT_TRUE(noHash.ok());
  EXPECT_FALSE(noHash->has_value());

  std::string root = Header(3).MerkleRoot;
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string reversed;
  // Reverses by byte, not by character, taking two hex digits at a time from the end: "a1b2c3"
  // becomes "c3b2a1".
  for (size_t i = root.size(); i >= 2; i -= 2) reversed += root.substr(i - 2, 2);
  struct Case {
    std::string root;
    int64_t height;
    bool want;
  } cases[] = {{root, 3, true}, {root, 4, false}, {upper, 3, false}, {reversed, 3, false}, {"", 3, false}};
  // The match is exact on root and height together. A caller must convert a root to the stored
  // byte order and to lower case first, or it will not be found.
  for (const auto& c : cases) {
    auto got = store_.HasMerkleRoot(c.root, c.height);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.root << " @" << c.height;
  }
}

TEST_F(HeaderStoreTest, ClosedDatabase) {
  ASSERT_TRUE(store_.InsertBatch(Range(0, 1)).second.ok());
  db_.Close();
  // Tests both the text and the kind.
  auto isClosed = [](const Error& e) { return e.message() == "database not open" && e.Is(ErrorKind::kClosed); };
  auto [n, st] = store_.InsertBatch(Range(2, 3));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(isClosed(st.error()));
  auto hh = store_.HighestHeight();
  EXPECT_TRUE(isClosed(hh.error()));
  // value_or(-1) makes a closed database look like an empty table, so a caller that must tell them
  // apart has to check the error.
  EXPECT_EQ(hh.value_or(-1), -1);
  EXPECT_TRUE(isClosed(store_.Count().error()));
  EXPECT_TRUE(isClosed(store_.GetByHeight(0).error()));
  EXPECT_TRUE(isClosed(store_.GetByHash(Header(0).Hash).error()));
  EXPECT_TRUE(isClosed(store_.HasMerkleRoot(Header(0).MerkleRoot, 0).error()));
  EXPECT_TRUE(isClosed(store_.EnsureSchema().error()));
}

}  // namespace
}  // namespace tallyrig::headers
