#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "p2p/peer_id.h"
#include "util/encoding.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {
namespace kad {

// Provider records: content key → providers with an expiry. Bounded both in
// keys and in providers per key; expired records are dropped on access and
// by Sweep().
class ProviderStore {
 public:
  ProviderStore(std::chrono::steady_clock::duration ttl, size_t max_keys, size_t max_per_key);
  void Add(const Bytes& key, const PeerID& p, std::chrono::steady_clock::time_point now);
  std::vector<PeerID> Get(const Bytes& key, std::chrono::steady_clock::time_point now);
  void Sweep(std::chrono::steady_clock::time_point now);
  size_t KeyCount() const;

 private:
  std::chrono::steady_clock::duration ttl_;
  size_t max_keys_, max_per_key_;
  mutable Mutex mu_;
  std::map<Bytes, std::map<PeerID, std::chrono::steady_clock::time_point>> recs_ GUARDED_BY(mu_);
};

}  // namespace kad
}  // namespace tallyrig::p2p
