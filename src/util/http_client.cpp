#include "util/http_client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>

#include "util/textfmt.h"

namespace tallyrig {
namespace {

void CurlGlobalOnce() {
  // curl_global_init counts its calls; a second one only bumps the count.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct BodySink {
  std::string* body;
  size_t max;
  bool over = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  if (n > sink->max - sink->body->size()) {
    // Returning short makes curl end the transfer with a write error.
    sink->over = true;
    return 0;
  }
  sink->body->append(ptr, n);
  return n;
}

std::string SizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

void InitHttpGlobals() {
  // No exit-time clean-up: a detached task (a mint claim signing or hashing)
  // may still be inside libcrypto while the process exits, and must not find
  // it torn down. The memory goes back with the process anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  CurlGlobalOnce();
}

std::string RedactURL(std::string_view url) {
  size_t auth = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) auth = scheme + 3;
  size_t end = url.find_first_of("/?#", auth);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' of the authority ends the user-info (a password may hold
  // another '@' when it was not escaped).
  size_t at = url.substr(auth, end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth));
  out += "***";
  out += url.substr(auth + at);
  return out;
}

Error AnswerTooLarge(const HttpRequest& req) {
  return Error(fmt::format("{} \"{}\": answer from {} larger than {}", req.method, RedactURL(req.url),
                           req.service.empty() ? "the service" : req.service, SizeText(req.max_body)),
               ErrorKind::kInvalid);
}

struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // main has done this already; a test or tool that has not gets it here.
  CurlGlobalOnce();
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() = default;

namespace {

// What one request needs to outlive its transfer: curl keeps pointers to the
// body sink, the error buffer, the header list and the POST body.
struct Exchange {
  HttpRequest req;
  HttpResponse resp;
  BodySink sink{&resp.body, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* hdrs = nullptr;

  explicit Exchange(HttpRequest r) : req(std::move(r)) { sink.max = req.max_body; }
  ~Exchange() { curl_slist_free_all(hdrs); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// Sets every option of the request on a handle that may have served another
// one (its connection cache survives the reset).
void Prepare(CURL* easy, Exchange& x) {
  const HttpRequest& req = x.req;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x.sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A declared length over the limit is refused before the body is read;
  // the write callback bounds the rest, after decompression.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // A few hops at most; a request that began on https never continues on
  // plain http, where its headers (API keys) would travel in clear.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   StartsWithNoCase(req.url, "https://") ? "https" : "http,https");
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // curl would otherwise add "Expect: 100-continue" to larger POSTs.
  x.hdrs = curl_slist_append(x.hdrs, "Expect:");
  std::string line;
  for (const auto& [k, v] : req.headers) {
    line.assign(k).append(": ").append(v);
    x.hdrs = curl_slist_append(x.hdrs, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.hdrs);
}

// The outcome of a finished transfer, in the client's terms.
Result<HttpResponse> Finish(CURL* easy, CURLcode result, Exchange& x) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  const HttpRequest& req = x.req;
  if (result != CURLE_OK) {
    const std::string where = fmt::format("{} \"{}\"", req.method, RedactURL(req.url));
    const std::string service = req.service.empty() ? "the service" : req.service;
    if (x.sink.over || result == CURLE_FILESIZE_EXCEEDED) {
      return AnswerTooLarge(req);
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) {
      return Error(fmt::format("{}: {} redirected more than {} times", where, service, kMaxRedirects),
                   ErrorKind::kInvalid);
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && x.resp.body.empty()) {
      char* next = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
      long redirects = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0 || next != nullptr) {
        return Error(fmt::format("{}: {} redirected to a refused address{}", where, service,
                                 next != nullptr ? " " + Quote(RedactURL(next)) : std::string()),
                     ErrorKind::kInvalid);
      }
    }
    std::string detail = x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(result);
    ErrorKind kind = ErrorKind::kIO;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::kTimeout;
    } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR ||
               (result == CURLE_RECV_ERROR && x.resp.body.empty())) {
      // Told apart from other failures: a service at its connection limit
      // answers this way, and a caller with several requests out can ask
      // again with fewer.
      kind = ErrorKind::kClosed;
    }
    return Error(fmt::format("{}: {}", where, detail), kind);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &x.resp.status);
  return std::move(x.resp);
}

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) {
  MutexLock lock(mu_);
  CURL* easy = impl_->easy;
  CURLM* multi = impl_->multi;
  if (easy == nullptr || multi == nullptr) return Error("http client: curl init failed");
  if (stop.stop_requested()) return Canceled();

  Exchange x(req);
  Prepare(easy, x);

  std::atomic<bool> canceled{false};
  std::stop_callback sub(stop, [&] {
    canceled = true;
    curl_multi_wakeup(multi);
  });

  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) {
      done = true;
      break;
    }
    if (canceled) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (canceled) break;
  }
  curl_multi_remove_handle(multi, easy);
  if (canceled && !done) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return Canceled();
  }
  return Finish(easy, result, x);
}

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
  thread_ = std::thread([this] { loop(); });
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

}  // namespace tallyrig
