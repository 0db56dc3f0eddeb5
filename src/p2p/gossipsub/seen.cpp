#include "p2p/gossipsub/seen.h"

#include <cstring>

#include "crypto/sha256.h"
#include "p2p/crypto.h"

namespace tallyrig::p2p {

SeenIDs::SeenIDs(std::chrono::seconds ttl, size_t maxEntries) : ttl_(ttl), max_(maxEntries) {
  // Without a random source the salt stays zero: the digests are then
  // predictable, but still those of SHA-256.
  (void)SecureRandom(salt_);
}

uint64_t SeenIDs::digest(std::string_view id) const {
  crypto::Sha256Hasher& hasher = crypto::Sha256Hasher::ForThread();
  hasher.Begin();
  hasher.Update(salt_);
  hasher.Update(id);
  const auto h = hasher.Finish();
  uint64_t v = 0;
  std::memcpy(&v, h.data(), sizeof(v));
  return v;
}

bool SeenIDs::Mark(std::string_view id, Clock::time_point now) {
  const uint64_t d = digest(id);
  if (!ids_.insert(d).second) return false;
  order_.emplace_back(now, d);
  while (order_.size() > max_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

void SeenIDs::Expire(Clock::time_point now) {
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace tallyrig::p2p
