// Our own side of the topics: the local subscribers' callbacks and the
// topic validators. The first handler of a topic is what joins it and
// removing the last one leaves it; the router acts on both. Not
// thread-safe: the router's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/peer_id.h"
#include "util/encoding.h"

namespace tallyrig::p2p {

struct PubSubMessage {
  std::string topic;
  Bytes data;
  PeerID from;  // author
  Bytes seqno;
  PeerID received_from;
  std::string id;
};

using SubscriptionHandler = std::function<void(const PubSubMessage&)>;
// A topic validator's verdict. Only an accepted message is delivered,
// cached and forwarded; a rejected one counts against the peer it came
// from; an ignored one is dropped without blame (a copy of something known).
enum class ValidationResult { kAccept, kReject, kIgnore };
// Runs once per message ID, on the router's threads, without the router's
// lock; it must not block.
using TopicValidator = std::function<ValidationResult(const PubSubMessage&)>;

class LocalSubscriptions {
 public:
  // The handler's ID (never 0), and whether it is the topic's first.
  std::pair<uint64_t, bool> Add(const std::string& topic, SubscriptionHandler fn);
  // The topic when id was its last handler, so that we leave it.
  std::optional<std::string> Remove(uint64_t id);
  bool Joined(const std::string& topic) const { return handlers_.count(topic) != 0; }
  std::vector<SubscriptionHandler> Handlers(const std::string& topic) const;
  std::vector<std::string> Topics() const;
  // Drops every handler; IDs handed out stay known, so removing one later
  // is harmless.
  void Clear() { handlers_.clear(); }

  // An empty validator removes the topic's.
  void SetValidator(const std::string& topic, TopicValidator v);
  TopicValidator Validator(const std::string& topic) const;

 private:
  std::map<std::string, std::map<uint64_t, SubscriptionHandler>> handlers_;
  std::map<uint64_t, std::string> topicOf_;
  uint64_t next_ = 1;
  std::map<std::string, TopicValidator> validators_;
};

}  // namespace tallyrig::p2p
