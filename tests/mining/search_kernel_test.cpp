#include "mining/search/sha256_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "chain/pow.h"
#include "mining/search/mine.h"

namespace tallyrig {
namespace {

mining::HashThreshold Exactly(const crypto::Digest32& d) {
  mining::HashThreshold t;
  t.mode = mining::HashThreshold::kSome;
  t.bytes = d;
  return t;
}

std::string KernelNames() {
  std::string s;
  for (mining::SearchKernel k : mining::AvailableSearchKernels()) s += std::string(mining::SearchKernelName(k)) + " ";
  return s;
}

// Headers whose nonce lands at different places of a 64-byte block (the
// whole blocks before it are hashed once, the digits may straddle a block
// edge) and whose padding needs one or two more blocks as the nonce grows.
std::vector<chain::BlockHeader> Headers() {
  const std::string root = "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d";
  std::vector<chain::BlockHeader> hs;
  hs.push_back({1, chain::kZeroHash, root, 1700000000000, 3, 0, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"});
  hs.push_back({1, chain::kZeroHash, root, 0, 1, 0, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"});
  hs.push_back({-7, "", "", 0, 0, 0, ""});
  hs.push_back({1, "ab", "", 12345678901, 62, 0, "x"});
  for (size_t extra = 0; extra < 64; extra += 7) {
    hs.push_back({1, chain::kZeroHash, root, 1700000000000, 5, 0, std::string(20 + extra, 'q')});
    hs.push_back({1, std::string(extra, 'p'), root, 1700000000000, 5, 0, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"});
  }
  hs.push_back({1, chain::kZeroHash, root, 1700000000000, 3, 0, std::string(300, 'z')});
  return hs;
}

struct Range {
  int64_t first;
  uint64_t count;
};

// Nonce ranges across the places where the nonce text gains a digit, and
// across the int64 wrap.
const Range kRanges[] = {
    {0, 24}, {95, 10}, {995, 9}, {9996, 7}, {99997, 5}, {999999998, 5}, {INT64_MAX - 3, 7}, {-3, 6},
};

// Every kernel against the straightforward hash (the whole serialised
// header hashed twice). For each nonce j and each start s from which j is
// the first hash at or below hash(j), a search from s with hash(j) as the
// threshold must stop exactly at j with hash(j): a wrong hash anywhere on
// the way either stops the search early or shows in the digest. Starting at
// s, s-1, ... puts j into each lane of an interleaving kernel, after
// counting its digits up in place.
TEST(SearchKernelTest, EveryKernelMatchesTheStraightforwardHash) {
  SCOPED_TRACE("kernels: " + KernelNames());
  for (mining::SearchKernel kernel : mining::AvailableSearchKernels()) {
    for (const chain::BlockHeader& base : Headers()) {
      mining::HeaderNonceHasher hasher(kernel);
      hasher.SetHeader(base);
      for (const Range& r : kRanges) {
        std::vector<crypto::Digest32> want;
        chain::BlockHeader h = base;
        for (uint64_t i = 0; i < r.count; ++i) {
          h.Nonce = static_cast<int64_t>(static_cast<uint64_t>(r.first) + i);
          want.push_back(crypto::Sha256d(chain::SerializeHeader(h)));
          ASSERT_EQ(hasher.Hash(h.Nonce), want.back()) << mining::SearchKernelName(kernel) << " nonce " << h.Nonce;
        }
        for (size_t j = 0; j < want.size(); ++j) {
          for (size_t s = j + 1; s-- > 0;) {
            if (s < j && !(want[j] < want[s])) break;
            auto res = hasher.Search().Find(static_cast<int64_t>(static_cast<uint64_t>(r.first) + s), r.count - s,
                                            Exactly(want[j]));
            ASSERT_TRUE(res.found.has_value())
                << mining::SearchKernelName(kernel) << " " << chain::SerializeHeader(base) << " j=" << j << " s=" << s;
            EXPECT_EQ(res.found->index, static_cast<int64_t>(j - s))
                << mining::SearchKernelName(kernel) << " first " << r.first << " j=" << j << " s=" << s;
            EXPECT_EQ(res.found->hash, want[j]);
            EXPECT_EQ(res.hashed, j - s + 1);
          }
        }
      }
    }
  }
}

TEST(SearchKernelTest, ThresholdsNoneAllAndAbort) {
  chain::BlockHeader h{
      1, chain::kZeroHash, chain::kZeroHash, 1700000000000, 3, 0, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"};
  for (mining::SearchKernel kernel : mining::AvailableSearchKernels()) {
    SCOPED_TRACE(mining::SearchKernelName(kernel));
    mining::HeaderNonceHasher hasher(kernel);
    hasher.SetHeader(h);
    mining::HashThreshold none;  // kNone
    auto r = hasher.Search().Find(5, 2001, none);
    EXPECT_FALSE(r.found.has_value());
    EXPECT_EQ(r.hashed, 2001u);

    mining::HashThreshold all;
    all.mode = mining::HashThreshold::kAll;
    r = hasher.Search().Find(41, 10, all);
    ASSERT_TRUE(r.found.has_value());
    EXPECT_EQ(r.found->index, 0);

    // A raised flag ends the search before it has gone far.
    std::atomic<bool> abort{true};
    r = hasher.Search().Find(0, 1'000'000, none, &abort);
    EXPECT_FALSE(r.found.has_value());
    EXPECT_LE(r.hashed, 512u);
  }
}

// The two proof-of-work tests as thresholds agree with the text tests on
// digests at and around each threshold.
TEST(SearchKernelTest, ThresholdsAgreeWithTextTests) {
  auto digestOf = [](const std::string& hex) {
    crypto::Digest32 d{};
    for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return d;
  };
  const std::vector<std::string> hashes = {
      std::string(64, '0'),          std::string(63, '0') + "1",  "000" + std::string(61, 'f'),
      "0010" + std::string(60, '0'), "00" + std::string(62, 'f'), "0f" + std::string(62, 'f'),
      std::string(64, 'f'),
  };
  for (const auto& hex : hashes) {
    const crypto::Digest32 d = digestOf(hex);
    for (int64_t bits : {-1, 0, 1, 2, 3, 4, 62, 63, 64, 65}) {
      EXPECT_EQ(mining::ThresholdFromDifficulty(bits).Passes(d.data()), chain::CheckDifficulty(hex, bits))
          << hex << " " << bits;
    }
    for (const chain::Target& t :
         {chain::Target(0), chain::Target(1), chain::TargetFromDifficulty(3), chain::TargetFromDifficulty(2) - 1,
          (chain::Target(1) << 256) - 1, chain::Target(1) << 256, chain::Target(-1)}) {
      EXPECT_EQ(mining::ThresholdFromTarget(t).Passes(d.data()), chain::CheckTarget(hex, t))
          << hex << " " << chain::FormatTargetHex(t);
    }
  }
}

// The header-level search on each kernel finds what a nonce-by-nonce search
// over serialised headers finds, across the 10/100/1000 digit boundaries.
TEST(SearchKernelTest, SearchNoncesMatchesNonceByNonceSearch) {
  FakeClock clock;
  for (mining::SearchKernel kernel : mining::AvailableSearchKernels()) {
    for (int64_t start : {int64_t{0}, int64_t{7}, int64_t{90}, int64_t{985}}) {
      chain::BlockHeader h{
          1, chain::kZeroHash, std::string(64, '1'), 0, 1, start, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"};
      chain::BlockHeader probe = h;
      probe.Timestamp = UnixMillis(clock.Now());
      // Difficulty 1 passes about one hash in 16: expect a few finds.
      for (int round = 0; round < 5; ++round) {
        int64_t want = -1;
        for (int64_t n = probe.Nonce; n < probe.Nonce + 2000; ++n) {
          chain::BlockHeader c = probe;
          c.Nonce = n;
          if (chain::CheckDifficulty(chain::CalculateBlockHash(c), 1)) {
            want = n;
            break;
          }
        }
        ASSERT_GE(want, 0);
        uint64_t hashed = 0;
        auto sol = mining::SearchNonces(h, mining::ThresholdFromDifficulty(1), 2000, clock, nullptr, kernel, &hashed);
        ASSERT_TRUE(sol.has_value());
        EXPECT_EQ(sol->Header.Nonce, want) << mining::SearchKernelName(kernel);
        EXPECT_EQ(sol->Hash, chain::CalculateBlockHash(sol->Header));
        EXPECT_EQ(hashed, static_cast<uint64_t>(want - probe.Nonce + 1));
        h.Nonce = want + 1;
        probe.Nonce = want + 1;
      }
    }
  }
}

}  // namespace
}  // namespace tallyrig
