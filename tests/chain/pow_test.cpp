#include "chain/pow.h"
#include "mining/search/mine.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace tallyrig {
namespace {

const std::string kF(64, 'f');

TEST(PowTest, CheckDifficulty) {
  std::string h = "000a" + std::string(60, 'f');
  struct {
    int64_t d;
    bool ok;
  } cases[] = {{-1, true}, {0, true}, {1, true}, {3, true}, {4, false}, {64, false}, {65, false}};
  for (auto c : cases) EXPECT_EQ(chain::CheckDifficulty(h, c.d), c.ok) << c.d;
  EXPECT_TRUE(chain::CheckDifficulty(std::string(64, '0'), 64));
  EXPECT_FALSE(chain::CheckDifficulty(std::string(64, '0'), 65));
}

TEST(PowTest, CheckTarget) {
  chain::Target t = *chain::ParseTargetHex("000fff" + std::string(58, '0'));
  EXPECT_TRUE(chain::CheckTarget("000fff" + std::string(58, '0'), t));  // equal passes
  EXPECT_FALSE(chain::CheckTarget("000fff" + std::string(57, '0') + "1", t));
  EXPECT_TRUE(chain::CheckTarget("000ffe" + kF.substr(6), t));
  EXPECT_FALSE(chain::CheckTarget("zz", t));
  EXPECT_TRUE(chain::CheckTarget(kF, chain::Target(1) << 300));
}

TEST(PowTest, TargetDifficultyRoundTrip) {
  EXPECT_EQ(chain::FormatTargetHex(chain::TargetFromDifficulty(3)), "000" + std::string(61, 'f'));
  EXPECT_EQ(chain::TargetFromDifficulty(0), chain::TargetFromDifficulty(1));
  EXPECT_EQ(chain::TargetFromDifficulty(-5), chain::TargetFromDifficulty(1));
  EXPECT_EQ(chain::TargetFromDifficulty(100), chain::TargetFromDifficulty(62));
  EXPECT_EQ(chain::FormatTargetHex(chain::TargetFromDifficulty(62)), std::string(62, '0') + "ff");
  for (int64_t d = 1; d <= 62; ++d) EXPECT_EQ(chain::DifficultyFromTarget(chain::TargetFromDifficulty(d)), d);
  EXPECT_EQ(chain::DifficultyFromTarget(0), 64);
  EXPECT_EQ(chain::DifficultyFromTarget(-1), 64);
  EXPECT_EQ(chain::DifficultyFromTarget(*chain::ParseTargetHex("00" + std::string(62, 'f'))), 2);
  EXPECT_EQ(chain::DifficultyFromTarget(chain::Target(1) << 260), 0);
  EXPECT_EQ(chain::FormatTargetHex(0), std::string(64, '0'));
  EXPECT_EQ(chain::FormatTargetHex(chain::Target(1) << 256), "1" + std::string(64, '0'));
}

TEST(PowTest, ParseTargetHex) {
  EXPECT_EQ(chain::ParseTargetHex("0FfA"), chain::Target(0xffa));
  for (const char* bad : {"", "0x1f", "-1", "+1", "12g", " 1"})
    EXPECT_FALSE(chain::ParseTargetHex(bad).has_value()) << bad;
}

chain::BlockHeader TestHeader() {
  return {1,
          chain::kZeroHash,
          "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d",
          0,
          1,
          0,
          "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"};
}

// The search hashes text assembled from a midstate and nonce digits written
// in place; it must be byte-identical to SerializeHeader at every nonce,
// including where the nonce gains a digit or crosses zero.
TEST(PowTest, NonceHasherMatchesSerializedHeader) {
  chain::BlockHeader h = TestHeader();
  mining::HeaderNonceHasher hasher;
  hasher.SetHeader(h);
  auto check = [&](int64_t n) {
    h.Nonce = n;
    ASSERT_EQ(crypto::DigestHex(hasher.Hash(n)), chain::CalculateBlockHash(h)) << n;
  };
  for (int64_t n = -1005; n <= 10005; ++n) check(n);
  for (int64_t n :
       {int64_t{99999}, int64_t{100000}, int64_t{999999999}, int64_t{1000000000}, INT64_MAX, INT64_MIN, int64_t{7}})
    check(n);
  // A long address spanning several SHA-256 blocks.
  h.MinerAddress = std::string(300, 'x');
  hasher.SetHeader(h);
  for (int64_t n = 95; n <= 105; ++n) check(n);
}

TEST(PowTest, SearchAdvancesNonceAndStamps) {
  FakeClock clock;
  chain::BlockHeader h = TestHeader();
  // The target 0 is met by no realistic hash.
  EXPECT_FALSE(mining::MineBlockWithTarget(h, 0, 1000, clock).has_value());
  EXPECT_EQ(h.Nonce, 999);
  EXPECT_EQ(h.Timestamp, UnixMillis(clock.Now()));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(mining::MineBlockWithTarget(h, 0, 1000, clock).has_value());
  EXPECT_EQ(h.Nonce, 1998);
  EXPECT_EQ(h.Timestamp, UnixMillis(clock.Now()));

  chain::BlockHeader before = h;
  EXPECT_FALSE(mining::MineBlockWithTarget(h, 0, 0, clock).has_value());
  EXPECT_FALSE(mining::MineBlock(h, -3, clock).has_value());
  EXPECT_EQ(h, before);
}

// The timestamp is taken at i = 0 and every 10000 nonces; a solution carries
// the timestamp in force at its nonce.
class SteppingClock : public Clock {
 public:
  SystemTime Now() const override { return SystemTime(std::chrono::milliseconds(1000 + 1000 * calls_++)); }
  SteadyTime SteadyNow() const override { return SteadyTime(); }
  mutable int64_t calls_ = 0;
};

TEST(PowTest, MineBlockFindsFirstPassingNonce) {
  SteppingClock clock;
  chain::BlockHeader h = TestHeader();
  h.Bits = 3;
  auto sol = mining::MineBlock(h, 1000000, clock);
  ASSERT_TRUE(sol.has_value());
  EXPECT_EQ(sol->Header, h);
  EXPECT_EQ(sol->Hash, chain::CalculateBlockHash(sol->Header));
  EXPECT_TRUE(chain::CheckDifficulty(sol->Hash, 3));
  // No earlier nonce passes.
  EXPECT_EQ(clock.calls_, sol->Header.Nonce / 10000 + 1);
  EXPECT_EQ(sol->Header.Timestamp, 1000 * clock.calls_);
  chain::BlockHeader probe = sol->Header;
  for (int64_t n = 0; n < sol->Header.Nonce; ++n) {
    probe.Nonce = n;
    probe.Timestamp = 1000 * (n / 10000 + 1);
    ASSERT_FALSE(chain::CheckDifficulty(chain::CalculateBlockHash(probe), 3)) << n;
  }

  // The same search against the equivalent target finds a hash at most that
  // target, which then has at least as many leading zeros.
  chain::BlockHeader h2 = TestHeader();
  auto sol2 = mining::MineBlockWithTarget(h2, chain::TargetFromDifficulty(3), 1000000, clock);
  ASSERT_TRUE(sol2.has_value());
  EXPECT_TRUE(chain::CheckTarget(sol2->Hash, chain::TargetFromDifficulty(3)));
  EXPECT_TRUE(chain::CheckDifficulty(sol2->Hash, chain::DifficultyFromTarget(chain::TargetFromDifficulty(3))));
  EXPECT_EQ(sol2->Hash, chain::CalculateBlockHash(sol2->Header));
}

}  // namespace
}  // namespace tallyrig
