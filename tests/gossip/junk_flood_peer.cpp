// Many peers that keep every rule against one node, for the junk-flood test
// and its benchmark: each floods valid, worthless announcements (new tokens
// with every field at its bound, transfers of them, and blocks that meet the
// node's floor), under a fresh sender ID each time, as fast as its router
// takes them; an honest peer meanwhile announces one token a second. All
// are real libp2p hosts whose GossipSub routers sign every message.
//
// Usage: junk_flood_peer <node multiaddr> <flooders> <seconds> <block bits>
// Prints "READY" once every peer knows the node's topics, "HONEST <i>
// <token id> <unix ms>" per honest announcement, then "FLOOD sent=<n>
// failed=<n> dropped=<n> tokens=<n> transfers=<n> blocks=<n>" (published
// ones; sent excludes what the flooders' own queues dropped) and, 3 s after the last
// message, "CONNECTED flooders=<n> honest=<n>" (peers still connected).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/pow.h"
#include "gossip/block_exchange.h"
#include "gossip/payload_check.h"
#include "gossip/protocol.h"
#include "gossip/topics.h"
#include "mining/search/mine.h"
#include "p2p/gossipsub/router.h"

using namespace tallyrig;
using namespace tallyrig::gossip;
using Steady = std::chrono::steady_clock;

namespace {

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard l(outMu);
  std::cout << line << std::endl;
}

struct JunkPeer {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<p2p::GossipSub> router;
};

Result<JunkPeer> Dial(const p2p::Multiaddr& node) {
  p2p::HostSettings hs;
  hs.listen = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  TR_ASSIGN(auto host, p2p::Host::New(std::move(hs)));
  JunkPeer p{std::move(host), nullptr};
  // A flooder publishes faster than any link carries: its router must not
  // take the node for a slow reader and cut it off, which would end the
  // flood within seconds.
  p2p::GossipSubParams params;
  params.QueueFullPrune = std::chrono::hours(24);
  params.QueueFullDisconnect = std::chrono::hours(24);
  p.router = p2p::GossipSub::New(*p.host, params);
  for (std::string_view t : AllTopics()) p.router->Subscribe(std::string(t), [](const p2p::PubSubMessage&) {});
  TR_TRY(p.host->ConnectBlocking(node));
  return p;
}

bool KnowsNode(const JunkPeer& p) {
  for (std::string_view t : {kTopicTokens, kTopicTransfers, kTopicBlocks})
    if (p.router->ListPeers(std::string(t)).empty()) return false;
  return true;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Hex(std::mt19937_64& rng, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = digits[rng() % 16];
  return s;
}

// Every field at its bound: what costs the node most that it still takes.
struct Junk {
  std::mt19937_64 rng;
  explicit Junk(uint64_t seed) : rng(seed) {}

  std::string Token(std::string& id) {
    id = Hex(rng, 64) + "_" + std::to_string(1'000'000'000 + rng() % 1'000'000'000);
    AnnounceTokenPayload t;
    t.TokenID = id;
    t.Name = std::string(limits::kName, 'N');
    t.IssuerHandle = std::string(limits::kHandle, 'h');
    t.CurrentSupply = static_cast<int64_t>(rng() % 1000000);
    t.PricingModel = std::string(limits::kPricingModel, 'p');
    t.ContentPreview = std::string(limits::kPreview, 'c');
    return EncodeEnvelope(NewMessage(msgtype::kAnnounceToken, Hex(rng, 64), t, 300));
  }
  std::string Transfer(const std::string& tokenID) {
    TransferEventPayload t;
    t.TokenID = tokenID;
    t.FromAddress = "1" + std::string(limits::kAddress - 1, 'F');
    t.ToAddress = "1" + std::string(limits::kAddress - 1, 'T');
    t.Amount = 1;
    t.Txid = Hex(rng, 64);
    return EncodeEnvelope(NewMessage(msgtype::kTransferEvent, Hex(rng, 64), t, 300));
  }
  std::string Block(int64_t bits) {
    chain::BlockHeader h{1,
                         chain::kZeroHash,
                         Hex(rng, 64),
                         UnixMillis(SystemClock().Now()),
                         bits,
                         0,
                         "1JunkJunkJunkJunkJunkJunkJunkJunk"};
    auto sol = mining::MineBlock(h, INT64_MAX);
    chain::IndexerBlock b{sol->Header, {}, sol->Hash};
    return EncodeEnvelope(NewBlockAnnounce(Hex(rng, 64), MakeBlockAnnouncePayload(b, 1 + rng() % 1000, "00")));
  }
};

struct Counts {
  std::atomic<int64_t> sent{0}, failed{0}, dropped{0}, tokens{0}, transfers{0}, blocks{0};
};

void Flood(JunkPeer& p, uint64_t seed, Steady::time_point end, int64_t bits, Counts& c) {
  Junk junk(seed);
  const std::string tokens(kTopicTokens), transfers(kTopicTransfers), blocks(kTopicBlocks);
  auto pub = [&](const std::string& topic, const std::string& data, std::atomic<int64_t>& kind) {
    if (p.router->Publish(topic, ToBytes(data)).ok()) {
      c.sent++;
      kind++;
    } else {
      c.failed++;
    }
  };
  uint64_t dropped = 0;
  for (int64_t i = 0; Steady::now() < end; i++) {
    std::string id;
    pub(tokens, junk.Token(id), c.tokens);
    pub(transfers, junk.Transfer(id), c.transfers);
    if (i % 4 == 0) pub(blocks, junk.Block(bits), c.blocks);
    // As fast as the node takes them: while the router's queue to the node
    // overflows, making more only burns the cores the node runs on.
    if (i % 8 == 7) {
      const uint64_t now = p.router->Stats().dropped_frames;
      if (now > dropped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      dropped = now;
    }
  }
  c.dropped += static_cast<int64_t>(p.router->Stats().dropped_frames);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: junk_flood_peer ADDR FLOODERS SECONDS BITS\n";
    return 2;
  }
  auto node = p2p::Multiaddr::Parse(argv[1]);
  if (!node.ok()) {
    Say("FAIL address: " + node.error().message());
    return 1;
  }
  const int nFlooders = std::stoi(argv[2]);
  const int64_t seconds = std::stoll(argv[3]), bits = std::stoll(argv[4]);

  std::vector<JunkPeer> flooders;
  for (int i = 0; i < nFlooders; i++) {
    auto p = Dial(*node);
    if (!p.ok()) {
      Say("FAIL dial: " + p.error().message());
      return 1;
    }
    flooders.push_back(std::move(*p));
  }
  auto honest = Dial(*node);
  if (!honest.ok()) {
    Say("FAIL dial: " + honest.error().message());
    return 1;
  }
  auto deadline = Steady::now() + std::chrono::seconds(30);
  auto allKnow = [&] {
    if (!KnowsNode(*honest)) return false;
    for (const auto& f : flooders)
      if (!KnowsNode(f)) return false;
    return true;
  };
  while (!allKnow() && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!allKnow()) {
    Say("FAIL the node's topics were never announced");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Say("READY");

  const auto t0 = Steady::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::thread honestTask([&] {
    for (int64_t i = 0; i < seconds; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
      AnnounceTokenPayload t;
      t.TokenID = "honest-token-" + std::to_string(i);
      t.Name = "Honest";
      t.CurrentSupply = i;
      t.PricingModel = "fixed";
      std::string env = EncodeEnvelope(NewMessage(msgtype::kAnnounceToken, "honest-node", t, 300));
      int64_t ms = UnixMillis(SystemClock().Now());
      auto st = honest->router->Publish(std::string(kTopicTokens), ToBytes(env));
      Say("HONEST " + std::to_string(i) + " " + t.TokenID + " " + std::to_string(ms) + (st.ok() ? "" : " FAILED"));
    }
  });
  Counts c;
  std::vector<std::thread> tasks;
  for (int i = 0; i < nFlooders; i++)
    tasks.emplace_back([&, i] {
      Flood(flooders[static_cast<size_t>(i)], 1000 + static_cast<uint64_t>(i), end, bits, c);
    });
  for (auto& t : tasks) t.join();
  honestTask.join();
  // Sent: what left the flooders' queues for the node.
  Say("FLOOD sent=" + std::to_string(c.sent.load() - c.dropped.load()) + " failed=" + std::to_string(c.failed.load()) +
      " dropped=" + std::to_string(c.dropped.load()) + " tokens=" + std::to_string(c.tokens.load()) +
      " transfers=" + std::to_string(c.transfers.load()) + " blocks=" + std::to_string(c.blocks.load()));

  std::this_thread::sleep_for(std::chrono::seconds(3));
  int nConnected = 0;
  for (const auto& f : flooders) nConnected += f.host->PeerCount() > 0 ? 1 : 0;
  Say("CONNECTED flooders=" + std::to_string(nConnected) + " honest=" + std::to_string(honest->host->PeerCount()));
  std::vector<JunkPeer*> all{&*honest};
  for (auto& f : flooders) all.push_back(&f);
  for (JunkPeer* p : all) {
    p->router->Stop();
    p->host->Stop();
  }
  for (JunkPeer* p : all) p->router->WaitIdle(std::chrono::seconds(3));
  return 0;
}
