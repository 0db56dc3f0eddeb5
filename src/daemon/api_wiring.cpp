// The daemon's HTTP API: created and started last at start-up, stopped first
// at shutdown. A server that cannot listen leaves the node running without it.
#include "daemon/daemon.h"
#include "util/log.h"

namespace tallyrig {

void Daemon::startHTTPAPI() {
  httpSrv = std::make_unique<server::Server>(cfg.API.Bind, static_cast<int>(cfg.API.Port),
                                             static_cast<server::DaemonInfo&>(*this), db_);
  auto port = httpSrv->Start();
  if (!port.ok()) {
    Logf("[daemon] WARNING: HTTP API failed to start: {} (mining continues)", port.error().message());
    return;
  }
  Logf("[daemon] HTTP API on port {}", *port);
}

void Daemon::stopHTTPAPI() {
  if (httpSrv) httpSrv->Stop();
}

}  // namespace tallyrig
