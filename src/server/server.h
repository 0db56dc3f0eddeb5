// The node's local HTTP JSON API and dashboard. Every route is a read-only
// GET (HEAD too); nothing here changes state. Each connection is served on its
// own thread, so a handler may block on the database without holding up
// other clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "db/db.h"
#include "server/daemon_info.h"
#include "server/router.h"
#include "util/error.h"
#include "util/stop_signal.h"

namespace tallyrig::server {

class Server {
 public:
  // Builds the route table; starts nothing. info and db must outlive the
  // server.
  Server(std::string bind, int port, DaemonInfo& info, Database& db);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on bind:port, or once on bind:port+1 when that fails, and serves
  // in the background. Returns the port in use.
  Result<int> Start();
  // Stops accepting, closes idle connections and waits up to 5 s for
  // requests in progress, then cancels what they still wait on (a header
  // service request) and closes their connections, and logs the stop (also
  // when Start failed or was never called). Only the first call acts.
  void Stop();
  // The 5 s above; tests shorten it. Call before Stop.
  void SetShutdownGrace(std::chrono::milliseconds d) { grace_ = d; }

  int Port() const { return port_; }
  // The answer to one request, without the network; for tests and the
  // connection threads.
  Response Serve(std::string_view method, std::string_view target) const { return router_.Serve(method, target); }

  // Most connections served at once; further ones wait in the backlog.
  static constexpr int kMaxConnections = 256;

 private:
  struct Impl;
  struct Conn;

  void registerRoutes();
  // Stop's work; the destructor stops without logging.
  void stopServing(bool log);
  void acceptLoop();
  void serveConn(std::shared_ptr<Conn> c);

  void handleDashboard(const Request&, Response&) const;
  void handleHealth(const Request&, Response&) const;
  void handleStatus(const Request&, Response&) const;
  void handleTokens(const Request&, Response&) const;
  void handlePortfolio(const Request&, Response&) const;
  void handlePeers(const Request&, Response&) const;
  void handleMiningStatus(const Request&, Response&) const;
  void handleHeadersStatus(const Request&, Response&) const;
  void handleHeadersTip(const Request&, Response&) const;
  void handleHeadersVerify(const Request&, Response&) const;
  void handleBlocks(const Request&, Response&) const;
  void handleBlockLatest(const Request&, Response&) const;
  void handleBlockCount(const Request&, Response&) const;
  void handleBlockByHash(const Request&, Response&) const;

  Router router_;
  DaemonInfo& info_;
  Database& db_;
  std::string bind_;
  int port_;

  std::unique_ptr<Impl> impl_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::chrono::milliseconds grace_{5000};
  // Raised when the grace period runs out: requests still waiting on an
  // outside service give up, so their threads can be joined.
  mutable StopSignal requestCancel_;
  std::list<std::shared_ptr<Conn>> conns_;
};

// JSON bodies: compact JSON and a newline, content type application/json.
void WriteJSON(Response& res, std::string json, int status = 200);
void WriteError(Response& res, int status, const std::string& message);

// Query-parameter integers: ParseLeadingInt skips leading spaces, takes an
// optional sign and digits and ignores what follows; ParseStrictInt accepts
// only a sign and digits. Both fail on no digits or an out-of-range value.
std::optional<int64_t> ParseLeadingInt(const std::string& s);
std::optional<int64_t> ParseStrictInt(const std::string& s);

// The dashboard page, served unchanged at "/".
const std::string& DashboardPage();

}  // namespace tallyrig::server
