#include "gossip/receive_log.h"

namespace tallyrig::gossip {
namespace {

thread_local const ReceiveScope* current = nullptr;

}  // namespace

ReceiveScope::ReceiveScope(LogLimiter& limiter, std::string_view receivedFrom, LogLimiter* items)
    : outer_(current), limiter_(limiter), items_(items), from_(receivedFrom) {
  current = this;
}

// Restoring the outer scope relies on scopes closing in reverse order on their own thread.
ReceiveScope::~ReceiveScope() { current = outer_; }

bool ReceiveLogAllowed() {
  if (current == nullptr) return true;
  return current->limiter_.Allow(current->from_);
}

bool ItemLogAllowed() {
  if (current == nullptr || current->items_ == nullptr) return true;
  return current->items_->Allow(current->from_);
}

}  // namespace tallyrig::gossip
