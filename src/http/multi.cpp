#include "http/multi.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>

#include "http/exchange.h"
#include "util/thread_name.h"

namespace tallyrig::http {

using detail::Canceled;
using detail::CurlGlobalOnce;
using detail::Exchange;
using detail::Finish;
using detail::Prepare;

struct HttpMulti::Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  Exchange x;
  Done done;
  std::stop_token stop;
  // Tells the loop this transfer is to end; dropped before the transfer is.
  std::unique_ptr<StopCallback> sub;

  Transfer(HttpRequest req, Done d) : x(std::move(req)), done(std::move(d)) {}
};

namespace {

// What curl's socket and timer callbacks tell the loop: which sockets to
// watch (kept in the epoll set) and when curl next needs to be called.
struct Watch {
  int epoll_fd = -1;
  bool timer_set = false;
  std::chrono::steady_clock::time_point due;
};

int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* w = static_cast<Watch*>(userp);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(w->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  if (::epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* w = static_cast<Watch*>(userp);
  w->timer_set = timeout_ms >= 0;
  if (w->timer_set) w->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

}  // namespace

HttpMulti::HttpMulti(long max_connections) {
  CurlGlobalOnce();
  CURLM* multi = curl_multi_init();
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (multi != nullptr && (epoll_fd_ < 0 || wake_fd_ < 0)) {
    curl_multi_cleanup(multi);
    multi = nullptr;
  }
  multi_ = multi;
  if (multi != nullptr) {
    const long cap = std::max(1L, max_connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, cap);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
  thread_ = std::thread([this] {
    SetThreadName("http-multi");
    loop();
  });
  // Read by Submit only: a submission from the loop's own callbacks needs no
  // wake-up.
  loop_id_ = thread_.get_id();
}

HttpMulti::~HttpMulti() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake(true);
  thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void HttpMulti::wake(bool always) {
  {
    MutexLock lock(mu_);
    // One pending wake-up is enough for everything queued before the loop
    // next looks.
    if (wake_pending_ && !always) return;
    wake_pending_ = true;
    idle_cv_.notify_all();
  }
  if (multi_ != nullptr) {
    const uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
  }
}

void HttpMulti::Submit(HttpRequest req, std::stop_token stop, Done done) {
  auto t = std::make_unique<Transfer>(std::move(req), std::move(done));
  t->stop = stop;
  {
    MutexLock lock(mu_);
    t->id = next_id_++;
  }
  // Attached before the loop can see the transfer. A stop before the loop
  // takes it in is caught there by looking at the token; a later one finds
  // it by its id.
  const uint64_t id = t->id;
  t->sub = std::make_unique<StopCallback>(stop, [this, id] {
    {
      MutexLock lock(mu_);
      canceled_.push_back(id);
    }
    wake(true);
  });
  {
    MutexLock lock(mu_);
    queued_.push_back(std::move(t));
  }
  if (std::this_thread::get_id() != loop_id_) wake(false);
}

// The loop thread's own state: the transfers curl runs, the handles kept for
// reuse, and the outcomes waiting to be delivered.
struct HttpMulti::Loop {
  Loop(CURLM* m, int epoll_fd) : multi(m) {
    watch.epoll_fd = epoll_fd;
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
    }
  }
  ~Loop() {
    for (CURL* e : spare) curl_easy_cleanup(e);
  }

  // Outcomes are delivered outside mu_: a callback submits, and a transfer's
  // subscription (which takes mu_) is dropped with it.
  void end(std::unique_ptr<Transfer> t, Result<HttpResponse> r) {
    finished.push_back(std::move(t));
    outcomes.push_back(std::move(r));
  }

  void deliver() {
    for (size_t i = 0; i < finished.size(); i++) {
      Transfer& t = *finished[i];
      t.sub.reset();
      if (t.easy != nullptr) spare.push_back(t.easy);
      Done done = std::move(t.done);
      finished[i].reset();
      done(std::move(outcomes[i]));
    }
    finished.clear();
    outcomes.clear();
  }

  // Hands a submitted transfer to curl, or ends it at once when the client
  // is closing, the request was stopped already or curl is missing.
  void admit(std::unique_ptr<Transfer> t, bool closing) {
    if (closing || multi == nullptr || t->stop.stop_requested()) {
      end(std::move(t), multi == nullptr && !closing ? Result<HttpResponse>(Error("http client: curl init failed"))
                                                     : Result<HttpResponse>(Canceled()));
      return;
    }
    if (spare.empty()) {
      t->easy = curl_easy_init();
      if (t->easy == nullptr) {
        end(std::move(t), Error("http client: curl init failed"));
        return;
      }
    } else {
      t->easy = spare.back();
      spare.pop_back();
    }
    Prepare(t->easy, t->x);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    curl_multi_add_handle(multi, t->easy);
    const uint64_t id = t->id;
    active.emplace(id, std::move(t));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      void* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* raw = static_cast<Transfer*>(priv);
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(raw->id);
      std::unique_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      Result<HttpResponse> r = Finish(easy, result, t->x);
      end(std::move(t), std::move(r));
    }
  }

  void drop(uint64_t id) {
    auto it = active.find(id);
    if (it == active.end()) return;  // finished already
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, nullptr);
    end(std::move(t), Canceled());
  }

  void dropAll() {
    std::vector<uint64_t> ids;
    for (auto& [id, t] : active) ids.push_back(id);
    for (uint64_t id : ids) drop(id);
  }

  // Sleeps until a socket is ready, a submission or cancellation comes, or
  // curl's timer is due (new transfers set it to now), and lets curl act.
  void poll(int wake_fd) {
    int wait_ms = 1000;
    if (watch.timer_set) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(watch.due - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
    }
    int n = ::epoll_wait(watch.epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
    int running = 0;
    for (int i = 0; i < n; i++) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      const uint32_t ev = events[static_cast<size_t>(i)].events;
      if (fd == wake_fd) {
        uint64_t count;
        ssize_t r = ::read(wake_fd, &count, sizeof count);
        (void)r;
        continue;
      }
      int flags = 0;
      if (ev & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (watch.timer_set && std::chrono::steady_clock::now() >= watch.due) {
      watch.timer_set = false;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  CURLM* const multi;
  Watch watch;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;
  std::vector<CURL*> spare;  // handles of finished transfers, for the next ones
  std::vector<std::unique_ptr<Transfer>> finished;
  std::vector<Result<HttpResponse>> outcomes;
  std::array<epoll_event, 64> events;
};

void HttpMulti::loop() {
  Loop l(static_cast<CURLM*>(multi_), epoll_fd_);
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancels;
  for (;;) {
    bool closing;
    {
      MutexLock lock(mu_);
      closing = closing_;
      wake_pending_ = false;
      incoming.swap(queued_);
      cancels.swap(canceled_);
    }
    for (auto& t : incoming) l.admit(std::move(t), closing);
    incoming.clear();
    for (uint64_t id : cancels) l.drop(id);
    cancels.clear();
    if (closing) {
      l.dropAll();
      l.deliver();
      // Callbacks may have submitted more: they end the same way.
      MutexLock lock(mu_);
      if (queued_.empty()) break;
      continue;
    }
    l.deliver();
    if (l.multi == nullptr) {
      // Without curl every request fails at once; only new ones wake us.
      MutexLock lock(mu_);
      lock.Wait(idle_cv_, [&]() REQUIRES(mu_) { return !queued_.empty() || !canceled_.empty() || closing_; });
      continue;
    }
    l.poll(wake_fd_);
    l.collect();
    l.deliver();
  }
}

}  // namespace tallyrig::http
