// Our side of the DHT and mDNS interop test: a host with the Kademlia DHT
// (server mode) and mDNS under "$KVX-gossip". Prints "PEER <id>" and one
// "ADDR <multiaddr>" per address, then "MDNS <id>" for each peer mDNS finds.
// Commands on standard input, one per line, each answered by one line:
//   connect <multiaddr>  → "CONNECTED" or "FAIL ..."
//   provide              → "PROVIDED" or "FAIL ..." (the rendezvous key)
//   find                 → "PROVIDER <id> <addr>..." per provider, then "FOUND <n>"
//   table                → "TABLE <id>..." (the routing table)
// It exits when standard input closes.
#include <iostream>
#include <mutex>

#include "p2p/discovery/kad/kad.h"
#include "p2p/discovery/mdns.h"
#include "p2p/host/host.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

int main(int argc, char** argv) {
  // The address to listen on: loopback unless the test gives an interface's.
  const std::string ip = argc > 1 ? argv[1] : "127.0.0.1";
  std::mutex out_mu;
  auto say = [&](const std::string& s) {
    std::lock_guard l(out_mu);
    std::cout << s << std::endl;
  };
  HostSettings hs;
  hs.listen.push_back(Multiaddr::Parse("/ip4/" + ip + "/tcp/0").value());
  auto host = Host::New(std::move(hs));
  if (!host.ok()) {
    say("FAIL " + host.error().message());
    return 1;
  }
  Host& h = **host;
  auto dht = KadDHT::New(h);
  if (!dht.ok() || !(*dht)->Bootstrap().ok()) {
    say("FAIL dht");
    return 1;
  }
  MdnsSettings ms;
  ms.service_name = "$KVX-gossip";
  auto mdns = MdnsService::Start(h, ms, [&](const PeerInfo& p) { say("MDNS " + p.id.ToString()); });
  if (!mdns.ok()) {
    say("FAIL mdns " + mdns.error().message());
    return 1;
  }
  say("PEER " + h.ID().ToString());
  for (const auto& a : h.Addrs()) say("ADDR " + a.ToString());
  const Bytes key = RoutingDiscovery::NamespaceKey("$KVX-gossip-v1");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("connect ", 0) == 0) {
      auto ma = Multiaddr::Parse(line.substr(8));
      auto st = ma.ok() ? h.ConnectBlocking(*ma) : Status(ma.error());
      say(st.ok() ? "CONNECTED" : "FAIL " + st.error().message());
    } else if (line == "provide") {
      auto st = (*dht)->ProvideBlocking(key, std::chrono::seconds(20));
      say(st.ok() ? "PROVIDED" : "FAIL " + st.error().message());
    } else if (line == "find") {
      int n = 0;
      (*dht)->FindProvidersBlocking(key, 20, std::chrono::seconds(10), [&](const PeerInfo& p) {
        std::string s = "PROVIDER " + p.id.ToString();
        for (const auto& a : p.addrs) s += " " + a.ToString();
        say(s);
        n++;
      });
      say("FOUND " + std::to_string(n));
    } else if (line == "table") {
      std::string s = "TABLE";
      for (const auto& p : (*dht)->RoutingTablePeers()) s += " " + p.ToString();
      say(s);
    }
  }
  (*mdns)->Close();
  (*dht)->Close();
  h.Stop();
  return 0;
}
