// The gossip message handler: turns every envelope the node accepted into its
// effect here. Announced tokens and observed transfers are stored and handed
// to the miner as "validation" work; block announcements go to the block
// observer; hellos, pings, stamps and chat are only logged. It sends nothing.
//
// HandleMessage runs on the node's six reader tasks at once. The hooks are
// installed while those tasks already dispatch, so each is swapped whole: a
// dispatch sees either no hook or the complete new one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/db.h"
#include "gossip/protocol.h"
#include "util/thread_annotations.h"
#include "util/value.h"

namespace tallyrig::gossip {

// Receives validation work: (work ID, work type, data).
using WorkSubmitter = std::function<void(const std::string& id, const std::string& type, const ValueMap& data)>;
// Receives block announcements: (the envelope's sender_id, payload).
using BlockObserver = std::function<void(const std::string& senderID, const BlockAnnouncePayload& p)>;

// Where the handler stores what it learns; must allow concurrent calls.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // A token already present is left unchanged and is no error.
  virtual Status InsertToken(const db::Token& t) = 0;
  // A txid already present is ignored; an unknown token_id is an error.
  virtual Status InsertTransfer(const db::Transfer& t) = 0;
};

class DatabaseRecordStore : public RecordStore {
 public:
  explicit DatabaseRecordStore(db::Database& db) : db_(db) {}
  Status InsertToken(const db::Token& t) override { return db_.InsertToken(t); }
  Status InsertTransfer(const db::Transfer& t) override { return db_.InsertTransfer(t); }

 private:
  db::Database& db_;
};

class Handler {
 public:
  // NewHandler: no hooks. store must outlive the handler.
  Handler(std::string nodeID, RecordStore& store);

  void SetWorkSubmitter(WorkSubmitter fn);
  void SetBlockObserver(BlockObserver fn);

  void HandleMessage(const GossipMessage& m);

 private:
  void handlePing(const GossipMessage& m);
  void handleHello(const GossipMessage& m);
  void handleChat(const GossipMessage& m);
  void handleTicketStamp(const GossipMessage& m);
  void handleAnnounceToken(const GossipMessage& m);
  void handleBlockAnnounce(const GossipMessage& m);
  void handleTransferEvent(const GossipMessage& m);

  std::shared_ptr<const WorkSubmitter> workSubmitter() const;
  std::shared_ptr<const BlockObserver> blockObserver() const;

  const std::string nodeID_;  // consulted by no step
  RecordStore& store_;
  mutable Mutex hooksMu_;
  std::shared_ptr<const WorkSubmitter> submitWork_ GUARDED_BY(hooksMu_);
  std::shared_ptr<const BlockObserver> blockObserver_ GUARDED_BY(hooksMu_);
};

}  // namespace tallyrig::gossip
