// Log lines about received messages, limited per peer the message came from.
//
// A peer can provoke most receive-side lines at will and for free (an
// undecodable envelope, an invalid one, a refused block, a chat line), so
// they are written through ReceiveLogf, which consults the LogLimiter of the
// node that is handling the message, keyed by the peer it was received from
// (the envelope's sender_id is the sender's own claim and costs nothing to
// vary). The node opens a ReceiveScope around each received message on its
// reader task; everything called from there (handler, block acceptance)
// sees it. Outside a scope (direct calls) lines are written unlimited.
#pragma once

#include <string_view>

#include "util/log.h"
#include "util/log_limit.h"

namespace tallyrig::gossip {

class ReceiveScope {
 public:
  // All must outlive the scope. Scopes nest (the inner one applies). items,
  // when given, limits the per-item lines (ItemLogf) separately, so that a
  // peer's flood of valid messages cannot silence the lines about its
  // invalid ones, nor the reverse.
  ReceiveScope(LogLimiter& limiter, std::string_view receivedFrom, LogLimiter* items = nullptr);
  ~ReceiveScope();
  ReceiveScope(const ReceiveScope&) = delete;
  ReceiveScope& operator=(const ReceiveScope&) = delete;

 private:
  const ReceiveScope* outer_;
  friend bool ReceiveLogAllowed();
  friend bool ItemLogAllowed();
  LogLimiter& limiter_;
  LogLimiter* items_;
  std::string_view from_;
};

// True outside a scope, else what the scope's limiter allows for its peer.
bool ReceiveLogAllowed();

// True outside a scope or one without an item limiter, else what that
// limiter allows for the scope's peer.
bool ItemLogAllowed();

// The lines written once per handled item ("Token discovered", "Transfer",
// "Accepted peer block"): every one at honest rates, a summary under a
// flood.
template <typename... Args>
void ItemLogf(fmt::format_string<Args...> f, Args&&... args) {
  if (ItemLogAllowed()) Logf(f, std::forward<Args>(args)...);
}

template <typename... Args>
void ReceiveLogf(fmt::format_string<Args...> f, Args&&... args) {
  if (ReceiveLogAllowed()) Logf(f, std::forward<Args>(args)...);
}

}  // namespace tallyrig::gossip
