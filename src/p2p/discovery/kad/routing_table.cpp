#include "p2p/discovery/kad/routing_table.h"

#include <algorithm>
#include <bit>

#include "p2p/crypto.h"

namespace tallyrig::p2p {
namespace kad {

Key KeyFor(std::span<const uint8_t> key_bytes) {
  Bytes h = Sha256(key_bytes);
  Key k{};
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const Key& target, const Key& a, const Key& b) {
  for (size_t i = 0; i < target.size(); i++) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerID& self, size_t bucket_size)
    : self_(KeyFor(self.bytes())), bucket_size_(bucket_size), buckets_(256) {}

bool RoutingTable::Add(const PeerID& p) {
  Key k = KeyFor(p.bytes());
  int cpl = CommonPrefixLen(self_, k);
  if (cpl >= 256) return false;
  MutexLock lk(mu_);
  auto& b = buckets_[static_cast<size_t>(cpl)];
  for (const auto& e : b)
    if (e.id == p) return true;
  if (b.size() >= bucket_size_) return false;
  b.push_back(Entry{p, k});
  return true;
}

void RoutingTable::Remove(const PeerID& p) {
  int cpl = CommonPrefixLen(self_, KeyFor(p.bytes()));
  if (cpl >= 256) return;
  MutexLock lk(mu_);
  auto& b = buckets_[static_cast<size_t>(cpl)];
  b.erase(std::remove_if(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; }), b.end());
}

bool RoutingTable::Contains(const PeerID& p) const {
  int cpl = CommonPrefixLen(self_, KeyFor(p.bytes()));
  if (cpl >= 256) return false;
  MutexLock lk(mu_);
  for (const auto& e : buckets_[static_cast<size_t>(cpl)])
    if (e.id == p) return true;
  return false;
}

size_t RoutingTable::Size() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<PeerID> RoutingTable::ListPeers() const {
  MutexLock lk(mu_);
  std::vector<PeerID> out;
  for (const auto& b : buckets_)
    for (const auto& e : b) out.push_back(e.id);
  return out;
}

std::vector<PeerID> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  std::vector<Entry> all;
  {
    MutexLock lk(mu_);
    for (const auto& b : buckets_) all.insert(all.end(), b.begin(), b.end());
  }
  std::sort(all.begin(), all.end(), [&](const Entry& a, const Entry& b) { return Closer(target, a.key, b.key); });
  std::vector<PeerID> out;
  for (size_t i = 0; i < all.size() && i < count; i++) out.push_back(all[i].id);
  return out;
}

}  // namespace kad
}  // namespace tallyrig::p2p
