#include "p2p/resource_manager.h"

#include <unistd.h>

#include <algorithm>

namespace tallyrig::p2p {

using namespace rm_detail;

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
}

// All limits of the p2p layer, in one place.
//
// Memory: like go-libp2p's scaling resource manager, the network may use an
// eighth of the machine, but never less than 128 MiB (a small board still
// carries a few bulk transfers) nor more than 1 GiB (nothing this node does
// needs more). One stream may hold the largest message any of our protocols
// accepts (a 4 MiB DHT record) while it is assembled, plus the receive window
// behind it: 8 MiB. A connection, and a peer (which normally has one), may
// hold 32 MiB: a few such streams at once, or a hundred streams with a full
// window each. One protocol may take at most half of the system, so a flood
// on one cannot starve the others.
//
// Connections: the connection manager trims above 192; the inbound ceiling
// of 256 leaves it room to work and still holds while every connection is in
// its grace period. A peer needs one connection, two during a simultaneous
// dial; four leaves slack for reconnects whose old connection is closing.
//
// Handshakes: an honest dialer speaks as soon as TCP connects, so three
// seconds of silence mean nothing will come. 64 may be pending at once, 8 of
// them from one address (a few hosts behind one NAT); when full, the oldest
// pending handshake makes room.
//
// Streams: our protocols keep a few streams per peer (GossipSub one each
// way, the DHT a handful of queries, identify and ping); 256 per connection
// and per peer is far above that and far below what would strain memory,
// the system-wide 4096 each way covers the connection ceiling with room.
ResourceLimits ResourceLimits::ForMemory(uint64_t machine_bytes) {
  ResourceLimits l;
  l.system_memory = std::clamp<uint64_t>(machine_bytes / 8, 128 * kMiB, 1024 * kMiB);
  l.peer_memory = 32 * kMiB;
  l.conn_memory = 32 * kMiB;
  l.protocol_memory = l.system_memory / 2;
  l.stream_memory = 8 * kMiB;
  l.system_conns_in = 256;
  l.system_conns_out = 256;
  l.peer_conns_in = 4;
  l.peer_conns_out = 4;
  l.pending_inbound = 64;
  l.pending_inbound_per_ip = 8;
  l.first_bytes_timeout = std::chrono::seconds(3);
  l.system_streams_in = 4096;
  l.system_streams_out = 4096;
  l.peer_streams_in = 256;
  l.peer_streams_out = 256;
  l.protocol_streams_in = 2048;
  l.protocol_streams_out = 2048;
  l.conn_streams_in = 256;
  l.conn_streams_out = 256;
  return l;
}

ResourceLimits ResourceLimits::Default() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  uint64_t mem = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  return ForMemory(mem);
}

// ------------------------------------------------------------------ manager

std::shared_ptr<ResourceManager> ResourceManager::New(ResourceLimits limits) {
  return std::shared_ptr<ResourceManager>(new ResourceManager(limits));
}

ResourceManager::ResourceManager(ResourceLimits limits) : limits_(limits), system_(std::make_shared<Node>()) {
  system_->limit[kMemory] = limits.system_memory;
  system_->limit[kConnsIn] = limits.system_conns_in;
  system_->limit[kConnsOut] = limits.system_conns_out;
  system_->limit[kStreamsIn] = limits.system_streams_in;
  system_->limit[kStreamsOut] = limits.system_streams_out;
}

bool ResourceManager::reserveLocked(const std::vector<Node*>& chain, Res r, uint64_t n) {
  for (const Node* s : chain)
    if (s->used[r] + n > s->limit[r] || s->used[r] + n < n) return false;
  for (Node* s : chain) s->used[r] += n;
  return true;
}

void ResourceManager::releaseLocked(const std::vector<Node*>& chain, Res r, uint64_t n) {
  for (Node* s : chain) s->used[r] -= std::min(n, s->used[r]);
}

std::shared_ptr<Node> ResourceManager::scopeLocked(std::map<std::string, std::shared_ptr<Node>>& m,
                                                   const std::string& key, bool peer) {
  auto& n = m[key];
  if (!n) {
    n = std::make_shared<Node>();
    if (peer) {
      n->limit[kMemory] = limits_.peer_memory;
      n->limit[kConnsIn] = limits_.peer_conns_in;
      n->limit[kConnsOut] = limits_.peer_conns_out;
      n->limit[kStreamsIn] = limits_.peer_streams_in;
      n->limit[kStreamsOut] = limits_.peer_streams_out;
    } else {
      n->limit[kMemory] = limits_.protocol_memory;
      n->limit[kConnsIn] = n->limit[kConnsOut] = 0;
      n->limit[kStreamsIn] = limits_.protocol_streams_in;
      n->limit[kStreamsOut] = limits_.protocol_streams_out;
    }
  }
  return n;
}

void ResourceManager::dropIfUnusedLocked(std::map<std::string, std::shared_ptr<Node>>& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end() && it->second.use_count() == 1) m.erase(it);
}

std::shared_ptr<Node> ResourceManager::joinScopeLocked(std::map<std::string, std::shared_ptr<Node>>& m,
                                                       const std::string& key, bool peer, Res r, uint64_t memory) {
  auto node = scopeLocked(m, key, peer);
  if (reserveLocked({node.get()}, r, 1)) {
    if (reserveLocked({node.get()}, kMemory, memory)) return node;
    releaseLocked({node.get()}, r, 1);
  }
  node.reset();
  dropIfUnusedLocked(m, key);
  return nullptr;
}

Result<std::shared_ptr<ConnScope>> ResourceManager::OpenConnection(bool inbound) {
  MutexLock lk(mu_);
  if (!reserveLocked({system_.get()}, inbound ? kConnsIn : kConnsOut, 1))
    return Error(inbound ? "inbound connection limit reached" : "outbound connection limit reached", ErrorKind::kOther);
  return std::shared_ptr<ConnScope>(new ConnScope(shared_from_this(), inbound));
}

uint64_t ResourceManager::SystemMemory() const {
  MutexLock lk(mu_);
  return system_->used[kMemory];
}
uint64_t ResourceManager::SystemStreams(bool inbound) const {
  MutexLock lk(mu_);
  return system_->used[inbound ? kStreamsIn : kStreamsOut];
}
uint64_t ResourceManager::SystemConns(bool inbound) const {
  MutexLock lk(mu_);
  return system_->used[inbound ? kConnsIn : kConnsOut];
}

// ------------------------------------------------------------------ scopes

ResourceScope::ResourceScope(std::shared_ptr<ResourceManager> rm)
    : rm_(std::move(rm)), own_(std::make_shared<Node>()) {}

std::vector<Node*> ResourceScope::chainLocked() {
  std::vector<Node*> c{own_.get()};
  for (auto& p : parents_) c.push_back(p.get());
  return c;
}

bool ResourceScope::ReserveMemory(uint64_t n) {
  if (n == 0) return true;
  MutexLock lk(rm_->mu_);
  return ResourceManager::reserveLocked(chainLocked(), kMemory, n);
}

void ResourceScope::ReleaseMemory(uint64_t n) {
  if (n == 0) return;
  MutexLock lk(rm_->mu_);
  ResourceManager::releaseLocked(chainLocked(), kMemory, std::min(n, own_->used[kMemory]));
}

uint64_t ResourceScope::MemoryUsed() const {
  MutexLock lk(rm_->mu_);
  return own_->used[kMemory];
}

ConnScope::ConnScope(std::shared_ptr<ResourceManager> rm, bool inbound)
    : ResourceScope(std::move(rm)), inbound_(inbound) {
  const auto& l = rm_->limits_;
  own_->limit[kMemory] = l.conn_memory;
  own_->limit[kStreamsIn] = l.conn_streams_in;
  own_->limit[kStreamsOut] = l.conn_streams_out;
  own_->limit[kConnsIn] = own_->limit[kConnsOut] = 1;
  own_->used[inbound ? kConnsIn : kConnsOut] = 1;
  parents_.push_back(rm_->system_);
}

ConnScope::~ConnScope() {
  MutexLock lk(rm_->mu_);
  auto chain = chainLocked();
  ResourceManager::releaseLocked(chain, kMemory, own_->used[kMemory]);
  ResourceManager::releaseLocked(chain, inbound_ ? kConnsIn : kConnsOut, 1);
  parents_.clear();
  peer_node_.reset();
  if (!peer_.empty()) rm_->dropIfUnusedLocked(rm_->peers_, peer_);
}

Status ConnScope::SetPeer(const std::string& peer) {
  MutexLock lk(rm_->mu_);
  if (peer_node_) return Error("connection already has a peer");
  auto node = rm_->joinScopeLocked(rm_->peers_, peer, true, inbound_ ? kConnsIn : kConnsOut, own_->used[kMemory]);
  if (!node) return Error("peer connection limit reached", ErrorKind::kOther);
  peer_ = peer;
  peer_node_ = node;
  // The chain is conn → peer → system.
  parents_.insert(parents_.begin(), node);
  return Ok();
}

Result<std::shared_ptr<StreamScope>> ConnScope::OpenStream(bool inbound) {
  MutexLock lk(rm_->mu_);
  if (!ResourceManager::reserveLocked(chainLocked(), inbound ? kStreamsIn : kStreamsOut, 1))
    return Error("stream limit reached", ErrorKind::kOther);
  return std::shared_ptr<StreamScope>(new StreamScope(shared_from_this(), inbound));
}

StreamScope::StreamScope(std::shared_ptr<ConnScope> conn, bool inbound)
    : ResourceScope(conn->rm_), conn_(std::move(conn)), inbound_(inbound) {
  own_->limit[kMemory] = rm_->limits_.stream_memory;
  own_->limit[kStreamsIn] = own_->limit[kStreamsOut] = 1;
  own_->used[inbound ? kStreamsIn : kStreamsOut] = 1;
  // Called with the manager's mutex held: the conn's chain is stable.
  parents_.push_back(conn_->own_);
  for (auto& p : conn_->parents_) parents_.push_back(p);
}

StreamScope::~StreamScope() {
  MutexLock lk(rm_->mu_);
  auto chain = chainLocked();
  ResourceManager::releaseLocked(chain, kMemory, own_->used[kMemory]);
  ResourceManager::releaseLocked(chain, inbound_ ? kStreamsIn : kStreamsOut, 1);
  parents_.clear();
  if (!protocol_.empty()) rm_->dropIfUnusedLocked(rm_->protocols_, protocol_);
}

Status StreamScope::SetProtocol(const std::string& protocol) {
  MutexLock lk(rm_->mu_);
  if (!protocol_.empty()) return Error("stream already has a protocol");
  auto node = rm_->joinScopeLocked(rm_->protocols_, protocol, false, inbound_ ? kStreamsIn : kStreamsOut,
                                   own_->used[kMemory]);
  if (!node) return Error("protocol stream limit reached", ErrorKind::kOther);
  protocol_ = protocol;
  parents_.push_back(node);
  return Ok();
}

// ------------------------------------------------------------- reservation

bool MemoryReservation::Grow(uint64_t n) {
  if (!scope_ || !scope_->ReserveMemory(n)) return false;
  size_ += n;
  return true;
}

void MemoryReservation::Shrink(uint64_t n) {
  n = std::min(n, size_);
  if (n == 0 || !scope_) return;
  scope_->ReleaseMemory(n);
  size_ -= n;
}

}  // namespace tallyrig::p2p
