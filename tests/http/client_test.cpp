// The HTTP client against hostile loopback services: endless and oversized
// answers, compression bombs, redirect chains. Runs in a private network
// namespace (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/multi.h"
#include "http/pool.h"
#include "util/io_runtime.h"

namespace tallyrig {
namespace {

using namespace std::chrono_literals;

// Peak resident set of this process so far, in KiB.
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A socket listening on 127.0.0.1 at a free port; the port goes to *port.
int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// One-connection-at-a-time server on 127.0.0.1; the handler gets the
// request's first line and answers on the socket as it likes.
class FakeServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request_line)>;
  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    lfd_ = ListenOnLoopback(8, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      handler_(fd, head.substr(0, head.find("\r\n")));
      ::close(fd);
    }
  }
  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper, as Content-Encoding: gzip wants.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<http::HttpResponse> Via(http::HttpSubmitter& client, const http::HttpRequest& req) {
  std::promise<Result<http::HttpResponse>> done;
  auto got = done.get_future();
  client.Submit(req, {}, [&](Result<http::HttpResponse> r) { done.set_value(std::move(r)); });
  return got.get();
}

Result<http::HttpResponse> ViaMulti(const http::HttpRequest& req) {
  http::HttpMulti multi(4);
  return Via(multi, req);
}

// The pool has no time-out of its own: it is asked without one.
Result<http::HttpResponse> ViaPool(http::HttpRequest req) {
  req.timeout = {};
  http::HttpPool pool(req.url, 4);
  return Via(pool, req);
}

// curl's connection errors say how long the attempt took ("after 0 ms"),
// which differs between two attempts.
std::string Untimed(const std::string& message) {
  return std::regex_replace(message, std::regex(" after [0-9]+ ms"), " after some ms");
}

http::HttpRequest GetRequest(const std::string& url, size_t max_body) {
  http::HttpRequest req;
  req.url = url;
  req.service = "the header service";
  req.max_body = max_body;
  req.timeout = 30s;
  return req;
}

// The request through the one-request client and (unless told otherwise)
// through the many-request one and the pool: all must meet the same bounds
// with the same result. worst_kib, if given, gets the most any one of them
// raised the process's peak RSS by.
Result<http::HttpResponse> Get(const std::string& url, size_t max_body = http::kMaxAnswerBytes, bool all = true,
                               long* worst_kib = nullptr) {
  http::HttpClient c;
  const http::HttpRequest req = GetRequest(url, max_body);
  long worst = 0;
  auto measured = [&](auto run) {
    const long before = PeakRssKiB();
    auto r = run();
    worst = std::max(worst, PeakRssKiB() - before);
    return r;
  };
  auto one = measured([&] { return c.Do(req); });
  if (worst_kib != nullptr) *worst_kib = worst;
  if (!all) return one;
  auto many = measured([&] { return ViaMulti(req); });
  auto pooled = measured([&] { return ViaPool(req); });
  if (worst_kib != nullptr) *worst_kib = worst;
  for (const auto& other : {many, pooled}) {
    EXPECT_EQ(one.ok(), other.ok()) << url;
    if (one.ok() && other.ok()) {
      EXPECT_EQ(one->status, other->status) << url;
      EXPECT_EQ(one->body, other->body) << url;
    } else if (!one.ok() && !other.ok()) {
      EXPECT_EQ(Untimed(one.error().message()), Untimed(other.error().message())) << url;
      EXPECT_EQ(one.error().kind(), other.error().kind()) << url;
    }
  }
  return one;
}

TEST(HttpClientBounds, EndlessChunkedAnswerEndsAtTheLimitWithBoundedMemory) {
  std::atomic<long> sent{0};
  FakeServer srv([&](int fd, const std::string&) {
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
    // Until the client hangs up (at most 2 GiB, so the loop ends anyway).
    for (int i = 0; i < 32768 && WriteAll(fd, chunk); i++) sent += 0x10000;
  });
  // One client at a time: each peak below measures one answer (the multi
  // client meets the same cut in the next test).
  for (bool pool : {false, true}) {
    sent = 0;
    const long peak_before = PeakRssKiB();
    auto t0 = std::chrono::steady_clock::now();
    const std::string url = srv.URL("/api/v1/chain/tip/longest");
    auto r = pool ? ViaPool(GetRequest(url, http::kMaxAnswerBytes)) : Get(url, http::kMaxAnswerBytes, false);
    ASSERT_FALSE(r.ok()) << pool;
    EXPECT_NE(r.error().message().find("answer from the header service larger than 4 MiB"), std::string::npos)
        << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // The body was cut at 4 MiB: its string (up to twice that while it
    // grows) is all the memory the answer took.
    EXPECT_LT(PeakRssKiB() - peak_before, 24 * 1024) << pool;
    EXPECT_LT(sent.load(), 64L << 20) << "the client kept reading; pool: " << pool;
  }
}

TEST(HttpClientBounds, DeclaredAndDecompressedSizesAreBounded) {
  const std::string small = "{\"height\":7}";
  const std::string bomb = Gzip(std::string(64 << 20, '0'));  // ~64 KiB on the wire
  ASSERT_LT(bomb.size(), 1u << 20);
  struct Case {
    std::string name;
    std::string answer;     // head and body as sent
    std::string want_body;  // empty: an error naming the limit
  } cases[] = {
      {"small gzip answer is decompressed",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(Gzip(small).size()) +
           "\r\n\r\n" + Gzip(small),
       small},
      {"compression bomb",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
           bomb,
       ""},
      {"declared length over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(1 << 16, 'x'), ""},
      {"exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'y'),
       std::string(65536, 'y')},
      {"one byte over", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'y'), ""},
      {"no length, one byte over before the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65537, 'z'), ""},
      {"no length, the limit before the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65536, 'z'),
       std::string(65536, 'z')},
  };
  for (const auto& c : cases) {
    FakeServer srv([&](int fd, const std::string&) { WriteAll(fd, c.answer); });
    long worst_kib = 0;
    // The bomb against the real limit; the rest against a small one.
    auto r = Get(srv.URL("/x"), c.name == "compression bomb" ? http::kMaxAnswerBytes : 65536, true, &worst_kib);
    if (c.want_body.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find("answer from the header service larger than"), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_LT(worst_kib, 24 * 1024) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, c.want_body) << c.name;
    }
  }
}

TEST(HttpClientBounds, RedirectsAreFollowedAFewHopsOnly) {
  // /r/N redirects to /r/N-1; /r/0 answers. Other schemes are refused.
  std::atomic<int> requests{0};
  FakeServer srv([&](int fd, const std::string& line) {
    requests++;
    auto path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/file") {
      WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int n = std::stoi(path.substr(3));
    if (n == 0) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\narrived");
    } else {
      WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  struct {
    const char* path;
    const char* want_body;  // null: an error with this text
    const char* want_error;
    int requests;
  } cases[] = {
      {"/r/3", "arrived", nullptr, 4},
      {"/r/4", nullptr, "the header service redirected more than 3 times", 4},
      {"/r/50", nullptr, "the header service redirected more than 3 times", 4},
      {"/file", nullptr, "the header service redirected to a refused address", 1},
  };
  for (const auto& c : cases) {
    requests = 0;
    auto r = Get(srv.URL(c.path));
    if (c.want_body) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
    // Once by each client; the pool hands the first redirect to curl.
    EXPECT_EQ(requests.load(), 3 * c.requests + 1) << c.path;
  }
}

TEST(HttpClientBounds, ErrorsNeverCarryUserInfo) {
  // Nothing listens on port 1 in the namespace: a connection error.
  auto r = Get("http://alice:s3cr%40t@127.0.0.1:1/api");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("s3cr"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("alice"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("GET \"http://***@127.0.0.1:1/api\""), std::string::npos) << r.error().message();
}

// Against a service that takes connections and never answers: a stop ends
// its own request only, and the client's end ends the rest, at once.
void StopEndsItsRequestAndTheEndEndsTheRest(
    const std::function<std::unique_ptr<http::HttpSubmitter>(const std::string& url)>& make) {
  std::atomic<int> accepted{0};
  FakeServer srv([&](int fd, const std::string&) {
    accepted++;
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {
    }
  });
  http::HttpRequest req;
  req.url = srv.URL("/silent");
  std::stop_source mine, raised;
  raised.request_stop();
  std::promise<Result<http::HttpResponse>> p_mine, p_other, p_raised;
  auto f_mine = p_mine.get_future(), f_other = p_other.get_future(), f_raised = p_raised.get_future();
  auto multi = make(req.url);
  multi->Submit(req, mine.get_token(), [&](Result<http::HttpResponse> r) { p_mine.set_value(std::move(r)); });
  multi->Submit(req, {}, [&](Result<http::HttpResponse> r) { p_other.set_value(std::move(r)); });
  multi->Submit(req, raised.get_token(), [&](Result<http::HttpResponse> r) { p_raised.set_value(std::move(r)); });
  ASSERT_EQ(f_raised.wait_for(1s), std::future_status::ready);
  auto r = f_raised.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  auto until = std::chrono::steady_clock::now() + 10s;
  while (accepted.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(accepted.load(), 1);
  mine.request_stop();
  ASSERT_EQ(f_mine.wait_for(1s), std::future_status::ready);
  r = f_mine.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(f_other.wait_for(100ms), std::future_status::timeout);  // not touched by another's stop

  auto t0 = std::chrono::steady_clock::now();
  multi.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(f_other.wait_for(0s), std::future_status::ready);
  r = f_other.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
}

TEST(HttpMulti, StopEndsItsRequestAndTheEndEndsTheRest) {
  StopEndsItsRequestAndTheEndEndsTheRest([](const std::string&) { return std::make_unique<http::HttpMulti>(4); });
}

TEST(HttpPool, StopEndsItsRequestAndTheEndEndsTheRest) {
  StopEndsItsRequestAndTheEndEndsTheRest([](const std::string& url) {
    return std::make_unique<http::HttpPool>(url, 4);
  });
}

// On a loop it shares (the daemon's, two threads), the pool's end still
// ends what it holds and waits for its own work there, the loop running on.
TEST(HttpPool, OnASharedLoopStopEndsItsRequestAndTheEndEndsTheRest) {
  IoRuntime rt("io", 2);
  StopEndsItsRequestAndTheEndEndsTheRest([&rt](const std::string& url) {
    return std::make_unique<http::HttpPool>(url, 4, &rt);
  });
}

// Keeps every connection open across requests and answers each request with
// its own target, until told to drop them all.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    lfd_ = ListenOnLoopback(64, &port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        accepted++;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    Hold(false);
    DropAll();
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Closes every connection, as a service that drops idle ones does.
  void DropAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Answers wait while held.
  void Hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  std::atomic<int> accepted{0};
  std::atomic<int> answered{0};

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      const size_t from = line.find(' ') + 1;
      const std::string target = line.substr(from, line.rfind(' ') - from);
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !held_; });
      }
      answered++;
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target))
        return;
    }
  }
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

void CarriesManyRequestsOverItsFewConnectionsAndReplacesDroppedOnes(IoRuntime* rt) {
  KeepAliveServer srv;
  http::HttpPool pool(srv.URL(""), 4, rt);
  auto round = [&](int n) {
    std::vector<std::promise<Result<http::HttpResponse>>> done(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      http::HttpRequest req;
      req.url = srv.URL("/h?height=" + std::to_string(i));
      pool.Submit(req, {},
                  [&done, i](Result<http::HttpResponse> r) { done[static_cast<size_t>(i)].set_value(std::move(r)); });
    }
    for (int i = 0; i < n; i++) {
      auto r = done[static_cast<size_t>(i)].get_future().get();
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "/h?height=" + std::to_string(i));
    }
  };
  round(200);
  EXPECT_LE(srv.accepted.load(), 4);
  EXPECT_EQ(srv.answered.load(), 200);
  // Every kept connection is now dead: each is replaced once, silently.
  const int before = srv.accepted.load();
  srv.DropAll();
  round(50);
  EXPECT_LE(srv.accepted.load() - before, 4);
  EXPECT_EQ(srv.answered.load(), 250);
}

TEST(HttpPool, CarriesManyRequestsOverItsFewConnectionsAndReplacesDroppedOnes) {
  CarriesManyRequestsOverItsFewConnectionsAndReplacesDroppedOnes(nullptr);
}

TEST(HttpPool, OnASharedLoopCarriesManyRequestsOverItsFewConnections) {
  IoRuntime rt("io", 2);
  CarriesManyRequestsOverItsFewConnectionsAndReplacesDroppedOnes(&rt);
}

TEST(HttpPool, OpensAFewConnectionsAtATimeUntilTheServiceAnswersOnThem) {
  KeepAliveServer srv;
  srv.Hold(true);
  http::HttpPool pool(srv.URL(""), 32);
  std::atomic<int> done{0};
  for (int i = 0; i < 64; i++) {
    http::HttpRequest req;
    req.url = srv.URL("/h?height=" + std::to_string(i));
    pool.Submit(req, {}, [&](Result<http::HttpResponse> r) {
      EXPECT_TRUE(r.ok());
      done++;
    });
  }
  // Nothing is answered: no more new connections than the first few.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(srv.accepted.load(), 1);
  EXPECT_LE(srv.accepted.load(), 8);
  srv.Hold(false);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (done.load() < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 64);
  EXPECT_LE(srv.accepted.load(), 32);
}

TEST(HttpPool, RefusedConnectionsAreClosedErrorsAndOtherRequestsGoThroughCurl) {
  http::HttpPool pool("http://127.0.0.1:1", 4);
  http::HttpRequest req;
  req.url = "http://127.0.0.1:1/api/v1/chain/tip/longest";
  auto r = Via(pool, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("GET \"http://127.0.0.1:1/api/v1/chain/tip/longest\": ", 0), 0u)
      << r.error().message();
  // Another origin, a POST: curl's answer, curl's error text.
  KeepAliveServer srv;
  http::HttpRequest post;
  post.method = "POST";
  post.url = srv.URL("/verify");
  post.body = "[]";
  auto answered = Via(pool, post);
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->body, "/verify");
}

TEST(HttpPool, AnEndlessHeaderEndsAtTheParsersLimit) {
  std::atomic<long> sent{0};
  FakeServer srv([&](int fd, const std::string&) {
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    // Until the client hangs up (at most 1 GiB, so the loop ends anyway).
    for (int i = 0; i < (1 << 20) && WriteAll(fd, line); i++) sent += static_cast<long>(line.size());
  });
  const long peak_before = PeakRssKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ViaPool(GetRequest(srv.URL("/api/v1/chain/tip/longest"), http::kMaxAnswerBytes));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kIO)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_LT(PeakRssKiB() - peak_before, 8 * 1024);
  EXPECT_LT(sent.load(), 16L << 20) << "the client kept reading";
}

TEST(HttpPool, ServesPlainHttpOnlyWithoutAProxy) {
  EXPECT_TRUE(http::HttpPool::Serves("http://127.0.0.1:8080"));
  EXPECT_TRUE(http::HttpPool::Serves("http://[::1]:8080/base"));
  EXPECT_TRUE(http::HttpPool::Serves("HTTP://headers.example"));
  EXPECT_FALSE(http::HttpPool::Serves("https://headers.example"));
  EXPECT_FALSE(http::HttpPool::Serves("http://user:pw@headers.example"));
  EXPECT_FALSE(http::HttpPool::Serves("http://headers.example/a b"));
  EXPECT_FALSE(http::HttpPool::Serves("http://headers.example:99999"));
  ::setenv("http_proxy", "http://proxy.example:3128", 1);
  EXPECT_FALSE(http::HttpPool::Serves("http://127.0.0.1:8080"));
  ::unsetenv("http_proxy");
  auto u = http::ParsePlainHttpURL("http://[::1]:8080?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->authority, "[::1]:8080");
  EXPECT_EQ(u->target, "/?x=1");
}

TEST(RedactURL, DropsUserInfoOnly) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@host:8090/api", "http://***@host:8090/api"},
      {"https://token@arc.example/v1", "https://***@arc.example/v1"},
      {"http://u:p@ss@host/x?y=a@b", "http://***@host/x?y=a@b"},  // unescaped '@' in the password
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"user:pw@host/x", "***@host/x"},  // no scheme: curl still reads user-info
      {"http://host:8090", "http://host:8090"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tallyrig
