// AutoNAT ("/libp2p/autonat/1.0.0"): learning whether this host can be
// reached from outside, by asking connected peers to dial us back, and doing
// the same for them.
//
// Server side: a DIAL request is answered by dialling only addresses whose IP
// is the one the request came from (anything else would let a peer point us
// at a third party), with a fresh connection, under one time limit for the
// whole dial-back, and only a few times per peer and per interval in all.
//
// Client side: every so often a few connected peers that serve the protocol
// are asked to dial our addresses. Each answer is one vote, kept per IP the
// answering peer connects from, so one peer (or many on one machine) cannot
// outvote the rest; the reachability changes only when `confidence` IPs
// agree and outnumber the others.
//
// Threads: state is behind a mutex; the coroutines run on the host's
// io_context. ProbeBlocking must not be called from the host's threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/discovery/kad/kad.h"
#include "p2p/host/host.h"

namespace tallyrig::p2p {

inline constexpr const char* kAutoNATProtocol = "/libp2p/autonat/1.0.0";

namespace autonat {

enum class MessageType : int { kDial = 0, kDialResponse = 1 };
enum class ResponseStatus : int {
  kOK = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

struct Message {
  MessageType type = MessageType::kDial;
  // DIAL
  bool has_dial = false;
  Bytes peer_id;
  std::vector<Bytes> addrs;
  // DIAL_RESPONSE
  bool has_response = false;
  int status = 0;
  std::string status_text;
  Bytes addr;

  Bytes Encode() const;
  // Bounded by kMaxMessageSize (the caller's read) and kMaxAddrs.
  static Result<Message> Decode(std::span<const uint8_t> b);
};

// Largest message read from a peer, either way.
inline constexpr size_t kMaxMessageSize = 4096;
// Addresses accepted in one DIAL request.
inline constexpr size_t kMaxAddrs = 64;

const char* StatusName(int status);

}  // namespace autonat

struct AutoNATSettings {
  // --- serving other peers
  bool serve = true;
  // Whole dial-back of one request (every address tried, handshakes included).
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(15);
  // Accepted requests: per peer and in all, per throttle_interval. Requests
  // past either are refused without dialling.
  int throttle_peer_max = 3;
  int throttle_global_max = 30;
  std::chrono::steady_clock::duration throttle_interval = std::chrono::minutes(1);
  // Addresses (after filtering) dialled for one request.
  size_t max_dial_addrs = 8;
  // A requester must send its request (and take our answer) within this.
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(10);

  // --- learning our own reachability
  bool probe = true;
  std::chrono::steady_clock::duration boot_delay = std::chrono::seconds(15);
  // While reachability is unknown; doubled after a round that got no answer,
  // up to refresh_interval.
  std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(90);
  // Once public or private.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(15);
  // One request, our side (the server's dial-back included).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  // A peer is asked again only after this.
  std::chrono::steady_clock::duration peer_cooldown = std::chrono::seconds(90);
  int peers_per_round = 4;
  // Agreeing IPs needed to decide.
  int confidence = 3;
  // Votes older than this no longer count.
  std::chrono::steady_clock::duration vote_ttl = std::chrono::hours(1);
};

class AutoNAT {
 public:
  // Registers the protocol handler when settings.serve, and starts the probe
  // task when settings.probe.
  static Result<std::unique_ptr<AutoNAT>> New(Host& host, AutoNATSettings settings = {});
  ~AutoNAT();
  AutoNAT(const AutoNAT&) = delete;
  AutoNAT& operator=(const AutoNAT&) = delete;

  // Stops the probe task and takes the handler off the host; idempotent.
  void Close();

  Reachability Status() const;
  // Called (on a host thread, without locks held) whenever the status changes.
  void SetStatusHandler(std::function<void(Reachability)> fn);

  // One round of requests now, waiting for every answer; the status after it.
  Reachability ProbeBlocking();

  struct Counters {
    uint64_t requests = 0;      // DIAL requests that reached the handler
    uint64_t refused = 0;       // refused by a rate limit or for want of a dialable address
    uint64_t dialbacks = 0;     // requests we dialled for
    uint64_t dialback_ok = 0;   // ... of which reached the requester
    uint64_t bad_requests = 0;  // malformed, oversized, or naming another peer
  };
  Counters ServerCounters() const;

  struct Core;

 private:
  explicit AutoNAT(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

const char* ReachabilityName(Reachability r);

}  // namespace tallyrig::p2p
