// The node's network loop: a few named threads ("io-0", "io-1"), each
// running an io_context of its own. The daemon owns one and hands it to the
// libp2p host, the HTTP API server and the header sync's HTTP pool, so that
// all network I/O shares those threads; a component made without one (a
// test) makes its own.
//
// One context per thread, not one context on all threads: a busy
// connection's reads, writes and wake-ups then stay on one thread instead of
// bouncing between them, which cost the secure channels more than half their
// speed. context() is the first thread's, for the components' own work
// (accepting, timers, the API and the header pool); ConnectionContext()
// takes the threads in turn for the host's connections.
//
// Nothing blocking runs on it. Components that share it stop their own work
// on it (close their sockets, cancel their timers) without stopping it; the
// owner ends it with Shutdown once they all have, and before any of them is
// destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "util/asio.h"

namespace tallyrig {

class IoRuntime {
 public:
  // threads (at least one) named name-0, name-1, ..., running at once.
  IoRuntime(std::string_view name, int threads);
  // Shutdown, when not done already.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return *contexts_.front(); }
  // The context for a new connection: each thread's in turn.
  boost::asio::io_context& ConnectionContext();
  // True on one of this runtime's own threads.
  bool OnLoopThread() const;

  // Stops the loop, joins its threads and frees what was still suspended or
  // queued on it (coroutine frames and their locals) while the objects they
  // point to still exist; from then on nothing runs on it. Idempotent. Not
  // from one of its threads.
  void Shutdown();
  // Fires when Shutdown has ended the loop.
  std::stop_token Ended() const { return ended_.get_token(); }

 private:
  // shutdown() of an execution context is protected: it is what frees the
  // queued handlers before the services go.
  struct Context : boost::asio::io_context {
    void FreeQueued() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> next_{0};
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::stop_source ended_;
};

}  // namespace tallyrig
