// Two peers against one node, for the flood test and its benchmark: a
// hostile one that floods the block topic and an honest one that announces
// tokens meanwhile. Both are real libp2p hosts whose GossipSub routers sign
// every message; they dial the node at the given address.
//
// Usage: gossip_flood_peer <node multiaddr> <free blocks> <undecodable>
//          <replays> <honest tokens> <seconds> <replayed block bits>
// The hostile peer sends, interleaved and paced over <seconds>: block
// announcements of difficulty 0 (one hash each, every one distinct),
// envelopes that do not decode (invalid UTF-8, control characters), and
// copies of one genuine block of <replayed block bits>. The honest peer
// announces its tokens evenly over the same time.
//
// Prints "READY" once both peers know the node's topics, "HONEST <i>
// <token id> <unix ms>" per announcement, "REPLAYED <hash>", then
// "HOSTILE sent=<n> failed=<n> ms=<n>" and, 5 s after the last message,
// "CONNECTED hostile=<n> honest=<n>" (connections each still has).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "chain/pow.h"
#include "gossip/block_exchange.h"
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

struct FloodPeer {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<p2p::GossipSub> router;
};

Result<FloodPeer> Dial(const p2p::Multiaddr& node) {
  p2p::HostSettings hs;
  hs.listen = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  TR_ASSIGN(auto host, p2p::Host::New(std::move(hs)));
  FloodPeer p{std::move(host), nullptr};
  p.router = p2p::GossipSub::New(*p.host);
  // Subscribed like any node of the network, so that the node grafts us.
  for (std::string_view t : AllTopics()) p.router->Subscribe(std::string(t), [](const p2p::PubSubMessage&) {});
  TR_TRY(p.host->ConnectBlocking(node));
  return p;
}

bool KnowsNode(const FloodPeer& p) {
  for (std::string_view t : {kTopicTokens, kTopicBlocks})
    if (p.router->ListPeers(std::string(t)).empty()) return false;
  return true;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string FreeBlock(int64_t i) {
  chain::BlockHeader h{1,
                       chain::kZeroHash,
                       std::string(64, 'f'),
                       UnixMillis(SystemClock().Now()),
                       0,
                       i,
                       "1FloodFloodFloodFloodFloodFlood1"};
  chain::IndexerBlock b{h, {}, chain::CalculateBlockHash(h)};
  return EncodeEnvelope(NewBlockAnnounce("flood-sender-" + std::to_string(i % 1000),
                                         MakeBlockAnnouncePayload(b, 1, "00")));
}

std::string Undecodable(int64_t i) {
  return "{\"id\":\"\xff\xfe\x1b[31m" + std::to_string(i) + "\n2026/01/01 00:00:00 [daemon] forged\x7f";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: gossip_flood_peer ADDR FREE UNDECODABLE REPLAYS HONEST SECONDS BITS\n";
    return 2;
  }
  auto node = p2p::Multiaddr::Parse(argv[1]);
  if (!node.ok()) {
    Say("FAIL address: " + node.error().message());
    return 1;
  }
  const int64_t nFree = std::stoll(argv[2]), nBad = std::stoll(argv[3]), nReplay = std::stoll(argv[4]);
  const int64_t nHonest = std::stoll(argv[5]), seconds = std::stoll(argv[6]), bits = std::stoll(argv[7]);

  // The genuine block, searched before the clock starts.
  chain::BlockHeader gh{1,
                        chain::kZeroHash,
                        std::string(64, 'a'),
                        UnixMillis(SystemClock().Now()),
                        bits,
                        0,
                        "1ReplayReplayReplayReplayReplay1"};
  auto sol = mining::MineBlock(gh, INT64_MAX);
  chain::IndexerBlock genuine{sol->Header, {}, sol->Hash};
  const std::string replay = EncodeEnvelope(NewBlockAnnounce("replay-sender",
                                                             MakeBlockAnnouncePayload(genuine, 7, "00")));
  Say("REPLAYED " + genuine.Hash);

  auto hostile = Dial(*node);
  auto honest = Dial(*node);
  if (!hostile.ok() || !honest.ok()) {
    Say("FAIL dial: " + (hostile.ok() ? honest.error().message() : hostile.error().message()));
    return 1;
  }
  auto deadline = Steady::now() + std::chrono::seconds(15);
  while (!(KnowsNode(*hostile) && KnowsNode(*honest)) && Steady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!(KnowsNode(*hostile) && KnowsNode(*honest))) {
    Say("FAIL the node's topics were never announced");
    return 1;
  }
  // A moment for the meshes to form (GossipSub heartbeat: 1 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Say("READY");

  const auto t0 = Steady::now();
  const auto span = std::chrono::duration_cast<Steady::duration>(std::chrono::seconds(seconds));
  std::thread honestTask([&] {
    for (int64_t i = 0; i < nHonest; i++) {
      std::this_thread::sleep_until(t0 + span * i / std::max<int64_t>(nHonest, 1));
      AnnounceTokenPayload t;
      t.TokenID = "honest-token-" + std::to_string(i);
      t.CurrentSupply = i;
      t.PricingModel = "fixed";
      std::string env = EncodeEnvelope(NewMessage(msgtype::kAnnounceToken, "honest-node", t, 300));
      int64_t ms = UnixMillis(SystemClock().Now());
      auto st = honest->router->Publish(std::string(kTopicTokens), ToBytes(env));
      Say("HONEST " + std::to_string(i) + " " + t.TokenID + " " + std::to_string(ms) + (st.ok() ? "" : " FAILED"));
    }
  });

  const int64_t total = nFree + nBad + nReplay;
  int64_t sent = 0, failed = 0, iFree = 0, iBad = 0, iReplay = 0;
  const std::string blocks(kTopicBlocks);
  for (int64_t i = 0; i < total; i++) {
    if (i % 64 == 0) std::this_thread::sleep_until(t0 + span * i / total);
    std::string data;
    // Round-robin over the kinds that still have messages to send.
    for (int k = 0; data.empty(); k++) {
      switch ((i + k) % 3) {
        case 0:
          if (iFree < nFree) data = FreeBlock(iFree++);
          break;
        case 1:
          if (iBad < nBad) data = Undecodable(iBad++);
          break;
        default:
          if (iReplay < nReplay) {
            iReplay++;
            data = replay;
          }
      }
    }
    if (hostile->router->Publish(blocks, ToBytes(data)).ok()) {
      sent++;
    } else {
      failed++;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
  honestTask.join();
  Say("HOSTILE sent=" + std::to_string(sent) + " failed=" + std::to_string(failed) + " ms=" + std::to_string(ms));

  std::this_thread::sleep_for(std::chrono::seconds(5));
  Say("CONNECTED hostile=" + std::to_string(hostile->host->PeerCount()) +
      " honest=" + std::to_string(honest->host->PeerCount()));

  for (FloodPeer* p : std::initializer_list<FloodPeer*>{&*hostile, &*honest}) {
    p->router->Stop();
    p->host->Stop();
  }
  for (FloodPeer* p : std::initializer_list<FloodPeer*>{&*hostile, &*honest})
    p->router->WaitIdle(std::chrono::seconds(3));
  return 0;
}
