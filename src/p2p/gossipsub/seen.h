// Message IDs the router has already taken in, so that each message is
// validated, delivered and forwarded once. An ID stays for ttl after it was
// first seen; beyond maxEntries the oldest goes first, so a flood of new IDs
// costs bounded memory and at worst lets a very old copy through again.
//
// Each ID is kept as 8 bytes of a salted SHA-256 (about 56 bytes an entry
// with the table and the queue), not as its text: a flood of distinct IDs
// fills the cache to its bound within seconds, and the text would triple
// what that costs. The salt is random per cache, so no peer can choose an
// ID whose digest meets that of another's message; by chance two of a full
// cache's IDs meet once in about 2^46 messages.
// Not thread-safe: the router's lock guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tallyrig::p2p {

class SeenIDs {
 public:
  using Clock = std::chrono::steady_clock;

  SeenIDs(std::chrono::seconds ttl, size_t maxEntries);

  // True when the ID was not there yet.
  bool Mark(std::string_view id, Clock::time_point now);
  bool Contains(std::string_view id) const { return ids_.count(digest(id)) != 0; }
  // Forgets IDs older than the TTL.
  void Expire(Clock::time_point now);
  size_t Size() const { return ids_.size(); }

 private:
  struct Identity {
    size_t operator()(uint64_t v) const { return static_cast<size_t>(v); }
  };
  uint64_t digest(std::string_view id) const;

  const std::chrono::seconds ttl_;
  const size_t max_;
  std::array<uint8_t, 16> salt_{};
  std::unordered_set<uint64_t, Identity> ids_;
  std::deque<std::pair<Clock::time_point, uint64_t>> order_;  // oldest first
};

}  // namespace tallyrig::p2p
