// Our side of the GossipSub interop test: a host with the GossipSub router,
// driven by commands on standard input, one per line, answering on standard
// output:
//   sub T | unsub T | pub T TEXT | pubsize T N | mesh T | peers T
//   proto PEER | stats | connect MULTIADDR
//   quiet (stop printing messages; count them) | count T
//   flood T N SIZE (publish N messages of SIZE bytes at once; "FLOODED N <ms>")
//   verify T SIZE (one core's rate of checking the signature of a message of
//   SIZE bytes on T as the router does, over 2 s; "VERIFY <per second>")
// Every message delivered to a subscription is printed as
// "MSG <topic> <author> <received-from> <size> <first 64 bytes>".
// Starts by printing "PEER <id>" and "ADDR <multiaddr>"; ends when standard
// input closes.
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/rpc.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

std::mutex outMu;
std::atomic<bool> quiet{false};
std::mutex countMu;
std::map<std::string, uint64_t> counts;

void Say(const std::string& line) {
  std::lock_guard l(outMu);
  std::cout << line << std::endl;
}

std::string Join(const std::vector<PeerID>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : ",") + p.ToString();
  return s.empty() ? "-" : s;
}

}  // namespace

int main() {
  HostSettings hs;
  hs.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto host = Host::New(std::move(hs));
  if (!host.ok()) {
    Say("FAIL host: " + host.error().message());
    return 1;
  }
  auto& h = **host;
  auto router = GossipSub::New(h);
  Say("PEER " + h.ID().ToString());
  for (const auto& a : h.ListenAddrs()) Say("ADDR " + a.ToString());

  std::map<std::string, uint64_t> subs;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, topic;
    in >> cmd >> topic;
    if (cmd == "sub") {
      subs[topic] = router->Subscribe(topic, [](const PubSubMessage& m) {
        {
          std::lock_guard l(countMu);
          counts[m.topic]++;
        }
        if (quiet) return;
        std::string head(m.data.begin(), m.data.begin() + std::min<size_t>(m.data.size(), 64));
        for (auto& c : head)
          if (c == '\n' || c == ' ') c = '_';
        Say("MSG " + m.topic + " " + m.from.ToString() + " " + m.received_from.ToString() + " " +
            std::to_string(m.data.size()) + " " + head);
      });
      Say("SUBSCRIBED " + topic);
    } else if (cmd == "unsub") {
      router->Unsubscribe(subs[topic]);
      subs.erase(topic);
      Say("UNSUBSCRIBED " + topic);
    } else if (cmd == "pub" || cmd == "pubsize") {
      std::string text;
      if (cmd == "pub") {
        std::getline(in >> std::ws, text);
      } else {
        size_t n = 0;
        in >> n;
        text.assign(n, 'x');
      }
      auto st = router->Publish(topic, Bytes(text.begin(), text.end()));
      Say(st.ok() ? "PUBLISHED" : "PUBFAIL " + st.error().message());
    } else if (cmd == "mesh") {
      auto m = router->MeshPeers(topic);
      Say("MESH " + topic + " " + std::to_string(m.size()) + " " + Join(m));
    } else if (cmd == "peers") {
      auto m = router->ListPeers(topic);
      Say("PEERS " + topic + " " + std::to_string(m.size()) + " " + Join(m));
    } else if (cmd == "proto") {
      auto p = PeerID::Parse(topic);
      Say("PROTO " + (p.ok() ? router->PeerProtocol(*p) : std::string("?")));
    } else if (cmd == "stats") {
      auto s = router->Stats();
      Say("STATS published=" + std::to_string(s.published) + " received=" + std::to_string(s.received) +
          " duplicates=" + std::to_string(s.duplicates) + " rejected=" + std::to_string(s.rejected) +
          " dropped_peers=" + std::to_string(s.dropped_peers) + " connected=" + std::to_string(h.PeerCount()));
    } else if (cmd == "quiet") {
      quiet = true;
      Say("QUIET");
    } else if (cmd == "count") {
      std::lock_guard l(countMu);
      Say("COUNT " + topic + " " + std::to_string(counts[topic]));
    } else if (cmd == "flood") {
      size_t n = 0, size = 0;
      in >> n >> size;
      auto t0 = std::chrono::steady_clock::now();
      size_t ok = 0;
      for (size_t i = 0; i < n; i++) {
        Bytes b(size, 'x');
        std::string tag = std::to_string(i);
        std::copy(tag.begin(), tag.end(), b.begin());
        if (router->Publish(topic, std::move(b)).ok()) ok++;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      Say("FLOODED " + std::to_string(ok) + " " + std::to_string(ms));
    } else if (cmd == "verify") {
      size_t size = 0;
      in >> size;
      // What a receiver checks per message: the signing form of a message
      // like the ones published, prefixed, against an Ed25519 author key.
      auto key = PrivateKey::GenerateEd25519().value();
      PubSubMessagePB m;
      m.from = PeerID::FromPublicKey(key.GetPublic()).bytes();
      m.data = Bytes(size, 'x');
      m.seqno = Bytes(8, 1);
      m.topic = topic;
      std::string_view prefix = "libp2p-pubsub:";
      Bytes signed_bytes(prefix.begin(), prefix.end());
      Bytes body = EncodeMessageForSigning(m);
      signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
      Bytes sig = key.Sign(signed_bytes).value();
      PublicKey pub = key.GetPublic();
      size_t done = 0;
      auto t0 = std::chrono::steady_clock::now();
      std::chrono::duration<double> took{};
      while (took < std::chrono::seconds(2)) {
        for (int i = 0; i < 64; i++) done += pub.Verify(signed_bytes, sig) ? 1 : 0;
        took = std::chrono::steady_clock::now() - t0;
      }
      Say("VERIFY " + std::to_string(static_cast<uint64_t>(done / took.count())));
    } else if (cmd == "connect") {
      auto ma = Multiaddr::Parse(topic);
      auto st = ma.ok() ? h.ConnectBlocking(*ma) : Status(ma.error());
      Say(st.ok() ? "CONNECTED" : "CONNECTFAIL " + st.error().message());
    }
  }
  router->Stop();
  h.Stop();
  router->WaitIdle(std::chrono::seconds(3));
  return 0;
}
