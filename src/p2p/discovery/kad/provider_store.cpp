#include "p2p/discovery/kad/provider_store.h"

#include <algorithm>

namespace tallyrig::p2p {
namespace kad {

ProviderStore::ProviderStore(std::chrono::steady_clock::duration ttl, size_t max_keys, size_t max_per_key)
    : ttl_(ttl), max_keys_(max_keys), max_per_key_(max_per_key) {}

void ProviderStore::Add(const Bytes& key, const PeerID& p, std::chrono::steady_clock::time_point now) {
  MutexLock lk(mu_);
  auto it = recs_.find(key);
  if (it == recs_.end()) {
    if (recs_.size() >= max_keys_) {
      // Make room from expired records before refusing a new key.
      for (auto j = recs_.begin(); j != recs_.end();) {
        for (auto e = j->second.begin(); e != j->second.end();)
          e = e->second <= now ? j->second.erase(e) : std::next(e);
        j = j->second.empty() ? recs_.erase(j) : std::next(j);
      }
      if (recs_.size() >= max_keys_) return;
    }
    it = recs_.emplace(key, std::map<PeerID, std::chrono::steady_clock::time_point>{}).first;
  }
  auto& provs = it->second;
  if (!provs.count(p) && provs.size() >= max_per_key_) {
    // Replace the record that expires first.
    auto oldest = std::min_element(provs.begin(), provs.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    provs.erase(oldest);
  }
  provs[p] = now + ttl_;
}

std::vector<PeerID> ProviderStore::Get(const Bytes& key, std::chrono::steady_clock::time_point now) {
  MutexLock lk(mu_);
  std::vector<PeerID> out;
  auto it = recs_.find(key);
  if (it == recs_.end()) return out;
  for (auto e = it->second.begin(); e != it->second.end();) {
    if (e->second <= now) {
      e = it->second.erase(e);
    } else {
      out.push_back(e->first);
      ++e;
    }
  }
  if (it->second.empty()) recs_.erase(it);
  return out;
}

void ProviderStore::Sweep(std::chrono::steady_clock::time_point now) {
  MutexLock lk(mu_);
  for (auto j = recs_.begin(); j != recs_.end();) {
    for (auto e = j->second.begin(); e != j->second.end();) e = e->second <= now ? j->second.erase(e) : std::next(e);
    j = j->second.empty() ? recs_.erase(j) : std::next(j);
  }
}

size_t ProviderStore::KeyCount() const {
  MutexLock lk(mu_);
  return recs_.size();
}

}  // namespace kad
}  // namespace tallyrig::p2p
