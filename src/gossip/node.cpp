#include "gossip/node.h"

#include <algorithm>

#include "gossip/payload_check.h"
#include "gossip/receive_log.h"
#include "gossip/topics.h"
#include "util/log.h"
#include "util/textfmt.h"
#include "util/thread_name.h"

namespace tallyrig::gossip {

namespace {

// Per peer 10 lines in 10 s, 50 in all: enough to see what a misbehaving
// peer sends, and at most about 30 KB of log a minute however many peers
// flood.
LogLimiter::Settings ReceiveLogSettings() {
  LogLimiter::Settings s;
  s.interval = std::chrono::seconds(10);
  s.perSource = 10;
  s.total = 50;
  s.maxSources = 1024;
  s.tag = "[gossip]";
  return s;
}

// The per-item lines: 20 per peer in 10 s and 100 in all, so a peer that
// announces a token a second is logged in full, and a flood of valid
// messages costs at most about 100 KB of log a minute.
LogLimiter::Settings ItemLogSettings() {
  LogLimiter::Settings s;
  s.interval = std::chrono::seconds(10);
  s.perSource = 20;
  s.total = 100;
  s.maxSources = 1024;
  s.tag = "[gossip]";
  return s;
}

}  // namespace

Node::Node(std::string nodeID, int64_t port, int64_t maxPeers, bool enableDHT, std::unique_ptr<Network> network,
           const Clock& clock)
    : nodeID_(std::move(nodeID)),
      port_(port),
      maxPeers_(maxPeers),
      enableDHT_(enableDHT),
      network_(std::move(network)),
      clock_(clock),
      admission_(std::make_unique<Admission>(Admission::Settings{}, clock)),
      receiveLog_(ReceiveLogSettings(), clock),
      itemLog_(ItemLogSettings(), clock) {}

Node::~Node() {
  (void)shutdown();
  // The discovery service was built on the network's host, so it is destroyed here, while network_
  // still exists.
  discovery_.reset();
}

void Node::SetHandler(MessageHandler h) {
  auto p = h ? std::make_shared<const MessageHandler>(std::move(h)) : nullptr;
  MutexLock l(handlerMu_);
  handler_ = std::move(p);
}

Status Node::Start() {
  if (!network_) return Error::Wrap("libp2p new", Error("no network"));
  TR_TRY_WRAP("libp2p new", network_->Start());
  selfPeerID_ = network_->PeerID();
  Logf("[gossip] libp2p peer ID: {}", selfPeerID_);
  for (const auto& addr : network_->ListenAddrs()) Logf("[gossip] Listening on {}/p2p/{}", addr, selfPeerID_);

  p2p::Host* host = network_->Libp2pHost();
  if (host && enableDHT_) {
    discovery_ = std::make_unique<DiscoveryService>(*host, stop_.get_token(), p2p::DhtSettings{}, p2p::MdnsSettings{},
                                                    autonatSettings_);
    TR_TRY(discovery_->StartDHT());
  }

  auto ps = network_->NewPubSub();
  if (!ps.ok()) return Error::Wrap("gossipsub", std::move(ps).error());
  ps_ = std::move(*ps);

  for (std::string_view t : AllTopics()) {
    std::string topic(t);
    auto joined = ps_->Join(topic);
    if (!joined.ok()) return Error::Wrap("join topic " + topic, std::move(joined).error());
    {
      WriterLock l(mu_);
      topics_[topic] = *joined;
    }
    (*joined)->SetValidator([this, topic](const ReceivedMessage& m) { return CheckReceived(topic, m); });
    auto sub = (*joined)->Subscribe();
    if (!sub.ok()) return Error::Wrap("subscribe " + topic, std::move(sub).error());
    PubSubSubscription* raw = sub->get();
    {
      WriterLock l(mu_);
      subs_[topic] = std::move(*sub);
    }
    readers_.Start(PoolThreadName("gossip-rd", readers_.Running()),
                   [this, topic, raw](std::stop_token) { readLoop(topic, raw); });
    Logf("[gossip] Subscribed to {}", topic);
  }

  if (host) {
    if (!discovery_) discovery_ = std::make_unique<DiscoveryService>(*host, stop_.get_token());
    discovery_->StartMdns();
  }
  if (discovery_ && discovery_->HasDHT()) {
    discovery_->StartDHTDiscovery();
    // GossipSub's own topic advertisement, through the same DHT.
    std::vector<std::string> topics;
    for (std::string_view t : AllTopics()) topics.emplace_back(t);
    discovery_->StartTopicDiscovery(std::move(topics), [net = network_.get()](const std::string& t) {
      int n = net->TopicPeerCount(t);
      return n >= 0 ? n : net->PeerCount();
    });
  }

  Logf("[gossip] GossipSub ready on port {}", port_);
  return Ok();
}

Status Node::Publish(const GossipMessage& m) {
  TR_ASSIGN(std::string data, Serialize(m));
  // Recorded before sending, so a copy that another peer passes back to us is treated as already
  // seen.
  seen_.Insert(HashMessageDigest(m), m.Timestamp, m.TTL, UnixMillis(clock_.Now()));
  // The topic is copied out under the lock and used after its release, so a slow publish does not
  // block writers of the map.
  std::shared_ptr<PubSubTopic> topic;
  {
    ReaderLock l(mu_);
    auto it = topics_.find(TopicForType(m.Type));
    if (it != topics_.end()) topic = it->second;
  }
  if (!topic) return Error("unknown topic for message type " + m.Type);
  return topic->Publish(data, stop_.get_token());
}

void Node::BootstrapDHT(const std::vector<std::string>& addrs) {
  if (discovery_) discovery_->BootstrapDHT(addrs);
}

int Node::PeerCount() const { return network_ ? network_->PeerCount() : 0; }

std::string Node::PeerID() const { return network_ ? network_->PeerID() : std::string(); }

std::vector<std::string> Node::ConnectedPeers() const {
  return network_ ? network_->ConnectedPeers() : std::vector<std::string>{};
}

void Node::readLoop(std::string topic, PubSubSubscription* sub) {
  for (;;) {
    auto msg = sub->Next(stop_.get_token());
    // Any error ends the reader, whether it comes from the stop signal or from a cancelled
    // subscription.
    if (!msg.ok()) return;
    HandleReceived(topic, *msg);
  }
}

// A topic's position in AllTopics is also its index in counts_. An unknown topic gives null, which
// the callers test before counting.
Node::AtomicCounts* Node::countsFor(std::string_view topic) {
  const auto& all = AllTopics();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == topic) return &counts_[i];
  return nullptr;
}

std::vector<Node::TopicCounts> Node::ReceiveCounts() const {
  std::vector<TopicCounts> out;
  const auto& all = AllTopics();
  for (size_t i = 0; i < all.size(); i++)
    out.push_back({std::string(all[i]), counts_[i].received.load(), counts_[i].accepted.load(),
                   counts_[i].rejected.load(), counts_[i].ignored.load()});
  return out;
}

std::optional<size_t> Node::ConnectionCount() const {
  p2p::Host* host = network_ ? network_->Libp2pHost() : nullptr;
  if (!host) return std::nullopt;
  return host->ConnMgr().Count();
}

std::optional<size_t> Node::RoutingTableSize() const {
  if (!discovery_ || !discovery_->DHT()) return std::nullopt;
  return discovery_->DHT()->RoutingTable().Size();
}

std::vector<MeshView> Node::Meshes() const {
  std::vector<MeshView> out;
  if (!network_) return out;
  for (auto t : AllTopics())
    if (auto v = network_->Mesh(std::string(t))) out.push_back(std::move(*v));
  return out;
}

std::optional<Node::DhtView> Node::DHT() const {
  if (!discovery_ || !discovery_->DHT()) return std::nullopt;
  const p2p::KadDHT& dht = *discovery_->DHT();
  DhtView v;
  v.server_mode = dht.ServerMode();
  auto peers = dht.RoutingTable().ListPeers();
  v.routing_table = peers.size();
  // The table keeps its buckets to itself; the bucket of a peer is the
  // length of the prefix its key shares with ours.
  std::map<int, size_t> buckets;
  auto self = p2p::kad::KeyFor(network_->Libp2pHost()->ID().bytes());
  // Only buckets that hold peers appear, in order of prefix length: peers sharing 0, 0 and 3 bits
  // give the pairs (0, 2) and (3, 1).
  for (const auto& p : peers) buckets[p2p::kad::CommonPrefixLen(self, p2p::kad::KeyFor(p.bytes()))]++;
  v.buckets.assign(buckets.begin(), buckets.end());
  v.provider_keys = dht.ProviderKeyCount();
  v.rendezvous_lookup = dht.LastProviderLookup(p2p::RoutingDiscovery::NamespaceKey(kRendezvous));
  return v;
}

void Node::SetAdmissionSettings(Admission::Settings s) { admission_ = std::make_unique<Admission>(s, clock_); }

std::array<Admission::Counts, Admission::kKinds> Node::AdmissionCounts() const {
  std::array<Admission::Counts, Admission::kKinds> out;
  for (size_t i = 0; i < Admission::kKinds; i++) out[i] = admission_->CountsFor(static_cast<Admission::Kind>(i));
  return out;
}

bool Node::admit(const GossipMessage& m, std::string_view from) {
  Admission::Kind kind;
  if (!Admission::KindOf(m.Type, kind)) return true;
  return admission_->Admit(kind, from, m.SenderID);
}

void Node::SetMessageCheck(MessageCheck c) {
  auto p = c ? std::make_shared<const MessageCheck>(std::move(c)) : nullptr;
  MutexLock l(handlerMu_);
  check_ = std::move(p);
}

namespace {

void CountVerdict(std::atomic<uint64_t>& rejected, std::atomic<uint64_t>& ignored, Verdict v) {
  if (v == Verdict::kReject) rejected++;
  if (v == Verdict::kIgnore) ignored++;
}

}  // namespace

Verdict Node::judge(std::string_view topic, const GossipMessage& m, const ReceivedMessage& msg, int64_t now,
                    AtomicCounts* counts) {
  auto refuse = [&](Verdict v) {
    if (counts) CountVerdict(counts->rejected, counts->ignored, v);
    return v;
  };
  if (Judgement b = CheckEnvelopeBounds(m, msg.Data.size()); b.verdict != Verdict::kAccept) {
    ReceiveLogf("[gossip] Invalid message on {} from {}: {}", topic, msg.ReceivedFrom, b.log);
    return refuse(b.verdict);
  }
  Validation v = ValidateMessageAt(m, now);
  const Verdict verdict = VerdictForReason(v.reason);
  // An expired envelope is what a clock that runs ahead sees: it counts.
  if (verdict == Verdict::kAccept || v.reason == "message expired (TTL exceeded)")
    sampleClock(m, msg.ReceivedFrom, now);
  if (verdict != Verdict::kAccept) {
    ReceiveLogf("[gossip] Invalid message on {} from {}: {}", topic, msg.ReceivedFrom, v.reason);
    return refuse(verdict);
  }
  if (Judgement p = CheckPayload(m); p.verdict != Verdict::kAccept) {
    if (!p.log.empty()) ReceiveLogf("{}", p.log);
    return refuse(p.verdict);
  }
  return Verdict::kAccept;
}

void Node::HandleReceived(std::string_view topic, const ReceivedMessage& msg) {
  // Our own publications come back through our subscriptions.
  if (!selfPeerID_.empty() && msg.ReceivedFrom == selfPeerID_) return;
  ReceiveScope scope(receiveLog_, msg.ReceivedFrom, &itemLog_);
  AtomicCounts* counts = countsFor(topic);
  if (counts) counts->received++;

  auto decoded = DecodeMessage(msg.Data);
  if (!decoded.ok()) {
    if (counts) counts->rejected++;
    ReceiveLogf("[gossip] Bad message on {}: {}", topic, decoded.error().message());
    return;
  }
  const GossipMessage& m = *decoded;

  int64_t now = UnixMillis(clock_.Now());
  if (!seen_.Insert(HashMessageDigest(m), m.Timestamp, m.TTL, now)) return;
  if (judge(topic, m, msg, now, counts) != Verdict::kAccept) return;
  // A router that validates has spent the quota before relaying.
  if ((!network_ || !network_->Validates()) && !admit(m, msg.ReceivedFrom)) {
    if (counts) counts->ignored++;
    return;
  }
  if (counts) counts->accepted++;

  std::shared_ptr<const MessageHandler> h;
  {
    MutexLock l(handlerMu_);
    h = handler_;
  }
  if (h) (*h)(m);
}

Verdict Node::CheckReceived(std::string_view topic, const ReceivedMessage& msg) {
  if (!selfPeerID_.empty() && msg.ReceivedFrom == selfPeerID_) return Verdict::kAccept;
  ReceiveScope scope(receiveLog_, msg.ReceivedFrom);
  // A message the router delivers is counted once it reaches HandleReceived;
  // one that ends here is counted here.
  AtomicCounts* counts = countsFor(topic);
  if (msg.Data.size() > kMaxMessageSize * 2) {
    // Not even worth decoding: no node may send more than Serialize allows.
    if (counts) counts->received++, counts->rejected++;
    ReceiveLogf("[gossip] Bad message on {}: message too large: {} > {}", topic, msg.Data.size(), kMaxMessageSize);
    return Verdict::kReject;
  }
  auto decoded = DecodeMessage(msg.Data);
  if (!decoded.ok()) {
    if (counts) counts->received++, counts->rejected++;
    ReceiveLogf("[gossip] Bad message on {}: {}", topic, decoded.error().message());
    return Verdict::kReject;
  }
  const GossipMessage& m = *decoded;
  int64_t now = UnixMillis(clock_.Now());
  MessageDigest d = HashMessageDigest(m);
  if (seen_.Contains(d, now)) {
    if (counts) counts->received++;
    return Verdict::kIgnore;
  }
  Verdict verdict = judge(topic, m, msg, now, nullptr);
  if (verdict == Verdict::kAccept) {
    std::shared_ptr<const MessageCheck> check;
    {
      MutexLock l(handlerMu_);
      check = check_;
    }
    if (check) verdict = (*check)(m);
  }
  // Last, so that only what would be handled spends the quota.
  if (verdict == Verdict::kAccept && !admit(m, msg.ReceivedFrom)) verdict = Verdict::kIgnore;
  if (verdict == Verdict::kAccept) return verdict;
  if (counts) {
    counts->received++;
    CountVerdict(counts->rejected, counts->ignored, verdict);
  }
  seen_.Insert(d, m.Timestamp, m.TTL, now);
  return verdict;
}

std::optional<std::chrono::milliseconds> Node::ClockOffset() const {
  const SteadyTime now = clock_.SteadyNow();
  std::vector<int64_t> samples;
  {
    MutexLock l(offsetMu_);
    for (const auto& e : offsets_)
      if (now - e.last <= kOffsetWindow) samples.push_back(e.Nearest());
  }
  if (samples.size() < kMinOffsetPeers) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  int64_t median = samples[n / 2];
  // Of an even count's two middle values the one nearer zero: two peers
  // that disagree do not tell which of them is off, and a warning is only
  // worth giving when most peers agree that this node is.
  if (n % 2 == 0 && std::abs(samples[n / 2 - 1]) < std::abs(median)) median = samples[n / 2 - 1];
  return std::chrono::milliseconds(median);
}

int64_t Node::ClockSamples::Nearest() const {
  int64_t best = ring[0];
  for (size_t i = 1; i < count; i++)
    if (std::abs(ring[i]) < std::abs(best)) best = ring[i];
  return best;
}

void Node::sampleClock(const GossipMessage& m, std::string_view from, int64_t now) {
  if (m.Timestamp <= 0 || from.empty()) return;
  // Saturated to a day either way: a peer's timestamp is its own claim.
  constexpr int64_t kDay = 86'400'000;
  const int64_t sample = now - std::clamp<int64_t>(m.Timestamp, now > kDay ? now - kDay : 0, now + kDay);
  bool first = false;
  {
    MutexLock l(offsetMu_);
    ClockSamples entry;
    auto it = std::find_if(offsets_.begin(), offsets_.end(), [&](const auto& e) { return e.peer == from; });
    if (it != offsets_.end()) {
      entry = std::move(*it);
      offsets_.erase(it);
    } else {
      entry.peer = std::string(from);
      if (offsets_.size() >= kOffsetPeers) offsets_.erase(offsets_.begin());
    }
    entry.last = clock_.SteadyNow();
    entry.ring[entry.next] = sample;
    entry.next = (entry.next + 1) % kOffsetSamples;
    entry.count = std::min(entry.count + 1, kOffsetSamples);
    offsets_.push_back(std::move(entry));
    first = offsets_.size() >= kMinOffsetPeers && !offsetLogged_;
    offsetLogged_ = offsetLogged_ || first;
  }
  auto offset = ClockOffset();
  if (!offset) return;
  if (first) Logf("[gossip] Clock offset against peers: {}ms (median of {} peers)", offset->count(), kMinOffsetPeers);
  if (std::chrono::abs(*offset) <= kOffsetWarning) return;
  {
    MutexLock l(offsetMu_);
    if (offsetWarned_) return;
    offsetWarned_ = true;
  }
  Logf("[gossip] WARNING: this node's clock runs {} {} its peers'; messages may look expired. Check the system clock",
       FormatDuration(std::chrono::duration_cast<Nanos>(std::chrono::abs(*offset))),
       offset->count() > 0 ? "ahead of" : "behind");
}

bool Node::shutdown() {
  {
    MutexLock l(lifeMu_);
    if (stopped_) return false;
    stopped_ = true;
  }
  stop_.request_stop();
  {
    // Start fills these under the lock; a Stop that races it must not see
    // a map half-changed.
    ReaderLock l(mu_);
    for (auto& [name, sub] : subs_) sub->Cancel();
    for (auto& [name, topic] : topics_) (void)topic->Close();
  }
  // A reader may be inside the handler, which uses the database: it has to
  // be finished before the daemon goes on to close what the handler uses.
  readers_.Join();
  // Discovery tasks end by themselves on the stop signal; the host and the
  // DHT stay (closed) until they have, when the node is destroyed.
  if (discovery_) discovery_->Close();
  if (network_) network_->Stop();
  receiveLog_.Flush();
  itemLog_.Flush();
  admission_->Flush();
  return true;
}

void Node::Stop() {
  // The message appears only when this call did the shutdown, so repeated stops log it once.
  if (shutdown()) Log("[gossip] Stopped");
}

}  // namespace tallyrig::gossip
