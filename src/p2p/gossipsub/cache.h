// The router's message cache: the encoded messages of the last few heartbeat
// windows, by message ID, for answering IWANT and for building IHAVE.
//
// Insert puts a message into the current window; Shift opens a new window
// and forgets the messages of windows older than historyLength. Gossip is
// built from the newest historyGossip windows only, so that a peer asking
// for an ID we announced finds it still cached. Each cached message counts
// the IWANT answers per peer, so one peer cannot make us send the same
// message over and over. Not thread-safe: the router's lock guards it.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/peer_id.h"
#include "util/encoding.h"

namespace tallyrig::p2p {

class MessageCache {
 public:
  MessageCache(int historyLength, int historyGossip);

  // False (and nothing changes) when the ID is cached already.
  bool Insert(const std::string& id, const std::string& topic, Bytes encoded);
  bool Contains(const std::string& id) const { return entries_.count(id) != 0; }
  // The encoded message for an IWANT from peer, or null when it is not
  // cached or that peer already had it maxTransmissions times.
  const Bytes* GetForPeer(const std::string& id, const PeerID& peer, int maxTransmissions);
  // IDs of the topic's messages in the newest historyGossip windows.
  std::vector<std::string> GossipIDs(const std::string& topic) const;
  void Shift();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    Bytes encoded;  // the Message protobuf
    std::string topic;
    std::unordered_map<PeerID, int> sent;
  };
  const size_t historyLength_;
  const size_t historyGossip_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::vector<std::string>> windows_;  // newest first
};

}  // namespace tallyrig::p2p
