// The node's local HTTP JSON API and dashboard. Every route is a read-only
// GET (HEAD too); nothing here changes state.
//
// Connections are coroutines on a few network threads (the daemon's shared
// loop, or the server's own), so an idle or
// half-sent connection costs a socket and a few kilobytes, never a thread.
// Every read has a deadline (the request's header, its body, the wait for
// the next request on a kept-alive connection), and when the connection cap
// is reached the idlest connection makes room for the newest. Handlers that
// touch the database or an outside service run on a small pool of their
// own; the rest answer on the network threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "server/access.h"
#include "server/daemon_info.h"
#include "server/router.h"
#include "util/error.h"
#include "util/io_runtime.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace tallyrig::server {

// Bounds on what a client can make the server hold. The defaults suit a
// local API; tests shrink them.
struct ServerLimits {
  // Open connections at most. Far more than a browser and scripts need; when
  // reached, the connection idle the longest is closed for the new one.
  // Lowered at Start to leave the rest of the node 1024 descriptors of the
  // process's open-file limit (half of it, when the limit is small).
  size_t max_connections = 16384;
  // A request's line and header fields together; past it the answer is 414
  // (the request line alone did not fit) or 431.
  size_t max_header_bytes = 8 * 1024;
  // A request's body (no route reads one); past it the answer is 413.
  size_t max_body_bytes = 8 * 1024;
  // From a new connection (or a next request's first byte) to the end of
  // its header; from there to the end of its body.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{10000};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Writing one answer to a client that does not read.
  std::chrono::milliseconds write_timeout{10000};
  // Threads for the network (of the server's own loop; none on a shared
  // one) and for handlers that block.
  int io_threads = 2;
  int handler_threads = 8;
  // /api/headers/verify waits on the header service: at most this many at
  // once (the rest get 503 at once), each for at most this long, so that a
  // silent service holds only a few of the handler threads above and the
  // database routes keep answering.
  int verify_slots = 4;
  std::chrono::milliseconds verify_deadline{10000};
};

// What the server has counted since Start; /metrics shows it.
struct ServerCounters {
  // (route pattern, or "unmatched"; status) -> requests answered.
  std::map<std::pair<std::string, int>, uint64_t> requests;
  uint64_t open_connections = 0;
  uint64_t accepted = 0;
  // Closed to make room for newer ones, or refused when none was idle.
  uint64_t shed = 0;
  // Closed because a read deadline passed.
  uint64_t timed_out = 0;
};

class Server {
 public:
  // Builds the route table; starts nothing. info and db must outlive the
  // server. With a runtime, connections run on its loop, which must outlive
  // the server and be shut down only after Stop; without one the server
  // runs a loop of its own.
  Server(std::string bind, int port, DaemonInfo& info, db::Database& db, IoRuntime* runtime = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on bind:port, or once on bind:port+1 when that fails, and serves
  // in the background. Returns the port in use.
  Result<int> Start();
  // Stops accepting, closes idle and half-read connections and waits up to
  // 5 s for requests in progress, then cancels what they still wait on (a
  // header service request) and closes their connections, and logs the stop
  // (also when Start failed or was never called). Only the first call acts.
  void Stop();
  // The 5 s above; tests shorten it. Call before Stop.
  void SetShutdownGrace(std::chrono::milliseconds d) { grace_ = d; }
  // Call before Start.
  void SetLimits(const ServerLimits& l) { limits_ = l; }
  // Names the API answers to besides its bind address, and the bearer token
  // every request but the page must carry (none when empty). Call before
  // Start.
  void SetAccess(const std::vector<std::string>& allowed_hosts, std::string token) {
    guard_ = AccessGuard(bind_, allowed_hosts, std::move(token));
  }
  // The limits in force (after Start: with the connection cap it settled on).
  ServerLimits Limits() const;

  int Port() const { return port_; }
  // The answer to one request, without the network, its streamed body (if
  // any) read whole into body; for tests.
  Response Serve(std::string_view method, std::string_view target) const;

  ServerCounters Counters() const;
  // Every (method, pattern) the server routes.
  std::vector<std::pair<std::string, std::string>> Routes() const { return router_.Routes(); }

 private:
  struct Impl;

  void registerRoutes();
  // Runs fn in one of the verify slots with a token that stops at the
  // verify deadline or when the shutdown grace runs out. False, without
  // running fn, when every slot is taken; timed_out tells whether the
  // deadline passed.
  bool runVerify(const std::function<void(std::stop_token)>& fn, bool& timed_out) const;
  // Stop's work; the destructor stops without logging.
  void stopServing(bool log);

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
  void handleClaims(const Request&, Response&) const;
  void handleBlockLatest(const Request&, Response&) const;
  void handleBlockCount(const Request&, Response&) const;
  void handleBlockByHash(const Request&, Response&) const;
  void handleMetrics(const Request&, Response&) const;
  void handleP2PMesh(const Request&, Response&) const;
  void handleP2PDht(const Request&, Response&) const;
  void handleHistory(const Request&, Response&) const;
  void handleOpenAPI(const Request&, Response&) const;

  Router router_;
  DaemonInfo& info_;
  db::Database& db_;
  std::string bind_;
  int port_;
  ServerLimits limits_;
  std::chrono::milliseconds grace_{5000};
  AccessGuard guard_{bind_, {}, ""};
  mutable Mutex verifyMu_;
  mutable int verifyRunning_ GUARDED_BY(verifyMu_) = 0;
  // Stopped when the grace period runs out: requests still waiting on an
  // outside service give up, so their handlers return.
  mutable std::stop_source requestCancel_;
  std::unique_ptr<Impl> impl_;
};

// JSON bodies: compact JSON and a newline, content type application/json.
void WriteJSON(Response& res, std::string json, int status = 200);
void WriteError(Response& res, int status, const std::string& message);

// Lists: a request with limit or offset gets one page, at most limit rows
// (default kDefaultPageLimit, at most kMaxPageLimit) after skipping offset
// (default 0); one with neither gets the whole list, streamed.
inline constexpr int64_t kDefaultPageLimit = 100;
inline constexpr int64_t kMaxPageLimit = 1000;
struct PageRequest {
  bool whole = true;
  int64_t limit = kDefaultPageLimit;
  int64_t offset = 0;
};
// The page a request asks for; on a malformed or out-of-range value, the
// message for its 400 answer.
Result<PageRequest> ParsePageRequest(const Request& req);

// Query-parameter integers: ParseLeadingInt skips leading spaces, takes an
// optional sign and digits and ignores what follows; ParseStrictInt accepts
// only a sign and digits. Both fail on no digits or an out-of-range value.
std::optional<int64_t> ParseLeadingInt(const std::string& s);
std::optional<int64_t> ParseStrictInt(const std::string& s);

// The dashboard page, served unchanged at "/", and the Content-Security-
// Policy it is served with (hashes of its inline script and style).
const std::string& DashboardPage();
const std::string& DashboardPolicy();
// The OpenAPI description of every route, served unchanged at /openapi.json.
const std::string& APIDescription();

}  // namespace tallyrig::server
