#include "p2p/gossipsub/subs.h"

namespace tallyrig::p2p {

std::pair<uint64_t, bool> LocalSubscriptions::Add(const std::string& topic, SubscriptionHandler fn) {
  uint64_t id = next_++;
  bool first = !handlers_.count(topic);
  handlers_[topic][id] = std::move(fn);
  topicOf_[id] = topic;
  return {id, first};
}

std::optional<std::string> LocalSubscriptions::Remove(uint64_t id) {
  auto it = topicOf_.find(id);
  if (it == topicOf_.end()) return std::nullopt;
  std::string topic = std::move(it->second);
  topicOf_.erase(it);
  auto h = handlers_.find(topic);
  if (h == handlers_.end()) return std::nullopt;
  h->second.erase(id);
  if (!h->second.empty()) return std::nullopt;
  handlers_.erase(h);
  return topic;
}

std::vector<SubscriptionHandler> LocalSubscriptions::Handlers(const std::string& topic) const {
  std::vector<SubscriptionHandler> out;
  if (auto h = handlers_.find(topic); h != handlers_.end())
    for (const auto& [id, fn] : h->second) out.push_back(fn);
  return out;
}

std::vector<std::string> LocalSubscriptions::Topics() const {
  std::vector<std::string> out;
  for (const auto& [topic, h] : handlers_) out.push_back(topic);
  return out;
}

void LocalSubscriptions::SetValidator(const std::string& topic, TopicValidator v) {
  if (v) validators_[topic] = std::move(v);
  else validators_.erase(topic);
}

TopicValidator LocalSubscriptions::Validator(const std::string& topic) const {
  auto it = validators_.find(topic);
  return it == validators_.end() ? TopicValidator() : it->second;
}

}  // namespace tallyrig::p2p
