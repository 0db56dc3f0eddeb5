// The six gossip topics and which message type travels on which.
#pragma once

#include <array>
#include <string_view>

namespace tallyrig::gossip {

inline constexpr std::string_view kTopicTokens = "$KVX/tokens/v1";
inline constexpr std::string_view kTopicTransfers = "$KVX/transfers/v1";
inline constexpr std::string_view kTopicStamps = "$KVX/stamps/v1";
inline constexpr std::string_view kTopicChat = "$KVX/chat/v1";
inline constexpr std::string_view kTopicContent = "$KVX/content/v1";
inline constexpr std::string_view kTopicBlocks = "$KVX/blocks/v1";

// Every type not sent elsewhere, and any unknown text, goes to the tokens
// topic.
std::string_view TopicForType(std::string_view type);

// The six topics in their fixed order.
const std::array<std::string_view, 6>& AllTopics();

}  // namespace tallyrig::gossip
