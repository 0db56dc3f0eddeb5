// Accounting of what peers can make us hold: connections, pending inbound
// handshakes, streams and memory, each at several scopes (the whole system,
// one peer, one protocol, one connection, one stream). A reservation is made
// before the resource is taken and fails when any scope on its way up would
// pass its limit; the caller then refuses the thing (resets the stream,
// closes the connection) and the node goes on.
//
// Scopes form a chain: a stream counts against its connection, its peer,
// its protocol (once negotiated) and the system; a connection against its
// peer (once the handshake named it) and the system. All accounting is under
// one mutex: reservations are per frame or per connection, never per byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

struct ResourceLimits {
  // Memory, in bytes.
  uint64_t system_memory = 0;
  uint64_t peer_memory = 0;
  uint64_t conn_memory = 0;
  uint64_t protocol_memory = 0;
  uint64_t stream_memory = 0;
  // Established connections.
  uint32_t system_conns_in = 0, system_conns_out = 0;
  uint32_t peer_conns_in = 0, peer_conns_out = 0;
  // Inbound connections still in their handshake. A new one past either cap
  // evicts the oldest pending one (of that address, or of all) instead of
  // being refused, so silent sockets cannot lock honest peers out.
  uint32_t pending_inbound = 0;
  uint32_t pending_inbound_per_ip = 0;
  // An inbound connection that sends nothing for this long is closed.
  std::chrono::milliseconds first_bytes_timeout{0};
  // Streams.
  uint32_t system_streams_in = 0, system_streams_out = 0;
  uint32_t peer_streams_in = 0, peer_streams_out = 0;
  uint32_t protocol_streams_in = 0, protocol_streams_out = 0;
  uint32_t conn_streams_in = 0, conn_streams_out = 0;

  // Limits for a machine with this much memory.
  static ResourceLimits ForMemory(uint64_t machine_bytes);
  // ForMemory of this machine's physical memory.
  static ResourceLimits Default();
};

class ResourceManager;

namespace rm_detail {
enum Res : size_t { kMemory, kConnsIn, kConnsOut, kStreamsIn, kStreamsOut, kNumRes };
struct Node {
  std::array<uint64_t, kNumRes> limit{};
  std::array<uint64_t, kNumRes> used{};
};
}  // namespace rm_detail

// One scope's handle: memory reserved through it counts against it and all
// scopes above it.
class ResourceScope {
 public:
  virtual ~ResourceScope() = default;
  ResourceScope(const ResourceScope&) = delete;
  ResourceScope& operator=(const ResourceScope&) = delete;
  bool ReserveMemory(uint64_t n);
  void ReleaseMemory(uint64_t n);
  uint64_t MemoryUsed() const;
  const std::shared_ptr<ResourceManager>& manager() const { return rm_; }

 protected:
  explicit ResourceScope(std::shared_ptr<ResourceManager> rm);
  // Under the manager's mutex.
  std::vector<rm_detail::Node*> chainLocked();
  std::shared_ptr<ResourceManager> rm_;
  std::shared_ptr<rm_detail::Node> own_;
  std::vector<std::shared_ptr<rm_detail::Node>> parents_;
};

class StreamScope;

class ConnScope : public ResourceScope, public std::enable_shared_from_this<ConnScope> {
 public:
  ~ConnScope() override;
  bool inbound() const { return inbound_; }
  // Moves the connection under its peer's scope once the handshake named it;
  // fails when the peer already holds its limit of connections or memory.
  Status SetPeer(const std::string& peer);
  Result<std::shared_ptr<StreamScope>> OpenStream(bool inbound);

 private:
  friend class ResourceManager;
  friend class StreamScope;
  ConnScope(std::shared_ptr<ResourceManager> rm, bool inbound);
  bool inbound_;
  std::string peer_;
  std::shared_ptr<rm_detail::Node> peer_node_;
};

class StreamScope : public ResourceScope {
 public:
  ~StreamScope() override;
  bool inbound() const { return inbound_; }
  // Counts the stream against its protocol once negotiated.
  Status SetProtocol(const std::string& protocol);

 private:
  friend class ConnScope;
  StreamScope(std::shared_ptr<ConnScope> conn, bool inbound);
  std::shared_ptr<ConnScope> conn_;
  bool inbound_;
  std::string protocol_;
};

// Memory held for as long as this object lives, grown and shrunk with the
// buffer it accounts for.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(std::shared_ptr<ResourceScope> scope) : scope_(std::move(scope)) {}
  ~MemoryReservation() { Shrink(size_); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  bool Grow(uint64_t n);
  void Shrink(uint64_t n);
  uint64_t size() const { return size_; }

 private:
  std::shared_ptr<ResourceScope> scope_;
  uint64_t size_ = 0;
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  static std::shared_ptr<ResourceManager> New(ResourceLimits limits);
  const ResourceLimits& limits() const { return limits_; }
  // A connection's scope, before its handshake; fails at the system limit.
  Result<std::shared_ptr<ConnScope>> OpenConnection(bool inbound);

  // What the system scope holds now (for tests and status).
  uint64_t SystemMemory() const;
  uint64_t SystemStreams(bool inbound) const;
  uint64_t SystemConns(bool inbound) const;

 private:
  friend class ResourceScope;
  friend class ConnScope;
  friend class StreamScope;
  explicit ResourceManager(ResourceLimits limits);
  // Reserves n of r on every node, or on none.
  static bool reserveLocked(const std::vector<rm_detail::Node*>& chain, rm_detail::Res r, uint64_t n);
  static void releaseLocked(const std::vector<rm_detail::Node*>& chain, rm_detail::Res r, uint64_t n);
  std::shared_ptr<rm_detail::Node> scopeLocked(std::map<std::string, std::shared_ptr<rm_detail::Node>>& m,
                                               const std::string& key, bool peer) REQUIRES(mu_);
  void dropIfUnusedLocked(std::map<std::string, std::shared_ptr<rm_detail::Node>>& m, const std::string& key)
      REQUIRES(mu_);
  // The named scope with one r and `memory` bytes reserved on it (all or
  // nothing); null when that is over its limits, and the scope is then
  // dropped again unless something else holds it.
  std::shared_ptr<rm_detail::Node> joinScopeLocked(std::map<std::string, std::shared_ptr<rm_detail::Node>>& m,
                                                   const std::string& key, bool peer, rm_detail::Res r, uint64_t memory)
      REQUIRES(mu_);

  // Guards every scope's nodes and chain as well as the members below.
  mutable Mutex mu_;
  ResourceLimits limits_;
  const std::shared_ptr<rm_detail::Node> system_;
  std::map<std::string, std::shared_ptr<rm_detail::Node>> peers_ GUARDED_BY(mu_), protocols_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::p2p
