// ARC's word on a mint transaction: a merkle path (BUMP) as raw bytes, and
// a transaction status answer judged against a header store that holds one
// header. The input is "BUMP bytes \0\0 ARC status answer"; a missing part
// is empty. Whatever the path claims, parsing keeps to a block's tree, and
// a verdict is one of the claim statuses.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mint/bsv/merkle_path.h"
#include "mint/claim_tracker.h"
#include "util/log.h"

using namespace tallyrig;

namespace {

class OneHeader : public mint::HeaderRoots {
 public:
  Result<std::optional<Header>> HeaderAt(int64_t height) override {
    if (height != 900001) return std::optional<Header>();
    return std::optional<Header>(Header{std::string(64, '1'), std::string(64, '2')});
  }
  int64_t HighestHeight() override { return 900001; }
};

bool KnownStatus(const std::string& s) {
  for (const char* k : db::claim_status::kAll) {
    if (s == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t split = size;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0) {
      split = i;
      break;
    }
  }
  auto path = mint::ParseMerklePath(std::span<const uint8_t>(data, split));
  if (path.ok()) {
    if (path->Levels.empty() || path->Levels.size() > mint::kMaxMerklePathLevels || path->Levels[0].empty()) abort();
    for (const auto& level : path->Levels) {
      for (size_t i = 1; i < level.size(); ++i) {
        if (level[i - 1].Offset >= level[i].Offset) abort();  // sorted, no offset twice
      }
    }
    int tried = 0;
    for (const auto& leaf : path->Levels[0]) {
      if (leaf.Duplicate()) continue;
      // Every leaf given at level 0 is a transaction the path may prove.
      auto root = mint::MerklePathRoot(*path, leaf.Hash);
      if (!root.ok() && root.error().message().find("not among the leaves") != std::string::npos) abort();
      if (++tried == 4) break;
    }
  }

  const std::string answer = split + 2 <= size
                                 ? std::string(reinterpret_cast<const char*>(data + split + 2), size - split - 2)
                                 : std::string();
  if (auto arc = mint::DecodeArcTxStatus(answer); arc.ok()) {
    OneHeader headers;
    mint::ClaimVerdict v = mint::JudgeArcStatus(std::string(64, 'a'), *arc, headers);
    if (!KnownStatus(v.Status)) abort();
    if (v.Final != (v.Status == db::claim_status::kConfirmed || v.Status == db::claim_status::kRejected)) abort();
  }
  return 0;
}
