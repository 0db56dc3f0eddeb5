#include "gossip/admission.h"

#include <algorithm>

#include "gossip/protocol.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

Admission::Admission(Settings s, const Clock& clock) : s_(std::move(s)), clock_(clock), start_(clock.SteadyNow()) {}

bool Admission::KindOf(std::string_view type, Kind& kind) {
  if (type == msgtype::kAnnounceToken) {
    kind = Kind::kToken;
  } else if (type == msgtype::kTransferEvent) {
    kind = Kind::kTransfer;
  } else if (type == msgtype::kBlockAnnounce) {
    kind = Kind::kBlock;
  } else {
    return false;
  }
  return true;
}

const char* Admission::KindName(Kind kind) {
  switch (kind) {
    case Kind::kToken: return "tokens";
    case Kind::kTransfer: return "transfers";
    case Kind::kBlock: return "blocks";
  }
  return "?";
}

bool Admission::has(Bucket& b, double perSecond, SteadyTime now, bool upperHalf) const {
  const double capacity = std::max(1.0, perSecond * s_.burstSeconds);
  if (b.tokens < 0) {
    b.tokens = capacity;
  } else {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    if (elapsed > 0) b.tokens = std::min(capacity, b.tokens + elapsed * perSecond);
  }
  b.last = now;
  b.seen = now;
  return b.tokens >= (upperHalf ? std::max(1.0, capacity / 2) : 1.0);
}

size_t Admission::activePeers(PerKind& k, SteadyTime now) {
  if (now - k.activeAt >= std::chrono::seconds(1)) {
    size_t active = 0;
    for (const auto& [peer, b] : k.peers)
      if (now - b.seen <= s_.window) active++;
    k.active = std::max<size_t>(active, 1);
    k.activeAt = now;
  }
  return k.active;
}

Admission::Bucket* Admission::senderBucket(PerKind& k, std::string_view sender, SteadyTime now) {
  auto it = k.senders.find(std::string(sender));
  if (it != k.senders.end()) return &it->second;
  if (k.senders.size() >= s_.maxKeys)
    std::erase_if(k.senders, [&](const auto& e) { return now - e.second.seen > s_.window; });
  // A table full of senders active within the minute: sender IDs are free
  // to invent, so the newest goes unguarded rather than sharing a bucket
  // with the flood; the forwarding peer's share still bounds it.
  if (k.senders.size() >= s_.maxKeys) return nullptr;
  return &k.senders[std::string(sender)];
}

bool Admission::Admit(Kind kind, std::string_view forwardingPeer, std::string_view sender) {
  std::string summary;
  bool admitted = false;
  {
    MutexLock l(mu_);
    const SteadyTime now = clock_.SteadyNow();
    summary = rollover(now);
    PerKind& k = kinds_[static_cast<size_t>(kind)];
    const Budget& budget = s_.budgets[static_cast<size_t>(kind)];
    auto peerIt = k.peers.find(std::string(forwardingPeer));
    if (peerIt == k.peers.end()) {
      if (k.peers.size() >= s_.maxKeys)
        std::erase_if(k.peers, [&](const auto& e) { return now - e.second.seen > s_.window; });
      // A full table of peers that all sent within the minute: the newest
      // waits until one goes quiet.
      if (k.peers.size() < s_.maxKeys) {
        peerIt = k.peers.emplace(std::string(forwardingPeer), Bucket{}).first;
        // Counted at once, so that many peers arriving together do not each
        // start with the whole budget.
        if (k.active < k.peers.size()) k.active++;
      }
    }
    if (peerIt != k.peers.end()) {
      const double active = static_cast<double>(activePeers(k, now));
      const double total = std::max(budget.perMinute, budget.maxPerMinute);
      const double floor = std::min(budget.peerFloorPerMinute, total / active);
      const double peerRate = std::max(budget.perMinute / active, floor) / 60.0;
      Bucket* sb = senderBucket(k, sender, now);
      const bool known = sb != nullptr && sb->admittedBefore;
      const bool peerOk = has(peerIt->second, peerRate, now, !known);
      const bool senderOk = sb == nullptr || has(*sb, budget.senderPerMinute / 60.0, now);
      admitted = peerOk && senderOk;
      if (admitted) {
        peerIt->second.tokens -= 1;
        if (sb) {
          sb->tokens -= 1;
          sb->admittedBefore = true;
        }
      }
    }
    if (admitted) {
      k.admitted++;
    } else {
      k.throttled++;
      throttledInWindow_[static_cast<size_t>(kind)]++;
      if (throttledPeers_.size() < s_.maxKeys || throttledPeers_.count(std::string(forwardingPeer)))
        throttledPeers_[std::string(forwardingPeer)]++;
    }
  }
  if (!summary.empty()) Log(summary);
  return admitted;
}

std::string Admission::rollover(SteadyTime now) {
  if (now - start_ < s_.window) return {};
  std::string line;
  uint64_t total = 0;
  for (uint64_t n : throttledInWindow_) total += n;
  if (total > 0) {
    auto worst = std::max_element(throttledPeers_.begin(), throttledPeers_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    line = fmt::format(
        "[gossip] Throttled {} messages over quota (tokens: {}, transfers: {}, blocks: {}) from {} peers in the last {} "
        "(most from {}: {})",
        total, throttledInWindow_[0], throttledInWindow_[1], throttledInWindow_[2], throttledPeers_.size(),
        FormatDuration(RoundToSeconds(std::chrono::duration_cast<Nanos>(now - start_))), Shorten(worst->first, 16),
        worst->second);
  }
  throttledInWindow_ = {};
  throttledPeers_.clear();
  start_ = now;
  return line;
}

void Admission::Flush() {
  std::string summary;
  {
    MutexLock l(mu_);
    // Written as if the window had ended now.
    const SteadyTime now = clock_.SteadyNow();
    start_ = std::min(start_, now - std::chrono::duration_cast<SteadyTime::duration>(s_.window));
    summary = rollover(now);
  }
  if (!summary.empty()) Log(summary);
}

Admission::Counts Admission::CountsFor(Kind kind) const {
  MutexLock l(mu_);
  const PerKind& k = kinds_[static_cast<size_t>(kind)];
  return Counts{k.admitted, k.throttled};
}

}  // namespace tallyrig::gossip
