// An in-process Block Headers Service on 127.0.0.1 (ephemeral port) serving
// a generated chain with deterministic hashes, for the header tests and the
// sync benchmark. It binds loopback only and dials nothing.
//
// Routes: GET /api/v1/chain/tip/longest, GET /api/v1/chain/header/byHeight,
// GET /api/v1/chain/header/state/{hash}, POST /api/v1/chain/merkleroot/verify.
// Switches: a fork at a height (the longest-chain header first or second), a
// height that fails n times, a tip query that fails n times, slow answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyrig::testing {

class FakeBHS {
 public:
  explicit FakeBHS(int64_t tip = 0);
  ~FakeBHS();
  FakeBHS(const FakeBHS&) = delete;
  FakeBHS& operator=(const FakeBHS&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Chain facts, display-order hex as the service speaks them.
  static std::string HashAt(int64_t height);
  static std::string MerkleAt(int64_t height);
  static std::string StaleHashAt(int64_t height);
  static std::string StaleMerkleAt(int64_t height);
  static std::string Zeros();

  void SetTip(int64_t tip);
  // At this height the service knows two headers: the longest-chain one and a
  // stale one, answered in the given order.
  void SetFork(int64_t height, bool longest_first);
  // The next `times` byHeight queries for the height answer 500 with a
  // non-JSON body.
  void FailHeight(int64_t height, int times);
  // The next `times` tip queries answer 503 with a non-JSON body.
  void FailTip(int times);
  // Answers on paths starting with prefix wait this long first (or until the
  // fake shuts down): the next `times` of them, or every one when negative.
  void SetSlow(const std::string& path_prefix, std::chrono::milliseconds delay, int times = -1);
  // Replaces every merkleroot/verify answer body (empty: the normal answer).
  void SetVerifyBody(const std::string& body);
  // Every answer waits a random time up to max first (0: none), so answers
  // to requests in flight together come back in a shuffled order.
  void SetJitter(std::chrono::microseconds max, uint32_t seed = 1);
  // While this many connections are open, a new one is reset at once, as a
  // service at its connection limit does (0: no limit).
  void SetMaxConnections(int n);
  // byHeight answers carry this many spaces of padding (still valid JSON).
  void SetPadding(size_t bytes);
  // Requests are recorded for Requests() and Count() unless turned off (a
  // long benchmark would otherwise grow the record without end).
  void SetRecording(bool on);

  // Connections reset by the limit, and the most open at once.
  int Refused() const { return refused_.load(); }
  int PeakConnections() const { return peak_conns_.load(); }

  struct Request {
    std::string method;
    std::string target;
    std::string authorization;
    std::string content_type;
    std::string body;
    std::chrono::steady_clock::time_point arrived;
  };
  std::vector<Request> Requests() const;
  // Requests whose target starts with prefix.
  size_t Count(const std::string& prefix) const;
  // Blocks until a request on prefix has arrived (true) or the wait ends.
  bool WaitForRequest(const std::string& prefix, std::chrono::milliseconds max);
  void ClearRequests();

 private:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  void acceptLoop();
  void serve(int fd);
  Answer route(const Request& r);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t tip_;
  int64_t fork_height_ = -1;
  bool fork_longest_first_ = true;
  std::map<int64_t, int> fail_height_;
  int fail_tip_ = 0;
  std::string slow_prefix_;
  std::chrono::milliseconds slow_delay_{0};
  int slow_times_ = -1;
  std::string verify_body_;
  std::vector<Request> requests_;
  std::map<std::string, std::pair<int64_t, std::string>> states_;  // hash -> (height, state)
  std::chrono::microseconds jitter_{0};
  uint32_t jitter_seed_ = 1;
  size_t padding_ = 0;
  bool recording_ = true;
  int max_conns_ = 0;
  std::atomic<int> open_conns_{0};
  std::atomic<int> peak_conns_{0};
  std::atomic<int> refused_{0};
  std::vector<int> conn_fds_;
  std::vector<std::thread> conns_;
};

}  // namespace tallyrig::testing
