#include "headers/fetch_window.h"

#include <algorithm>

#include "util/thread_name.h"

namespace tallyrig::headers {

int64_t FetchWindow::Reach(int64_t width, int64_t min_reach) {
  return width <= 1 ? 1 : std::max(width * kLookahead, min_reach);
}

FetchWindow::FetchWindow(int64_t start, int64_t end, int64_t width, std::stop_token stop, int64_t min_reach)
    : end_(end),
      width_(std::max<int64_t>(width, 1)),
      reach_(Reach(width_, min_reach)),
      stop_(std::move(stop)),
      base_(start),
      next_(start),
      limit_(width_) {
  // Runs at once when stop was requested already; nothing is then started.
  link_ = std::make_unique<StopCallback>(stop_, [this] {
    {
      MutexLock lock(mu_);
      closing_ = true;
    }
    cancel_.request_stop();
    work_cv_.notify_all();
    result_cv_.notify_all();
  });
}

FetchWindow::FetchWindow(int64_t start, int64_t end, int64_t width, FetchFn fetch, std::stop_token stop,
                         int64_t min_reach)
    : FetchWindow(start, end, width, stop, min_reach) {
  fetch_ = std::move(fetch);
  // One height at a time: Take fetches it on the caller's own thread, which
  // spares two thread hand-offs per height (on a virtual machine each wake-up
  // costs more than the request itself).
  if (width_ == 1) {
    inline_ = true;
    return;
  }
  const int64_t span = end >= start ? end - start + 1 : 0;
  const int64_t threads = std::min(width_, span);
  for (int64_t i = 0; i < threads; i++)
    workers_.Start(PoolThreadName("hdr-fetch", static_cast<size_t>(i)), [this](std::stop_token) { work(); });
}

FetchWindow::FetchWindow(int64_t start, int64_t end, int64_t width, StartFn start_fn, std::stop_token stop,
                         int64_t min_reach)
    : FetchWindow(start, end, width, stop, min_reach) {
  start_ = std::move(start_fn);
  MutexLock lock(mu_);
  launch();
}

FetchWindow::~FetchWindow() {
  // The link first: after this no stop callback touches the window.
  link_.reset();
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  cancel_.request_stop();
  work_cv_.notify_all();
  result_cv_.notify_all();
  workers_.Join();
  // Requests started but not yet reported still call back into the window.
  MutexLock lock(mu_);
  lock.Wait(drained_cv_, [&]() REQUIRES(mu_) { return reporting_ == 0; });
}

bool FetchWindow::hasWork() const {
  if (in_flight_ >= limit_) return false;
  return !again_.empty() || (next_ <= end_ && next_ < base_ + reach_);
}

int64_t FetchWindow::pick() {
  int64_t h;
  if (!again_.empty()) {
    h = *again_.begin();
    again_.erase(again_.begin());
  } else {
    h = next_++;
  }
  in_flight_++;
  return h;
}

bool FetchWindow::file(int64_t h, Result<BlockHeader> r) {
  in_flight_--;
  if (closing_) return false;
  if (!r.ok() && r.error().Is(ErrorKind::kClosed) && limit_ > 1) {
    // The service takes fewer connections than we hold open: ask again
    // with one request fewer in flight. Each refusal costs one step, so a
    // window of W reaches one after W-1 of them and no refusal storm can
    // outlast that.
    limit_--;
    since_change_ = 0;
    again_.insert(h);
    return true;
  }
  if (r.ok() && limit_ < width_ && ++since_change_ >= kRegrowAfter) {
    limit_++;
    since_change_ = 0;
    work_cv_.notify_one();
  }
  results_.insert_or_assign(h, std::move(r));
  // Only the lowest height's answer can move the consumer on; later ones
  // wait for it without waking anybody.
  if (h == base_) result_cv_.notify_all();
  return true;
}

void FetchWindow::work() {
  MutexLock lock(mu_);
  for (;;) {
    lock.Wait(work_cv_, [&]() REQUIRES(mu_) { return closing_ || hasWork(); });
    if (closing_) return;
    const int64_t h = pick();
    lock.Unlock();
    Result<BlockHeader> r = fetch_(h, cancel_.get_token());
    lock.Lock();
    if (!file(h, std::move(r))) return;
  }
}

void FetchWindow::launch() {
  if (!start_) return;
  std::vector<int64_t> go;
  while (!closing_ && hasWork()) go.push_back(pick());
  if (go.empty()) return;
  reporting_ += static_cast<int64_t>(go.size());
  mu_.unlock();
  for (int64_t h : go) {
    start_(h, cancel_.get_token(), [this, h](Result<BlockHeader> r) { finished(h, std::move(r)); });
  }
  mu_.lock();
}

void FetchWindow::finished(int64_t h, Result<BlockHeader> r) {
  MutexLock lock(mu_);
  if (file(h, std::move(r))) launch();
  // Counted down last: until then the destructor waits for this call.
  if (--reporting_ == 0) drained_cv_.notify_all();
}

std::optional<Result<BlockHeader>> FetchWindow::Take(int64_t h) {
  MutexLock lock(mu_);
  if (inline_) {
    if (closing_) return std::nullopt;
    lock.Unlock();
    Result<BlockHeader> r = fetch_(h, cancel_.get_token());
    lock.Lock();
    if (closing_) return std::nullopt;
    return r;
  }
  lock.Wait(result_cv_, [&]() REQUIRES(mu_) { return closing_ || results_.count(h) > 0; });
  if (closing_) return std::nullopt;
  auto it = results_.find(h);
  Result<BlockHeader> r = std::move(it->second);
  results_.erase(it);
  return r;
}

void FetchWindow::Refetch(int64_t h) {
  MutexLock lock(mu_);
  if (inline_) return;  // the next Take asks again
  again_.insert(h);
  launch();
  lock.Unlock();
  work_cv_.notify_one();
}

void FetchWindow::Done(int64_t h) {
  MutexLock lock(mu_);
  base_ = h + 1;
  launch();
  lock.Unlock();
  work_cv_.notify_one();  // one more height within reach
}

int64_t FetchWindow::Limit() const {
  MutexLock lock(mu_);
  return limit_;
}

}  // namespace tallyrig::headers
