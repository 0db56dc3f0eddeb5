// Fetches the heights of a range with up to `width` requests in flight while
// the caller consumes the results strictly in height order.
//
// The caller walks the range from its start: Take(h) blocks until h's result
// is there, Refetch(h) asks for h once more (after the caller's back-off),
// Done(h) slides the window past h. At most `width` requests are in flight,
// and only heights below the lowest unfinished one plus Reach(width,
// min_reach) are ever asked for (for a width of one: strictly one height
// after another), so at most that many results wait whatever order the
// answers come back in: memory is bounded by the width, min_reach and the
// size cap of one answer. The lookahead keeps the other requests busy while
// the lowest height's answer is late, instead of the whole window waiting
// for it; min_reach keeps them busy while the caller pauses (to store a
// batch of min_reach headers) instead of the window filling up meanwhile.
//
// A service may take fewer connections than we open. A request whose
// connection was refused or dropped before an answer (ErrorKind::kClosed)
// while the window is wider than one lowers the number of requests allowed
// in flight and goes back in the queue without counting as a failure; once
// the window is down to one, such failures reach the caller like any other,
// so a service that is down still meets the caller's retry rule. The width
// grows back by one after each kRegrowAfter answers.
//
// Stop: every request runs under a signal raised by the caller's stop signal
// and by the window's end, so a request in flight is aborted at once when
// either comes; Take returns nothing once the caller's signal is raised. The
// destructor joins the workers.
//
// Fetches come in two forms: a blocking one, run on `width` worker threads
// (with a width of one, on the caller's thread inside Take),
// and one that only starts a request and reports its result later (from any
// thread), for a source that drives all its requests from one thread. The
// window's order, bounds and narrowing are the same for both; the destructor
// of the second waits until every started request has reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "headers/store.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace tallyrig::headers {

class FetchWindow {
 public:
  // fetch(h, stop) is called from the window's worker threads, up to `width`
  // at once; it must give up when stop is requested.
  using FetchFn = std::function<Result<BlockHeader>(int64_t height, std::stop_token stop)>;
  // start(h, stop, done) begins fetching h; done must then run exactly
  // once, on any thread (also inside start), also when stop ends the
  // request.
  using DoneFn = std::function<void(Result<BlockHeader>)>;
  using StartFn = std::function<void(int64_t height, std::stop_token stop, DoneFn done)>;

  // Answers at the current width before the width grows back by one.
  static constexpr int64_t kRegrowAfter = 256;
  // How far beyond the lowest unfinished height, in widths, fetches reach.
  static constexpr int64_t kLookahead = 4;

  // How far beyond the lowest unfinished height fetches reach.
  static int64_t Reach(int64_t width, int64_t min_reach);

  // Heights start..end inclusive; width >= 1.
  FetchWindow(int64_t start, int64_t end, int64_t width, FetchFn fetch, std::stop_token stop, int64_t min_reach = 0);
  FetchWindow(int64_t start, int64_t end, int64_t width, StartFn start_fn, std::stop_token stop, int64_t min_reach = 0);
  ~FetchWindow();
  FetchWindow(const FetchWindow&) = delete;
  FetchWindow& operator=(const FetchWindow&) = delete;

  // The result for h, the lowest height not yet Done; nothing once stop is
  // requested.
  std::optional<Result<BlockHeader>> Take(int64_t h);
  // h, taken with an error, is to be fetched again.
  void Refetch(int64_t h);
  // h is consumed: heights up to h + width may now be fetched.
  void Done(int64_t h);

  // Requests allowed in flight now (lowered by refused connections).
  int64_t Limit() const;

 private:
  FetchWindow(int64_t start, int64_t end, int64_t width, std::stop_token stop, int64_t min_reach);
  void work();
  bool hasWork() const REQUIRES(mu_);
  int64_t pick() REQUIRES(mu_);  // only when hasWork()
  // Files the result of h; false when the window is closing.
  bool file(int64_t h, Result<BlockHeader> r) REQUIRES(mu_);
  // Starts what the limits allow (asynchronous form); drops mu_ meanwhile.
  void launch() REQUIRES(mu_);
  void finished(int64_t h, Result<BlockHeader> r);

  const int64_t end_;
  const int64_t width_;
  const int64_t reach_;  // heights below base_ + reach_ may be asked for
  FetchFn fetch_;
  bool inline_ = false;  // blocking form of width one: Take fetches
  StartFn start_;
  std::stop_token stop_;
  // Stopped by the caller's stop or by the destructor; every request runs
  // under it.
  std::stop_source cancel_;
  std::unique_ptr<StopCallback> link_;

  mutable Mutex mu_;
  std::condition_variable_any work_cv_;    // workers wait for a height
  std::condition_variable_any result_cv_;  // Take waits for its result
  bool closing_ GUARDED_BY(mu_) = false;
  int64_t base_ GUARDED_BY(mu_);             // lowest height not Done
  int64_t next_ GUARDED_BY(mu_);             // lowest height never asked for
  std::set<int64_t> again_ GUARDED_BY(mu_);  // heights to ask for before next_
  std::map<int64_t, Result<BlockHeader>> results_ GUARDED_BY(mu_);
  int64_t in_flight_ GUARDED_BY(mu_) = 0;
  // Started requests whose done has not yet returned (asynchronous form).
  int64_t reporting_ GUARDED_BY(mu_) = 0;
  std::condition_variable_any drained_cv_;
  int64_t limit_ GUARDED_BY(mu_);
  int64_t since_change_ GUARDED_BY(mu_) = 0;
  // The blocking form's workers; they end on closing_.
  TaskGroup workers_;
};

}  // namespace tallyrig::headers
