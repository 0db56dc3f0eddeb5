// Our side of the AutoNAT interop test: a host serving and probing
// "/libp2p/autonat/1.0.0" with short timers and one agreeing answer enough.
// Prints "PEER <id>" and one "ADDR <multiaddr>" per address, then
// "REACHABILITY <public|private|unknown>" whenever that changes.
// Commands on standard input, one per line, each answered by one line:
//   connect <multiaddr>  → "CONNECTED" or "FAIL ..."
//   served               → "SERVED <dial-backs> <reached>" (requests we dialled for)
//   status               → "STATUS <reachability> <connected peers>"
// It exits when standard input closes.
#include <iostream>
#include <mutex>

#include "p2p/host/host.h"
#include "p2p/protocol/autonat.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

int main(int argc, char** argv) {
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
  AutoNATSettings s;
  s.boot_delay = std::chrono::milliseconds(500);
  s.retry_interval = std::chrono::seconds(1);
  s.peer_cooldown = std::chrono::seconds(1);
  s.request_timeout = std::chrono::seconds(20);
  s.confidence = 1;
  auto nat = AutoNAT::New(h, s);
  if (!nat.ok()) {
    say("FAIL autonat " + nat.error().message());
    return 1;
  }
  (*nat)->SetStatusHandler([&](Reachability r) { say(std::string("REACHABILITY ") + ReachabilityName(r)); });
  say("PEER " + h.ID().ToString());
  for (const auto& a : h.Addrs()) say("ADDR " + a.ToString());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("connect ", 0) == 0) {
      auto ma = Multiaddr::Parse(line.substr(8));
      auto st = ma.ok() ? h.ConnectBlocking(*ma) : Status(ma.error());
      say(st.ok() ? "CONNECTED" : "FAIL " + st.error().message());
    } else if (line == "status") {
      say(std::string("STATUS ") + ReachabilityName((*nat)->Status()) + " " + std::to_string(h.PeerCount()));
    } else if (line == "served") {
      auto c = (*nat)->ServerCounters();
      say("SERVED " + std::to_string(c.dialbacks) + " " + std::to_string(c.dialback_ok));
    } else {
      say("FAIL unknown command");
    }
  }
  (*nat)->Close();
  h.Stop();
  return 0;
}
