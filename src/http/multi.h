// The curl multi client: many outgoing requests driven by one thread. It
// shares HttpClient's bounds, error texts and request records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "util/thread_annotations.h"

namespace tallyrig::http {

// Many requests at once from one thread that drives them all, instead of a
// thread blocked in each: completions that arrive together are handled in
// one wake-up, and finished transfers keep their handles and kept-alive
// connections for the next requests. Multiplexing is allowed: where a TLS
// service offers HTTP/2, curl may carry requests as streams of a connection
// it already holds instead of opening another.
//
// Every request meets the same bounds and gives the same results and error
// texts as HttpClient::Do. A request ends early when stop is requested on
// its token (kCanceled); the destructor ends every request still open the same
// way.
class HttpMulti : public HttpSubmitter {
 public:
  // At most max_connections connections are open at once (requests beyond
  // wait for one), and as many idle ones are kept.
  explicit HttpMulti(long max_connections);
  ~HttpMulti() override;
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  void Submit(HttpRequest req, std::stop_token stop, Done done) override;

 private:
  struct Transfer;
  struct Loop;  // the loop thread's own state
  void loop();
  // always: also when a wake-up is pending already (a cancellation must not
  // wait behind the loop's next look at its queue).
  void wake(bool always);

  void* multi_ = nullptr;  // CURLM*
  std::thread::id loop_id_;
  Mutex mu_;
  std::condition_variable_any idle_cv_;  // wakes the loop only when curl is missing
  int epoll_fd_ = -1;                    // the sockets curl asks us to watch, and wake_fd_
  int wake_fd_ = -1;                     // eventfd: submissions, cancellations, closing
  bool wake_pending_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::deque<std::unique_ptr<Transfer>> queued_ GUARDED_BY(mu_);
  std::vector<uint64_t> canceled_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tallyrig::http
