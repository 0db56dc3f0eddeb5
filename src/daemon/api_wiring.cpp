// The daemon's HTTP API: created and started last at start-up, stopped first
// at shutdown. A server that cannot listen leaves the node running without it.
#include <sys/resource.h>

#include <algorithm>

#include "daemon/daemon.h"
#include "util/log.h"

namespace tallyrig {

namespace {

// The server leaves 1024 descriptors of the open-file limit to the rest of
// the node and holds connections in what remains. Many systems start
// processes at a soft limit of 1024 under a far higher hard one; a network
// daemon may take what the hard limit allows (bounded here).
void RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = std::min<rlim_t>(rl.rlim_max, 65536);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

void Daemon::startHTTPAPI() {
  RaiseOpenFileLimit();
  httpSrv = std::make_unique<server::Server>(cfg.API.Bind, static_cast<int>(cfg.API.Port),
                                             static_cast<server::DaemonInfo&>(*this), db_);
  auto port = httpSrv->Start();
  if (!port.ok()) {
    Logf("[daemon] WARNING: HTTP API failed to start: {} (mining continues)", port.error().message());
    return;
  }
  Logf("[daemon] HTTP API on port {}", *port);
}

server::NodeMetrics Daemon::Metrics() const {
  server::NodeMetrics m;
  if (miner) m.hashes = static_cast<uint64_t>(miner->TotalHashes());
  if (headerSync) m.header_sync_errors = headerSync->RequestErrors();
  if (!gossipNode) return m;
  for (auto& c : gossipNode->ReceiveCounts()) m.gossip.push_back({c.topic, c.received, c.accepted, c.rejected});
  if (auto n = gossipNode->ConnectionCount()) m.connections = static_cast<int64_t>(*n);
  if (auto n = gossipNode->RoutingTableSize()) m.dht_routing_table_peers = static_cast<int64_t>(*n);
  return m;
}

void Daemon::stopHTTPAPI() {
  if (httpSrv) httpSrv->Stop();
}

}  // namespace tallyrig
