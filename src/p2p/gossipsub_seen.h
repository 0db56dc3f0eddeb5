// Message IDs the router has already taken in, so that each message is
// validated, delivered and forwarded once. An ID stays for ttl after it was
// first seen; beyond maxEntries the oldest goes first, so a flood of new IDs
// costs bounded memory and at worst lets a very old copy through again.
// Not thread-safe: the router's lock guards it.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

namespace tallyrig::p2p {

class SeenIDs {
 public:
  using Clock = std::chrono::steady_clock;

  SeenIDs(std::chrono::seconds ttl, size_t maxEntries) : ttl_(ttl), max_(maxEntries) {}

  // True when the ID was not there yet.
  bool Mark(const std::string& id, Clock::time_point now);
  bool Contains(const std::string& id) const { return ids_.count(id) != 0; }
  // Forgets IDs older than the TTL.
  void Expire(Clock::time_point now);
  size_t Size() const { return ids_.size(); }

 private:
  const std::chrono::seconds ttl_;
  const size_t max_;
  std::unordered_set<std::string> ids_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // oldest first
};

}  // namespace tallyrig::p2p
