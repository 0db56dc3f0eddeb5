#include "p2p/gossipsub.h"

#include <algorithm>

#include "p2p/gossipsub_mesh.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

// Put in front of the encoded message both when signing in prepare and when verifying in
// validateMessage. The two must use the same bytes or no signature matches.
constexpr std::string_view kSignPrefix = "libp2p-pubsub:";
// Room for the RPC framing around a largest message.
constexpr size_t kFrameOverhead = 64 * 1024;
// Bytes a writer hands to the stream in one write.
constexpr size_t kWriteBatch = 256 * 1024;
// Bounds the topic set kept for one peer. At the limit new topics are passed over, while
// unsubscribing and repeating a known topic still work.
constexpr size_t kMaxTopicsPerPeer = 4096;

// With sequence numbers of a fixed eight bytes, the same number from two authors still gives two
// IDs.
std::string IdOf(std::span<const uint8_t> from, std::span<const uint8_t> seqno) {
  std::string id(from.begin(), from.end());
  id.append(seqno.begin(), seqno.end());
  return id;
}

Bytes PublishFrame(const Bytes& encoded) {
  Bytes f;
  f.reserve(encoded.size() + 6);
  f.push_back(0x12);  // RPC.publish, length-delimited
  AppendUvarint(f, encoded.size());
  f.insert(f.end(), encoded.begin(), encoded.end());
  return f;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The IP address of a stream's remote end as text, "" when it has none.
std::string IpOf(const Multiaddr& a) {
  std::string t = a.ToString();
  for (std::string_view proto : {"/ip4/", "/ip6/"})
    if (t.rfind(proto, 0) == 0) {
      auto end = t.find('/', proto.size());
      return t.substr(proto.size(), end == std::string::npos ? std::string::npos : end - proto.size());
    }
  return {};
}

// Counts a running router coroutine for Idle().
struct ActiveGuard {
  explicit ActiveGuard(std::atomic<int>& a) : a_(a) {}
  ~ActiveGuard() { a_--; }
  std::atomic<int>& a_;
};

}  // namespace

struct GossipSub::Peer {
  PeerID id;
  std::string protocol;
  std::shared_ptr<Stream> out;
  std::shared_ptr<Stream> in;
  bool opening = false;
  bool writing = false;
  bool outbound = false;
  bool gone = false;
  OutQueue queue;
  bool stalled = false;
  // When the peer appeared; frames wait for its stream only for a while.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Since when its queue has been refusing frames; reset once it drains.
  std::optional<std::chrono::steady_clock::time_point> fullSince;
  std::set<std::string> topics;
  int ihaveRecv = 0;
  size_t iasked = 0;
  std::unordered_map<std::string, uint64_t> dontWant;  // message ID -> heartbeat it expires at

  bool meshsub() const { return protocol.rfind("/meshsub/", 0) == 0; }
  bool v11() const { return meshsub() && protocol != kMeshsub10; }
  bool v12() const { return protocol == kMeshsub12 || protocol == kMeshsub13; }

  Peer(PeerID pid, const GossipSubParams& params, OutBudget& budget)
      : id(std::move(pid)), queue(params.MaxQueuedFrames, params.MaxQueuedBytes, budget) {}
};

GossipSub::GossipSub(Host& host, GossipSubParams params)
    : host_(host),
      params_(std::move(params)),
      cache_(params_.HistoryLength, params_.HistoryGossip),
      seen_(params_.SeenTTL, params_.MaxSeen),
      score_(params_.Score),
      outBudget_(params_.MaxQueuedBytesTotal) {
  MutexLock lk(mu_);
  std::random_device rd;
  rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
  // Sequence numbers start at the clock so that they keep rising across
  // restarts under the same identity.
  seqno_ = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

GossipSub::~GossipSub() = default;

// Construction and start are two steps because start calls shared_from_this, which throws unless a
// shared_ptr already owns the object.
std::shared_ptr<GossipSub> GossipSub::New(Host& host, GossipSubParams params) {
  std::shared_ptr<GossipSub> g(new GossipSub(host, std::move(params)));
  g->start();
  return g;
}

void GossipSub::start() {
  std::weak_ptr<GossipSub> weak = shared_from_this();
  for (const auto& proto : params_.Protocols) {
    host_.SetStreamHandler(proto, [weak](std::shared_ptr<Stream> s) -> Task<void> {
      auto self = weak.lock();
      if (!self) {
        s->Reset();
        co_return;
      }
      self->active_++;
      auto loop = self->inboundLoop(s);
      co_await std::move(loop);
    });
  }
  host_.AddConnectednessListener([weak](const PeerID& p, bool connected) {
    if (auto self = weak.lock()) self->onConnectedness(p, connected);
  });
  // Peers that connected before the router existed.
  for (const auto& p : host_.ConnectedPeers()) onConnectedness(p, true);
  timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(host_.io()));
  active_++;
  asio::co_spawn(timer_->get_executor(), heartbeatLoop(), asio::detached);
}

void GossipSub::Stop() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, p] : peers_) {
      p->gone = true;
      if (p->in) streams.push_back(std::move(p->in));
      if (p->out) streams.push_back(std::move(p->out));
      p->queue.Clear();
    }
    peers_.clear();
    topicPeers_.clear();
    mesh_.clear();
    fanout_.clear();
    subs_.clear();
  }
  for (const auto& proto : params_.Protocols) host_.RemoveStreamHandler(proto);
  for (auto& s : streams) s->Reset();
  asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
}

// ------------------------------------------------------------ peers

void GossipSub::onConnectedness(const PeerID& pid, bool connected) {
  bool outbound = connected && host_.IsOutbound(pid);
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    if (!connected) {
      removePeerLocked(pid);
      score_.RemovePeer(pid, Clock::now());
      return;
    }
    // No IP is known yet; SetIP supplies it once a stream exists. The peer is added before the
    // score is read, so a record kept from an earlier connection counts in the test below.
    score_.AddPeer(pid, "");
    if (score_.Score(pid) >= params_.Score.GraylistThreshold) {
      auto& p = peers_[pid];
      if (!p) p = std::make_shared<Peer>(pid, params_, outBudget_);
      // Once true it stays true for the life of the entry, even if a later report finds the
      // connection inbound.
      p->outbound = p->outbound || outbound;
      maybeOpenLocked(p);
      return;
    }
  }
  // Back within the time its bad record is kept.
  host_.ClosePeer(pid);
}

void GossipSub::maybeOpenLocked(const std::shared_ptr<Peer>& p) {
  if (p->out || p->opening || p->gone || stopped_) return;
  p->opening = true;
  active_++;
  asio::co_spawn(host_.io(), openStream(p->id), asio::detached);
}

void GossipSub::removePeerLocked(const PeerID& pid) {
  auto it = peers_.find(pid);
  if (it == peers_.end()) return;
  auto p = it->second;
  p->gone = true;
  if (p->in) p->in->Reset();
  if (p->out) p->out->Reset();
  p->in.reset();
  p->out.reset();
  p->queue.Clear();
  for (const auto& t : p->topics) {
    auto tp = topicPeers_.find(t);
    if (tp != topicPeers_.end()) {
      tp->second.erase(pid);
      if (tp->second.empty()) topicPeers_.erase(tp);
    }
  }
  for (auto& [t, m] : mesh_) m.erase(pid);
  for (auto& [t, m] : fanout_) m.erase(pid);
  peers_.erase(it);
}

void GossipSub::dropPeer(const PeerID& pid) {
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stats_.dropped_peers++;
    removePeerLocked(pid);
  }
  // Called after the lock is released: should the host report the disconnect on this same thread,
  // onConnectedness would need mu_.
  host_.ClosePeer(pid);
}

Task<void> GossipSub::openStream(PeerID pid) {
  auto self = shared_from_this();
  ActiveGuard guard(active_);
  // Named arguments: g++ 12 mishandles temporaries in co_await expressions.
  std::vector<std::string> protos = params_.Protocols;
  auto r = co_await host_.NewStream(pid, protos);
  MutexLock lk(mu_);
  auto it = peers_.find(pid);
  if (it == peers_.end() || stopped_) {
    if (r.ok()) (*r)->Reset();
    co_return;
  }
  auto p = it->second;
  p->opening = false;
  if (!r.ok()) {
    // Not a pub/sub peer, or gone; its inbound stream retries. Nothing waits
    // for a stream meanwhile.
    p->queue.Clear();
    co_return;
  }
  p->out = *r;
  p->protocol = p->out->Protocol();
  score_.SetIP(pid, IpOf(p->out->RemoteAddr()));
  // Everything we are subscribed to goes first, in one RPC.
  RpcPB hello = helloLocked();
  if (!hello.empty() && !p->queue.PushFront(EncodeRpc(hello))) stats_.dropped_frames++;
  if (!p->queue.Empty() && !p->writing) {
    p->writing = true;
    active_++;
    asio::co_spawn(p->out->strand(), writer(p, p->out), asio::detached);
  }
}

Task<void> GossipSub::writer(std::shared_ptr<Peer> p, std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  ActiveGuard guard(active_);
  Bytes batch;
  for (;;) {
    batch.clear();
    {
      MutexLock lk(mu_);
      if (stopped_ || p->gone || p->out != s || p->queue.Empty()) {
        p->writing = false;
        co_return;
      }
      p->queue.TakeBatch(kWriteBatch, batch);
      if (p->queue.HalfEmpty()) {
        p->stalled = false;
        p->fullSince.reset();
      }
    }
    drained_.notify_all();
    auto st = co_await s->Write(batch);
    if (!st.ok()) {
      MutexLock lk(mu_);
      p->writing = false;
      if (p->out == s) {
        p->out.reset();
        p->queue.Clear();
      }
      co_return;
    }
  }
}

Task<void> GossipSub::inboundLoop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  ActiveGuard guard(active_);
  const PeerID pid = s->RemotePeer();
  {
    MutexLock lk(mu_);
    if (stopped_) {
      s->Reset();
      co_return;
    }
    auto& p = peers_[pid];
    if (!p) p = std::make_shared<Peer>(pid, params_, outBudget_);
    // One inbound stream per peer: a new one replaces the old.
    if (p->in && p->in != s) p->in->Reset();
    p->in = s;
    score_.SetIP(pid, IpOf(s->RemoteAddr()));
    if (p->protocol.empty()) p->protocol = s->Protocol();
    maybeOpenLocked(p);
  }
  bool garbage = false;
  for (;;) {
    auto frame = co_await s->ReadDelimited(params_.MaxMessageSize + kFrameOverhead);
    if (!frame.ok()) {
      garbage = frame.error().Is(ErrorKind::kInvalid);
      break;
    }
    auto rpc = DecodeRpc(*frame);
    if (!rpc.ok()) {
      garbage = true;
      break;
    }
    if (graylisted(pid)) continue;  // read and dropped unseen
    std::vector<std::pair<bool, PubSubMessage>> checked(rpc->publish.size());
    if (!checkMessages(pid, *rpc, checked)) break;
    handleRpc(pid, *rpc, checked);
  }
  {
    MutexLock lk(mu_);
    auto it = peers_.find(pid);
    if (it != peers_.end() && it->second->in == s) it->second->in.reset();
  }
  if (garbage) dropPeer(pid);
}

Task<void> GossipSub::pxDial(PeerID pid) {
  auto self = shared_from_this();
  ActiveGuard guard(active_);
  std::vector<Multiaddr> known;  // the peer store's addresses are used
  (void)co_await host_.Connect(pid, known);
  MutexLock lk(mu_);
  pendingPX_--;
}

Task<void> GossipSub::heartbeatLoop() {
  auto self = shared_from_this();
  ActiveGuard guard(active_);
  std::chrono::steady_clock::duration next = params_.HeartbeatInitialDelay;
  for (;;) {
    timer_->expires_after(next);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next = params_.HeartbeatInterval;
    std::vector<PeerID> disconnect;
    {
      MutexLock lk(mu_);
      if (stopped_) co_return;
      OutMap out;
      heartbeatLocked(out, disconnect);
      flushLocked(out);
    }
    for (const auto& p : disconnect) host_.ClosePeer(p);
  }
}

// ------------------------------------------------------------ messages

bool GossipSub::validateMessage(const PubSubMessagePB& m, PubSubMessage& msg) const {
  // An unsigned message, or one without author, sequence number or topic, is refused before any
  // costly work.
  if (!m.from || !m.seqno || !m.signature || m.topic.empty()) return false;
  if (m.seqno->size() != 8) return false;
  auto author = PeerID::FromBytes(*m.from);
  if (!author.ok()) return false;
  PublicKey key;
  // The key comes with the message or is embedded in the author's peer ID. One that comes along
  // must match that ID, otherwise anybody could sign with a key of their own under another's name.
  if (m.key) {
    auto k = PublicKey::Unmarshal(*m.key);
    if (!k.ok() || !author->MatchesKey(*k)) return false;
    key = std::move(k).value();
  } else {
    auto k = author->ExtractPublicKey();
    if (!k) return false;
    key = std::move(*k);
  }
  Bytes signedBytes(kSignPrefix.begin(), kSignPrefix.end());
  Bytes body = EncodeMessageForSigning(m);
  if (body.size() > params_.MaxMessageSize) return false;
  signedBytes.insert(signedBytes.end(), body.begin(), body.end());
  if (!key.Verify(signedBytes, *m.signature)) return false;
  // The message is filled in only once the signature holds, so on failure these fields keep their
  // defaults.
  msg.topic = m.topic;
  msg.data = m.data ? *m.data : Bytes{};
  msg.from = std::move(author).value();
  msg.seqno = *m.seqno;
  msg.id = IdOf(*m.from, *m.seqno);
  return true;
}

bool GossipSub::checkMessages(const PeerID& from, const RpcPB& rpc,
                              std::vector<std::pair<bool, PubSubMessage>>& checked) {
  // Which messages need checking: a message of a topic we are not in, our
  // own come back, or one whose ID was taken in or is being checked on
  // another stream is skipped here. The checks themselves run without the
  // lock.
  std::vector<std::string> ids(rpc.publish.size());
  std::vector<bool> todo(rpc.publish.size(), false);
  std::map<std::string, TopicValidator> validators;
  {
    MutexLock lk(mu_);
    if (stopped_) return false;
    for (size_t i = 0; i < rpc.publish.size(); i++) {
      const auto& m = rpc.publish[i];
      if (m.from && m.seqno) {
        if (!subs_.count(m.topic) || *m.from == host_.ID().bytes()) continue;
        std::string id = IdOf(*m.from, *m.seqno);
        if (seen_.Contains(id) || checking_.count(id)) {
          stats_.duplicates++;
          continue;
        }
        checking_.insert(id);
        ids[i] = std::move(id);
      }  // else malformed: rejected below
      todo[i] = true;
      auto v = validators_.find(m.topic);
      if (v != validators_.end()) validators[m.topic] = v->second;
    }
  }
  for (size_t i = 0; i < rpc.publish.size(); i++) {
    if (!todo[i]) continue;
    auto& [ok, msg] = checked[i];
    bool signedOk = validateMessage(rpc.publish[i], msg);
    auto verdict = signedOk ? ValidationResult::kAccept : ValidationResult::kReject;
    if (signedOk) {
      msg.received_from = from;
      auto v = validators.find(msg.topic);
      if (v != validators.end() && v->second) verdict = v->second(msg);
    }
    ok = verdict == ValidationResult::kAccept;
    MutexLock lk(mu_);
    if (!ids[i].empty()) checking_.erase(ids[i]);
    // A correctly signed message is taken in whatever the verdict, so its
    // copies are duplicates and never checked again; a badly signed one is
    // not, or a forger could block the genuine message by its ID.
    if (signedOk) {
      seen_.Mark(msg.id, Clock::now());
      score_.Delivered(msg.id);
    }
    if (verdict == ValidationResult::kAccept) score_.FirstDelivery(from);
    if (verdict == ValidationResult::kReject) {
      stats_.rejected++;
      score_.InvalidMessage(from);
    }
    if (verdict == ValidationResult::kIgnore) stats_.ignored++;
  }
  return true;
}

void GossipSub::handleRpc(const PeerID& from, RpcPB& rpc, std::vector<std::pair<bool, PubSubMessage>>& checked) {
  std::vector<std::pair<SubscriptionHandler, PubSubMessage>> deliveries;
  std::vector<PeerID> px;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    auto it = peers_.find(from);
    if (it == peers_.end()) return;
    auto p = it->second;
    handleSubscriptionsLocked(*p, rpc.subscriptions);
    for (size_t i = 0; i < rpc.publish.size(); i++)
      if (checked[i].first) handleMessageLocked(p, rpc.publish[i], checked[i].second, deliveries);
    if (p->meshsub() && !rpc.control.empty()) {
      RpcPB resp;
      handleIHaveLocked(*p, rpc.control.ihave, resp);
      handleIWantLocked(*p, rpc.control.iwant);
      handleGraftLocked(*p, rpc.control.graft, resp);
      handlePruneLocked(*p, rpc.control.prune, px);
      handleIDontWantLocked(*p, rpc.control.idontwant);
      if (!resp.empty()) sendLocked(from, resp);
    }
  }
  for (auto& [fn, m] : deliveries) fn(m);
  for (auto& pid : px) {
    active_++;
    asio::co_spawn(host_.io(), pxDial(pid), asio::detached);
  }
}

void GossipSub::handleSubscriptionsLocked(Peer& p, const std::vector<SubOptsPB>& subs) {
  for (const auto& so : subs) {
    if (so.topic.empty()) continue;
    if (so.subscribe) {
      if (p.topics.size() >= kMaxTopicsPerPeer && !p.topics.count(so.topic)) continue;
      p.topics.insert(so.topic);
      topicPeers_[so.topic].insert(p.id);
    } else {
      p.topics.erase(so.topic);
      auto tp = topicPeers_.find(so.topic);
      if (tp != topicPeers_.end()) {
        tp->second.erase(p.id);
        if (tp->second.empty()) topicPeers_.erase(tp);
      }
      if (auto m = mesh_.find(so.topic); m != mesh_.end()) m->second.erase(p.id);
      if (auto f = fanout_.find(so.topic); f != fanout_.end()) f->second.erase(p.id);
    }
  }
}

void GossipSub::handleMessageLocked(const std::shared_ptr<Peer>& src, const PubSubMessagePB& pb, PubSubMessage& msg,
                                    std::vector<std::pair<SubscriptionHandler, PubSubMessage>>& deliveries) {
  auto subs = subs_.find(msg.topic);
  if (subs == subs_.end()) return;  // left the topic meanwhile
  stats_.received++;
  Bytes enc = EncodeMessage(pb);
  if (enc.size() >= params_.IDontWantThreshold) {
    auto m = mesh_.find(msg.topic);
    if (m != mesh_.end()) {
      RpcPB idw;
      idw.control.idontwant.push_back({ToBytes(msg.id)});
      for (const auto& t : m->second) {
        if (t == src->id) continue;
        auto pt = peers_.find(t);
        if (pt != peers_.end() && pt->second->v12()) sendLocked(t, idw);
      }
    }
  }
  cache_.Insert(msg.id, msg.topic, enc);
  forwardLocked(msg.topic, msg.id, enc, src->id, msg.from, false);
  for (const auto& [id, fn] : subs->second) deliveries.emplace_back(fn, msg);
}

Status GossipSub::Publish(const std::string& topic, Bytes data) {
  PubSubMessagePB pb;
  pb.from = host_.ID().bytes();
  pb.data = std::move(data);
  pb.topic = topic;
  uint64_t sq;
  {
    MutexLock lk(mu_);
    if (stopped_) return Error("pubsub closed", ErrorKind::kClosed);
    sq = ++seqno_;
  }
  Bytes seq(8);
  for (int i = 0; i < 8; i++) seq[i] = static_cast<uint8_t>(sq >> (56 - 8 * i));
  pb.seqno = seq;
  Bytes toSign(kSignPrefix.begin(), kSignPrefix.end());
  Bytes body = EncodeMessageForSigning(pb);
  if (body.size() > params_.MaxMessageSize) return Error("message too large", ErrorKind::kInvalid);
  toSign.insert(toSign.end(), body.begin(), body.end());
  auto sig = host_.IdentityKey().Sign(toSign);
  if (!sig.ok()) return Error::Wrap("sign message", std::move(sig).error());
  pb.signature = std::move(sig).value();
  if (!host_.ID().ExtractPublicKey()) pb.key = host_.IdentityKey().GetPublic().Marshal();
  Bytes enc = EncodeMessage(pb);
  if (enc.size() > params_.MaxMessageSize) return Error("message too large", ErrorKind::kInvalid);

  PubSubMessage msg{topic, *pb.data, host_.ID(), seq, host_.ID(), IdOf(*pb.from, seq)};
  waitForRoom(topic);
  TopicValidator validator;
  {
    MutexLock lk(mu_);
    auto v = validators_.find(topic);
    if (v != validators_.end()) validator = v->second;
  }
  if (validator && validator(msg) != ValidationResult::kAccept) return Error("validation failed", ErrorKind::kInvalid);

  std::vector<SubscriptionHandler> local;
  {
    MutexLock lk(mu_);
    if (stopped_) return Error("pubsub closed", ErrorKind::kClosed);
    seen_.Mark(msg.id, Clock::now());
    cache_.Insert(msg.id, topic, enc);
    if (!subs_.count(topic)) {
      // Not joined: keep a fanout set for gossip about what we publish.
      lastPub_[topic] = Clock::now();
      auto& f = fanout_[topic];
      if (f.size() < static_cast<size_t>(params_.D)) {
        auto add = pickLocked(topic, params_.D - f.size(), [&](const Peer& p) REQUIRES(mu_) {
        return p.meshsub() && !f.count(p.id) && score_.Score(p.id) >= params_.Score.PublishThreshold;
      });
        f.insert(add.begin(), add.end());
      }
    }
    forwardLocked(topic, msg.id, enc, PeerID{}, PeerID{}, true);
    stats_.published++;
    if (auto s = subs_.find(topic); s != subs_.end())
      for (const auto& [id, fn] : s->second) local.push_back(fn);
  }
  for (auto& fn : local) fn(msg);
  return Ok();
}

void GossipSub::waitForRoom(const std::string& topic) {
  // The router's own threads must never block here: they are the ones that
  // drain the queues.
  if (params_.PublishWait.count() <= 0 || host_.io().get_executor().running_in_this_thread()) return;
  MutexLock lk(mu_);
  const auto deadline = Clock::now() + params_.PublishWait;
  std::vector<std::pair<std::shared_ptr<Peer>, uint64_t>> waiting;
  for (;;) {
    if (stopped_) return;
    waiting.clear();
    auto tp = topicPeers_.find(topic);
    if (tp != topicPeers_.end()) {
      for (const auto& id : tp->second) {
        auto it = peers_.find(id);
        if (it == peers_.end()) continue;
        const auto& p = it->second;
        if (!p->gone && p->out && !p->stalled && p->queue.NearlyFull()) waiting.emplace_back(p, p->queue.Drained());
      }
    }
    if (waiting.empty()) return;
    if (lk.WaitUntil(drained_, deadline) == std::cv_status::timeout) break;
  }
  // Out of time: whoever is still nearly full and took nothing since the
  // last look is stalled.
  for (auto& [p, before] : waiting)
    if (p->queue.Drained() == before && p->queue.NearlyFull()) p->stalled = true;
}

void GossipSub::forwardLocked(const std::string& topic, const std::string& id, const Bytes& encoded,
                              const PeerID& source, const PeerID& author, bool flood) {
  std::vector<std::shared_ptr<Peer>> targets;
  auto consider = [&](const PeerID& t) REQUIRES(mu_) {
    if (t == source || t == author) return;
    auto it = peers_.find(t);
    if (it == peers_.end()) return;
    if (it->second->dontWant.count(id)) return;
    targets.push_back(it->second);
  };
  auto tp = topicPeers_.find(topic);
  if (flood) {
    // Every peer of the topic, mesh or not: peers that connected before a
    // mesh formed must still get what we publish.
    if (tp != topicPeers_.end())
      for (const auto& t : tp->second)
        if (score_.Score(t) >= params_.Score.PublishThreshold) consider(t);
  } else {
    if (auto m = mesh_.find(topic); m != mesh_.end())
      for (const auto& t : m->second) consider(t);
    if (tp != topicPeers_.end())
      for (const auto& t : tp->second) {
        auto it = peers_.find(t);
        if (it != peers_.end() && !it->second->meshsub() && !it->second->protocol.empty()) consider(t);
      }
  }
  if (targets.empty()) return;
  Bytes frame = PublishFrame(encoded);
  for (auto& p : targets) sendFrameLocked(*p, frame);
}

// ------------------------------------------------------------ control

void GossipSub::handleIHaveLocked(Peer& p, const std::vector<ControlIHavePB>& ihave, RpcPB& resp) {
  if (ihave.empty() || score_.Score(p.id) < params_.Score.GossipThreshold) return;
  if (++p.ihaveRecv > params_.MaxIHaveMessages) return;
  if (p.iasked >= params_.MaxIHaveLength) return;
  std::vector<Bytes> want;
  std::unordered_set<std::string> asked;
  for (const auto& ih : ihave) {
    if (!mesh_.count(ih.topic)) continue;
    for (const auto& id : ih.ids) {
      std::string s(id.begin(), id.end());
      if (seen_.Contains(s) || !asked.insert(s).second) continue;
      want.push_back(id);
    }
  }
  if (want.empty()) return;
  std::shuffle(want.begin(), want.end(), rng_);
  size_t n = std::min(want.size(), params_.MaxIHaveLength - p.iasked);
  want.resize(n);
  p.iasked += n;
  std::vector<std::string> promised;
  for (const auto& id : want) promised.emplace_back(id.begin(), id.end());
  score_.Promise(p.id, promised, Clock::now(), rng_);
  resp.control.iwant.push_back(std::move(want));
}

void GossipSub::handleIWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& iwant) {
  if (iwant.empty() || score_.Score(p.id) < params_.Score.GossipThreshold) return;
  // Answers go out as RPCs of concatenated publish fields, each frame kept
  // within the size limit.
  Bytes frame;
  for (const auto& ids : iwant)
    for (const auto& id : ids) {
      const Bytes* enc = cache_.GetForPeer(std::string(id.begin(), id.end()), p.id, params_.GossipRetransmission);
      if (!enc) continue;
      Bytes f = PublishFrame(*enc);
      if (!frame.empty() && frame.size() + f.size() > params_.MaxMessageSize) {
        sendFrameLocked(p, std::move(frame));
        frame.clear();
      }
      frame.insert(frame.end(), f.begin(), f.end());
    }
  if (!frame.empty()) sendFrameLocked(p, std::move(frame));
}

void GossipSub::handleIDontWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& idontwant) {
  for (const auto& ids : idontwant)
    for (const auto& id : ids) {
      if (p.dontWant.size() >= params_.MaxIDontWant) return;
      p.dontWant[std::string(id.begin(), id.end())] = ticks_ + 3;
    }
}

void GossipSub::handleGraftLocked(Peer& p, const std::vector<std::string>& graft, RpcPB& resp) {
  for (const auto& topic : graft) {
    auto m = mesh_.find(topic);
    if (m == mesh_.end()) {
      // Not subscribed: refuse without peer exchange.
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (m->second.count(p.id)) continue;
    if (inBackoffLocked(p.id, topic)) {
      // Grafting during a backoff is a protocol violation: penalised,
      // refused again, and the backoff starts over.
      score_.BehaviourPenalty(p.id, 1);
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (score_.Score(p.id) < 0) {
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (m->second.size() >= static_cast<size_t>(params_.Dhi) && !p.outbound) {
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, true, params_.PruneBackoff));
      continue;
    }
    m->second.insert(p.id);
  }
}

void GossipSub::handlePruneLocked(Peer& p, const std::vector<ControlPrunePB>& prune, std::vector<PeerID>& px) {
  for (const auto& pr : prune) {
    // A topic we are not in has no mesh to leave: no backoff is kept for it,
    // or PRUNEs naming made-up topics would fill the table.
    auto m = mesh_.find(pr.topic);
    if (m == mesh_.end()) continue;
    m->second.erase(p.id);
    std::chrono::seconds backoff = params_.PruneBackoff;
    if (pr.backoff) backoff = std::chrono::seconds(std::min<uint64_t>(*pr.backoff, 3600));
    addBackoffLocked(p.id, pr.topic, backoff);
    if (!p.v11() || score_.Score(p.id) < params_.Score.AcceptPXThreshold) continue;
    size_t taken = 0;
    for (const auto& raw : pr.peers) {
      if (taken >= params_.PrunePeers || pendingPX_ >= params_.MaxPendingPXDials) break;
      auto id = PeerID::FromBytes(raw);
      if (!id.ok() || *id == host_.ID() || peers_.count(*id)) continue;
      if (std::find(px.begin(), px.end(), *id) != px.end()) continue;
      taken++;
      pendingPX_++;
      px.push_back(std::move(id).value());
    }
  }
}

ControlPrunePB GossipSub::makePruneLocked(const PeerID& to, const std::string& topic, bool px,
                                          std::chrono::seconds backoff) {
  ControlPrunePB pr;
  pr.topic = topic;
  auto it = peers_.find(to);
  if (it == peers_.end() || !it->second->v11()) return pr;
  pr.backoff = static_cast<uint64_t>(backoff.count());
  if (px) {
    auto others = pickLocked(topic, params_.PrunePeers, [&](const Peer& q) REQUIRES(mu_) {
      return q.id != to && q.meshsub() && score_.Score(q.id) >= 0;
    });
    for (const auto& o : others) pr.peers.push_back(o.bytes());
  }
  return pr;
}

void GossipSub::addBackoffLocked(const PeerID& p, const std::string& topic, std::chrono::seconds d) {
  backoff_.Add(p, topic, Clock::now() + d);
}

bool GossipSub::inBackoffLocked(const PeerID& p, const std::string& topic) const {
  return backoff_.Active(p, topic, Clock::now());
}

// ------------------------------------------------------------ subscriptions

uint64_t GossipSub::Subscribe(const std::string& topic, SubscriptionHandler fn) {
  MutexLock lk(mu_);
  if (stopped_) return 0;
  uint64_t id = nextSub_++;
  bool first = !subs_.count(topic);
  subs_[topic][id] = std::move(fn);
  subTopic_[id] = topic;
  if (first) joinLocked(topic);
  return id;
}

void GossipSub::Unsubscribe(uint64_t id) {
  MutexLock lk(mu_);
  auto it = subTopic_.find(id);
  if (it == subTopic_.end()) return;
  std::string topic = it->second;
  subTopic_.erase(it);
  if (stopped_) return;
  auto s = subs_.find(topic);
  if (s == subs_.end()) return;
  s->second.erase(id);
  if (s->second.empty()) {
    subs_.erase(s);
    leaveLocked(topic);
  }
}

void GossipSub::SetValidator(const std::string& topic, TopicValidator v) {
  MutexLock lk(mu_);
  if (v)
    validators_[topic] = std::move(v);
  else
    validators_.erase(topic);
}

void GossipSub::joinLocked(const std::string& topic) {
  RpcPB sub;
  sub.subscriptions.push_back({true, topic});
  for (auto& [id, p] : peers_) sendLocked(id, sub);
  // The mesh starts from the fanout peers, topped up to D.
  auto& m = mesh_[topic];
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second)
      if (m.size() < static_cast<size_t>(params_.D)) m.insert(p);
    fanout_.erase(f);
    lastPub_.erase(topic);
  }
  if (m.size() < static_cast<size_t>(params_.D)) {
    auto add = pickLocked(topic, params_.D - m.size(),
                          [&](const Peer& p) REQUIRES(mu_) {
                            return p.meshsub() && !m.count(p.id) && !inBackoffLocked(p.id, topic) &&
                                   score_.Score(p.id) >= 0;
                          });
    m.insert(add.begin(), add.end());
  }
  RpcPB graft;
  graft.control.graft.push_back(topic);
  for (const auto& p : m) sendLocked(p, graft);
}

void GossipSub::leaveLocked(const std::string& topic) {
  RpcPB unsub;
  unsub.subscriptions.push_back({false, topic});
  for (auto& [id, p] : peers_) sendLocked(id, unsub);
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  for (const auto& p : m->second) {
    RpcPB prune;
    prune.control.prune.push_back(makePruneLocked(p, topic, true, params_.UnsubscribeBackoff));
    addBackoffLocked(p, topic, params_.UnsubscribeBackoff);
    sendLocked(p, prune);
  }
  mesh_.erase(m);
}

std::vector<PeerID> GossipSub::pickLocked(const std::string& topic, size_t n,
                                          const std::function<bool(const Peer&)>& ok) {
  std::vector<PeerID> out;
  auto tp = topicPeers_.find(topic);
  if (tp == topicPeers_.end() || n == 0) return out;
  for (const auto& id : tp->second) {
    auto it = peers_.find(id);
    if (it != peers_.end() && ok(*it->second)) out.push_back(id);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.resize(n);
  return out;
}

RpcPB GossipSub::helloLocked() const {
  RpcPB r;
  for (const auto& [topic, handlers] : subs_) r.subscriptions.push_back({true, topic});
  return r;
}

// ------------------------------------------------------------ heartbeat

void GossipSub::heartbeatLocked(OutMap& out, std::vector<PeerID>& disconnect) {
  ticks_++;
  const auto now = Clock::now();
  score_.Refresh(now);
  resetPeerCountersLocked();
  for (const auto& [id, p] : peers_)
    if (score_.Score(id) < params_.Score.GraylistThreshold) disconnect.push_back(id);
  dropSlowPeersLocked(disconnect);
  backoff_.Expire(now);
  for (auto& [topic, m] : mesh_) {
    maintainMeshLocked(topic, m, out);
    emitGossipLocked(topic, m, out);
  }
  maintainFanoutLocked(out);
  cache_.Shift();
  seen_.Expire(now);
}

void GossipSub::resetPeerCountersLocked() {
  for (auto& [id, p] : peers_) {
    p->ihaveRecv = 0;
    p->iasked = 0;
    std::erase_if(p->dontWant, [this](const auto& kv) REQUIRES(mu_) { return kv.second <= ticks_; });
  }
}

void GossipSub::maintainMeshLocked(const std::string& topic, std::set<PeerID>& m, OutMap& out) {
  auto tp = topicPeers_.find(topic);
  std::erase_if(m, [&](const PeerID& p) REQUIRES(mu_) { return tp == topicPeers_.end() || !tp->second.count(p); });
  std::vector<MeshCandidate> members, candidates;
  for (const auto& id : m) {
    auto it = peers_.find(id);
    members.push_back({id, it != peers_.end() && it->second->outbound, score_.Score(id)});
  }
  if (tp != topicPeers_.end()) {
    const auto now = Clock::now();
    for (const auto& id : tp->second) {
      auto it = peers_.find(id);
      if (it == peers_.end() || m.count(id) || !it->second->meshsub() || backoff_.Active(id, topic, now)) continue;
      double score = score_.Score(id);
      if (score >= 0) candidates.push_back({id, it->second->outbound, score});
    }
  }
  MeshPlan plan = PlanMesh(members, candidates, params_, rng_);
  const int every = params_.Score.OpportunisticGraftTicks;
  if (every > 0 && ticks_ % static_cast<uint64_t>(every) == 0 && plan.prune.empty() && plan.graft.empty())
    plan.graft = PlanOpportunisticGraft(members, std::move(candidates), params_.Score, rng_);
  for (const auto& p : plan.prune) {
    m.erase(p);
    addBackoffLocked(p, topic, params_.PruneBackoff);
    out[p].control.prune.push_back(makePruneLocked(p, topic, true, params_.PruneBackoff));
  }
  for (const auto& p : plan.graft) {
    m.insert(p);
    out[p].control.graft.push_back(topic);
  }
}

void GossipSub::maintainFanoutLocked(OutMap& out) {
  const auto now = Clock::now();
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    const std::string& topic = it->first;
    auto lp = lastPub_.find(topic);
    if (lp == lastPub_.end() || lp->second + params_.FanoutTTL < now) {
      lastPub_.erase(topic);
      it = fanout_.erase(it);
      continue;
    }
    auto& f = it->second;
    auto tp = topicPeers_.find(topic);
    std::erase_if(f, [&](const PeerID& p) REQUIRES(mu_) { return tp == topicPeers_.end() || !tp->second.count(p); });
    if (f.size() < static_cast<size_t>(params_.D)) {
      auto add = pickLocked(topic, params_.D - f.size(), [&](const Peer& p) REQUIRES(mu_) {
        return p.meshsub() && !f.count(p.id) && score_.Score(p.id) >= params_.Score.PublishThreshold;
      });
      f.insert(add.begin(), add.end());
    }
    emitGossipLocked(topic, f, out);
    ++it;
  }
}

void GossipSub::emitGossipLocked(const std::string& topic, const std::set<PeerID>& exclude, OutMap& out) {
  std::vector<std::string> ids = cache_.GossipIDs(topic);
  if (ids.empty()) return;
  auto cands = pickLocked(topic, SIZE_MAX, [&](const Peer& p) REQUIRES(mu_) {
    return p.meshsub() && !exclude.count(p.id) && score_.Score(p.id) >= params_.Score.GossipThreshold;
  });
  size_t target = std::max<size_t>(params_.Dlazy, static_cast<size_t>(params_.GossipFactor * cands.size()));
  if (cands.size() > target) cands.resize(target);
  for (const auto& c : cands) {
    std::vector<Bytes> send;
    send.reserve(ids.size());
    for (const auto& id : ids) send.push_back(ToBytes(id));
    if (send.size() > params_.MaxIHaveLength) {
      std::shuffle(send.begin(), send.end(), rng_);
      send.resize(params_.MaxIHaveLength);
    }
    out[c].control.ihave.push_back({topic, std::move(send)});
  }
}

void GossipSub::flushLocked(OutMap& out) {
  for (auto& [p, rpc] : out) sendLocked(p, rpc);
}

// ------------------------------------------------------------ sending

void GossipSub::sendLocked(const PeerID& pid, const RpcPB& rpc) {
  auto it = peers_.find(pid);
  if (it == peers_.end()) return;
  Peer& p = *it->second;
  // Control parts are removed for a peer without mesh support. If nothing else is in the RPC,
  // nothing is sent.
  if (!p.meshsub() && !rpc.control.empty()) {
    if (rpc.subscriptions.empty() && rpc.publish.empty()) return;
    RpcPB plain = rpc;
    plain.control = {};
    sendFrameLocked(p, EncodeRpc(plain));
    return;
  }
  if (rpc.empty()) return;
  sendFrameLocked(p, EncodeRpc(rpc));
}

void GossipSub::sendFrameLocked(Peer& p, Bytes frame) {
  if (p.gone || stopped_) return;
  const auto now = Clock::now();
  if (!p.out && (!p.opening || now - p.since > params_.NoStreamGrace)) {
    stats_.dropped_frames++;
    return;
  }
  auto r = p.queue.Push(frame);
  if (r == OutQueue::PushResult::kBudgetFull && evictLargestQueueLocked(p)) r = p.queue.Push(frame);
  if (r != OutQueue::PushResult::kQueued) {
    stats_.dropped_frames++;
    if (r == OutQueue::PushResult::kPeerFull && !p.fullSince) p.fullSince = now;
    return;
  }
  if (p.out && !p.writing) {
    p.writing = true;
    active_++;
    auto sp = peers_.at(p.id);
    asio::co_spawn(p.out->strand(), writer(sp, p.out), asio::detached);
  }
}

// With keep at 10 queued bytes and others at 300 and 40, the queue of 300 is emptied. False means
// that no other peer has anything to give up.
bool GossipSub::evictLargestQueueLocked(const Peer& keep) {
  Peer* largest = nullptr;
  for (auto& [id, q] : peers_)
    if (q.get() != &keep && (!largest || q->queue.QueuedBytes() > largest->queue.QueuedBytes())) largest = q.get();
  if (!largest || largest->queue.Empty()) return false;
  // The frames have to be counted before Clear discards them.
  stats_.dropped_frames += largest->queue.Frames();
  largest->queue.Clear();
  if (!largest->fullSince) largest->fullSince = Clock::now();
  return true;
}

void GossipSub::dropSlowPeersLocked(std::vector<PeerID>& disconnect) {
  const auto now = Clock::now();
  for (auto& [id, p] : peers_) {
    if (!p->fullSince) continue;
    const auto full = now - *p->fullSince;
    if (full >= params_.QueueFullDisconnect) {
      disconnect.push_back(id);
      stats_.slow_peers++;
    } else if (full >= params_.QueueFullPrune) {
      for (auto& [topic, m] : mesh_)
        if (m.erase(id)) addBackoffLocked(id, topic, params_.PruneBackoff);
      for (auto& [topic, f] : fanout_) f.erase(id);
    }
  }
}

// ------------------------------------------------------------ queries

std::vector<PeerID> GossipSub::ListPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  auto tp = topicPeers_.find(topic);
  if (tp == topicPeers_.end()) return {};
  return {tp->second.begin(), tp->second.end()};
}

std::vector<PeerID> GossipSub::MeshPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return {};
  return {m->second.begin(), m->second.end()};
}

std::vector<PeerID> GossipSub::FanoutPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  auto f = fanout_.find(topic);
  if (f == fanout_.end()) return {};
  return {f->second.begin(), f->second.end()};
}

std::string GossipSub::PeerProtocol(const PeerID& p) const {
  MutexLock lk(mu_);
  auto it = peers_.find(p);
  // Empty until our own stream is open, even when the peer's inbound stream has already shown the
  // protocol.
  return it == peers_.end() || !it->second->out ? std::string() : it->second->protocol;
}

double GossipSub::Score(const PeerID& p) const {
  MutexLock lk(mu_);
  return score_.Score(p);
}

bool GossipSub::graylisted(const PeerID& p) const {
  MutexLock lk(mu_);
  // A score exactly at the threshold is not graylisted, in agreement with the test in
  // onConnectedness.
  return score_.Score(p) < params_.Score.GraylistThreshold;
}

GossipSubStats GossipSub::Stats() const {
  MutexLock lk(mu_);
  GossipSubStats s = stats_;
  // Read from the live table at each call instead of being counted along in stats_.
  s.backoffs = backoff_.Size();
  return s;
}

}  // namespace tallyrig::p2p
