// The daemon's HTTP API: created and started last at start-up, stopped first
// at shutdown. A server that cannot listen leaves the node running without it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "daemon/daemon.h"
#include "util/encoding.h"
#include "util/log.h"

namespace tallyrig::daemon {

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

// Writes token to path, readable by this user only. A file left by an
// earlier run (or planted there) is replaced, never written through.
Status WriteTokenFile(const std::string& path, const std::string& token) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error(fmt::format("remove {}: {}", path, ErrnoText(errno)), ErrorKind::kIO);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("create {}: {}", path, ErrnoText(errno)), ErrorKind::kIO);
  std::string line = token + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Error(fmt::format("write {}: {}", path, ErrnoText(err)), ErrorKind::kIO);
  }
  return Ok();
}

}  // namespace

// Beyond loopback anyone who can reach the port could read the node, so
// every request needs the token: the configured one, or a fresh one in a
// file that only this user can read (as daemons hand local tools a cookie).
// Empty on loopback, where the Host and Origin checks are the guard. A
// token nobody can read would lock every client out while the port stays
// open, so one that cannot be handed over is an error, as is none at all.
Result<std::string> Daemon::apiToken() {
  if (server::AccessGuard::IsLoopbackBind(cfg.API.Bind)) return std::string();
  if (!cfg.API.Token.empty()) {
    Logf("[api] Bind {} is beyond loopback: requests need the configured api.token", cfg.API.Bind);
    return cfg.API.Token;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return Error("no API token");
  std::string token = HexEncode(std::span<const uint8_t>(raw, sizeof(raw)));
  std::string path = (std::filesystem::path(cfg.DataDir) / kAPITokenFile).lexically_normal().string();
  Status st = WriteTokenFile(path, token);
  if (!st.ok()) return Error(fmt::format("API token file not written: {}", st.error().message()));
  apiTokenPath = path;
  Logf("[api] Bind {} is beyond loopback: requests need the bearer token in {}", cfg.API.Bind, path);
  return token;
}

void Daemon::startHTTPAPI() {
  RaiseOpenFileLimit();
  httpSrv = std::make_unique<server::Server>(cfg.API.Bind, static_cast<int>(cfg.API.Port),
                                             static_cast<server::DaemonInfo&>(*this), db_, runtime_.get());
  auto token = apiToken();
  if (!token.ok()) {
    // Better no API than an open one, or one no client can use.
    Logf("[daemon] WARNING: HTTP API failed to start: {} (mining continues)", token.error().message());
    return;
  }
  httpSrv->SetAccess(cfg.API.AllowedHosts, std::move(*token));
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
  for (auto& c : gossipNode->ReceiveCounts())
    m.gossip.push_back({c.topic, c.received, c.accepted, c.rejected, c.ignored});
  const auto admitted = gossipNode->AdmissionCounts();
  for (size_t i = 0; i < admitted.size(); i++)
    m.gossip_throttled.emplace_back(gossip::Admission::KindName(static_cast<gossip::Admission::Kind>(i)),
                                    admitted[i].throttled);
  if (auto off = gossipNode->ClockOffset()) m.clock_offset_seconds = std::chrono::duration<double>(*off).count();
  if (auto n = gossipNode->ConnectionCount()) m.connections = static_cast<int64_t>(*n);
  if (auto n = gossipNode->RoutingTableSize()) m.dht_routing_table_peers = static_cast<int64_t>(*n);
  return m;
}

std::optional<server::MeshStatus> Daemon::P2PMesh() const {
  if (!gossipNode) return std::nullopt;
  auto views = gossipNode->Meshes();
  if (views.empty()) return std::nullopt;
  server::MeshStatus m;
  m.d = views.front().d;
  m.d_low = views.front().d_low;
  m.d_high = views.front().d_high;
  for (auto& v : views) m.topics.push_back({std::move(v.topic), std::move(v.mesh), std::move(v.fanout), v.subscribed});
  return m;
}

std::optional<server::DhtStatus> Daemon::P2PDht() const {
  if (!gossipNode) return std::nullopt;
  auto v = gossipNode->DHT();
  if (!v) return std::nullopt;
  server::DhtStatus d;
  d.server_mode = v->server_mode;
  d.routing_table = static_cast<int64_t>(v->routing_table);
  for (auto [cpl, n] : v->buckets) d.buckets.emplace_back(cpl, static_cast<int64_t>(n));
  d.provider_keys = static_cast<int64_t>(v->provider_keys);
  if (const auto& l = v->rendezvous_lookup) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    d.rendezvous_lookup = server::DhtStatus::Lookup{
        duration_cast<milliseconds>(std::chrono::steady_clock::now() - l->ended).count(),
        duration_cast<milliseconds>(l->took).count(), static_cast<int64_t>(l->contacted),
        static_cast<int64_t>(l->answered), static_cast<int64_t>(l->providers)};
  }
  return d;
}

void Daemon::stopHTTPAPI() {
  if (httpSrv) httpSrv->Stop();
  if (!apiTokenPath.empty()) {
    ::unlink(apiTokenPath.c_str());
    apiTokenPath.clear();
  }
}

}  // namespace tallyrig::daemon
