/*
 * Maps message types to topic names by exact comparison and lists the topics; both answers refer
 * to constants with static lifetime.
 */
#include "gossip/topics.h"

#include "gossip/protocol.h"

namespace tallyrig::gossip {

std::string_view TopicForType(std::string_view type) {
  if (type == msgtype::kTransferEvent || type == msgtype::kHolderUpdate) return kTopicTransfers;
  if (type == msgtype::kContentRequest || type == msgtype::kContentOffer) return kTopicContent;
  if (type == msgtype::kTicketStamp) return kTopicStamps;
  if (type == msgtype::kChatMessage) return kTopicChat;
  if (type == msgtype::kBlockAnnounce) return kTopicBlocks;
  // The handshake, peer list, ping and token types end here, as does "chat_message", because the
  // comparison is case-sensitive.
  return kTopicTokens;
}

const std::array<std::string_view, 6>& AllTopics() {
  static constexpr std::array<std::string_view, 6> kAll = {kTopicTokens, kTopicTransfers, kTopicStamps,
                                                           kTopicChat,   kTopicContent,   kTopicBlocks};
  return kAll;
}

}  // namespace tallyrig::gossip
