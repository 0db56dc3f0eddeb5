// The node's record of message hashes it has published or received, used to
// handle every message once.
//
// Kept bounded: an entry stays while a copy of its message could still pass
// validation, that is until the latest expiry (timestamp + ttl) of any copy
// seen, and then goes. Retention is held within [kMinRetention, kMaxRetention]
// from the moment of the latest sighting: the lower bound keeps blocking
// copies of invalid or already-expired envelopes for a while (their hash is
// recorded before validation), the upper bound keeps a huge TTL or a
// far-future timestamp from pinning an entry. Beyond kMaxEntries the entry
// that would expire soonest is evicted first, so a flood costs bounded memory
// (about 140 bytes per entry, 7 MiB in all) and can at worst let an old copy
// through again, which the quotas on what creates state then meet. Sizing:
// fifty thousand entries are the messages of five minutes (a block
// announcement's lifetime) at over 150 a second, far above an honest
// network's rate, while a flood of distinct messages fills them within
// seconds whatever the bound: the bound is what memory it may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "gossip/protocol.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

class SeenSet {
 public:
  static constexpr int64_t kMinRetentionMillis = 2 * 60 * 1000;
  static constexpr int64_t kMaxRetentionMillis = 24 * 60 * 60 * 1000;
  static constexpr size_t kMaxEntries = 50000;

  explicit SeenSet(size_t maxEntries = kMaxEntries) : maxEntries_(maxEntries) {}

  // Records the hash of a message with the given timestamp and TTL (seconds).
  // True when it was not yet present. An entry already present is kept at
  // least as long as this copy needs.
  bool Insert(const MessageDigest& d, int64_t timestampMillis, int64_t ttlSeconds, int64_t nowMillis);
  bool Contains(const MessageDigest& d, int64_t nowMillis);
  size_t Size() const;

 private:
  struct DigestHash {
    size_t operator()(const MessageDigest& d) const {
      size_t h;
      static_assert(sizeof(h) <= sizeof(MessageDigest));
      std::memcpy(&h, d.data(), sizeof(h));
      return h;
    }
  };
  static int64_t RetainUntil(int64_t timestampMillis, int64_t ttlSeconds, int64_t nowMillis);
  void PruneLocked(int64_t nowMillis) REQUIRES(mu_);

  const size_t maxEntries_;
  mutable Mutex mu_;
  std::unordered_map<MessageDigest, int64_t, DigestHash> until_ GUARDED_BY(mu_);
  std::set<std::pair<int64_t, MessageDigest>> byExpiry_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::gossip
