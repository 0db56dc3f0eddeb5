#include "server/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/asio.h"
#include "util/coro.h"
#include "util/log.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"
#include "util/thread_pool.h"

namespace tallyrig::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool TransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

// A request the server answers itself, before any route, and then hangs up.
struct Refusal {
  int status;
  const char* text;
};
constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kBodyTooLarge{413, "Request Entity Too Large"};
constexpr Refusal kURITooLong{414, "Request-URI Too Long"};
constexpr Refusal kHeaderTooLarge{431, "Request Header Fields Too Large"};

constexpr std::string_view kUnmatchedRoute = "unmatched";

// What went wrong reading a request, as the answer to send; none when the
// client went away or timed out (nobody is listening for an answer then).
// target_size is the request line's target when the parser got that far.
std::optional<Refusal> RefusalFor(const error_code& ec, size_t buffered, size_t target_size, size_t header_limit) {
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // The request line may take half of the header's room: 414 when it did
    // not end within the whole room or took more than half of it.
    return target_size == 0 || target_size > header_limit / 2 ? kURITooLong : kHeaderTooLarge;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || buffered == 0) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return kBadRequest;
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    // The rest is guarded by Impl::mu.
    std::list<std::shared_ptr<Conn>>* list = nullptr;  // idle, busy, or none once shed
    std::list<std::shared_ptr<Conn>>::iterator pos;
    bool counted = true;  // still in Impl::open
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Impl(Server& s, IoRuntime* rt)
      : srv(s),
        runtime(rt),
        shared(rt != nullptr),
        ioc(rt ? rt->context() : ownIoc),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand) {}

  Server& srv;
  IoRuntime* const runtime;
  const bool shared;        // on the daemon's loop, which runs on after Stop
  asio::io_context ownIoc;  // unused when shared
  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  TaskGroup ioThreads;  // run ownIoc until it is stopped
  std::unique_ptr<ThreadPool> pool;
  // Set under mu before the I/O threads start, read-only after.
  ServerLimits limits;

  // Also guards each Conn's place in the lists (list, pos, counted).
  mutable Mutex mu;
  std::condition_variable_any cv;
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  // The accept loop has returned: on a shared loop, Stop waits for it, as it
  // does for the sessions, before anything it uses may go.
  bool acceptEnded GUARDED_BY(mu) = false;
  // Connections waiting for or reading a request, least recently active
  // first: the front is the one to shed. Busy ones (a handler running or an
  // answer being written) are never shed.
  std::list<ConnPtr> idle GUARDED_BY(mu);
  std::list<ConnPtr> busy GUARDED_BY(mu);
  size_t open GUARDED_BY(mu) = 0;
  ServerCounters counters GUARDED_BY(mu);

  Task<void> acceptLoop();
  Task<void> session(ConnPtr c);
  using Parser = http::request_parser<http::string_body>;
  // One request into parser, after waiting for it without a buffer while the
  // connection is idle. False when the connection is to end instead (closed,
  // timed out, or refused a request it could not read).
  Task<bool> readRequest(ConnPtr& c, beast::flat_buffer& buf, Parser& parser, bool first);
  // The router's answer to req, from the pool when it may block, unless
  // the access guard refuses it. local is the address c arrived on.
  Task<void> answer(const http::request<http::string_body>& req, const std::string& local, Response& r);
  // Writes r as the answer to req; false when the connection ends after it.
  Task<bool> reply(Conn& c, const http::request<http::string_body>& req, Response& r);
  struct Job {
    std::string method, target;
    Response res;
  };
  Task<void> runHandler(std::shared_ptr<Job> job);
  // Runs fn on the pool; the session resumes on its own strand.
  Task<void> onPool(std::shared_ptr<std::function<void()>> fn);
  // The rest of a streamed answer after its header: body, then every piece
  // of stream, as chunks (or, for an HTTP/1.0 client, as they are, the end
  // of the connection ending the answer). False when the connection must
  // end (a write failed, or the stream did, leaving the answer unfinished).
  Task<bool> writeChunks(Conn& c, Response& r, bool chunked);
  Task<void> refuse(Conn& c, Refusal r);

  // Moves c between the lists (no-ops once c was shed). toIdle returns false
  // when the server is stopping and the connection should end.
  void touch(const ConnPtr& c) {
    MutexLock lk(mu);
    if (c->list == &idle) idle.splice(idle.end(), idle, c->pos);
  }
  void toBusy(const ConnPtr& c) {
    MutexLock lk(mu);
    if (c->list == &idle) {
      busy.splice(busy.end(), idle, c->pos);
      c->list = &busy;
    }
  }
  bool toIdle(const ConnPtr& c) {
    MutexLock lk(mu);
    if (c->list == &busy) {
      idle.splice(idle.end(), busy, c->pos);
      c->list = &idle;
    }
    return !stopping;
  }
  bool stoppingNow() const {
    MutexLock lk(mu);
    return stopping;
  }
  void record(std::string_view route, int status) {
    MutexLock lk(mu);
    counters.requests[{std::string(route.empty() ? kUnmatchedRoute : route), status}]++;
  }
  void timedOut() {
    MutexLock lk(mu);
    counters.timed_out++;
  }
  void unregister(const ConnPtr& c) {
    MutexLock lk(mu);
    if (c->list) c->list->erase(c->pos);
    c->list = nullptr;
    if (c->counted) open--;
    c->counted = false;
    cv.notify_all();
  }
  // Closes the connection on its own strand, whatever it is doing.
  static void close(const ConnPtr& c) {
    asio::post(c->stream.get_executor(), [c] {
      error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
    });
  }
};

Server::Server(std::string bind, int port, DaemonInfo& info, db::Database& db, IoRuntime* runtime)
    : info_(info), db_(db), bind_(std::move(bind)), port_(port), impl_(std::make_unique<Impl>(*this, runtime)) {
  registerRoutes();
}

Response Server::Serve(std::string_view method, std::string_view target) const {
  Response r = router_.Serve(method, target);
  if (!r.stream) return r;
  auto stream = std::move(r.stream);
  r.stream = nullptr;
  if (r.head) return r;
  for (;;) {
    auto piece = stream();
    if (!piece.ok() || piece->empty()) return r;
    r.body += *piece;
  }
}

ServerLimits Server::Limits() const {
  MutexLock lk(impl_->mu);
  return impl_->started ? impl_->limits : limits_;
}

ServerCounters Server::Counters() const {
  MutexLock lk(impl_->mu);
  ServerCounters c = impl_->counters;
  c.open_connections = impl_->open;
  return c;
}

Result<int> Server::Start() {
  auto listen = [this](int port) -> Status {
    std::string addr = fmt::format("{}:{}", bind_, port);
    error_code ec;
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(bind_.empty() ? "0.0.0.0" : bind_, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Error(fmt::format("listen tcp {}: lookup {}: {}", addr, bind_,
                               ec ? LowerFirst(ec.message()) : "no such host"));
    }
    tcp::endpoint ep = results.begin()->endpoint();
    auto& acc = impl_->acceptor;
    if (acc.is_open()) acc.close(ec);
    const char* op = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec) {
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      op = "bind";
      if (!ec) acc.bind(ep, ec);
      op = ec ? op : "listen";
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      error_code ignored;
      acc.close(ignored);
      return Error(fmt::format("listen tcp {}: {}: {}", addr, op, LowerFirst(ec.message())), ErrorKind::kIO);
    }
    return Ok();
  };

  const int configured = port_;
  Status st = listen(configured);
  if (!st.ok()) {
    Status second = listen(configured + 1);
    if (!second.ok()) {
      return Error::Wrap(fmt::format("listen on {}:{} and fallback {}:{}", bind_, configured, bind_, configured + 1),
                         std::move(second).error());
    }
    Logf("[api] WARNING: Using fallback port {} (primary {} was in use)", configured + 1, configured);
  }
  error_code ec;
  port_ = impl_->acceptor.local_endpoint(ec).port();
  Logf("[api] HTTP API listening on {}:{}", bind_, port_);

  ServerLimits l = limits_;
  // Descriptors stay for the peer-to-peer host (a few hundred connections
  // at most) and the database: 1024, or half of a small limit.
  // accept() failing for want of one would lock every client out.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t fds = rl.rlim_cur;
    size_t room = std::max(fds / 2, fds > 1024 ? fds - 1024 : 0);
    l.max_connections = std::min(l.max_connections, std::max<size_t>(16, room));
  }
  l.io_threads = std::max(1, l.io_threads);
  l.handler_threads = std::max(1, l.handler_threads);
  {
    MutexLock lk(impl_->mu);
    impl_->limits = l;
    impl_->started = true;
  }
  impl_->pool = std::make_unique<ThreadPool>("api", l.handler_threads);
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  for (int i = 0; i < (impl_->shared ? 0 : l.io_threads); i++)
    impl_->ioThreads.Start(PoolThreadName("api-io", static_cast<size_t>(i)),
                           [this](std::stop_token) { impl_->ioc.run(); });
  return port_;
}

Task<void> Server::Impl::acceptLoop() {
  struct Ended {
    Impl* impl;
    ~Ended() {
      MutexLock lk(impl->mu);
      impl->acceptEnded = true;
      impl->cv.notify_all();
    }
  } ended{this};
  asio::steady_timer backoff(acceptStrand);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(ioc), AwaitEc(ec));
    if (ec) {
      if (stoppingNow() || ec == asio::error::operation_aborted) co_return;
      if (!TransientAcceptError(ec)) {
        Logf("[api] HTTP server error: accept tcp {}:{}: {}", srv.bind_, srv.port_, LowerFirst(ec.message()));
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors: free one by shedding the idlest connection
        // rather than leaving new clients in the backlog.
        ConnPtr victim;
        {
          MutexLock lk(mu);
          if (!idle.empty()) {
            victim = idle.front();
            idle.pop_front();
            victim->list = nullptr;
            victim->counted = false;
            open--;
            counters.shed++;
          }
        }
        if (victim) close(victim);
      }
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(AwaitEc(ec));
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    ConnPtr victim;
    bool refused = false;
    {
      MutexLock lk(mu);
      if (stopping) co_return;  // c's socket closes with c
      counters.accepted++;
      if (open >= limits.max_connections) {
        counters.shed++;
        if (idle.empty()) {
          // Every connection has a request in hand: this one waits its turn
          // by trying again later.
          refused = true;
        } else {
          victim = idle.front();
          idle.pop_front();
          victim->list = nullptr;
          victim->counted = false;
          open--;
        }
      }
      if (!refused) {
        idle.push_back(c);
        c->list = &idle;
        c->pos = std::prev(idle.end());
        open++;
      }
    }
    if (victim) close(victim);
    if (refused) {
      error_code ignored;
      c->stream.socket().close(ignored);
      continue;
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, session(std::move(c)), asio::detached);
  }
}

Task<void> Server::Impl::onPool(std::shared_ptr<std::function<void()>> fn) {
  return RunOnPool(pool->Executor(), std::move(fn));
}

Task<void> Server::Impl::runHandler(std::shared_ptr<Job> job) {
  return onPool(std::make_shared<std::function<void()>>([this, job] {
    try {
      job->res = srv.router_.Serve(job->method, job->target);
    } catch (const std::exception& e) {
      WriteError(job->res, 500, e.what());
    }
  }));
}

Task<bool> Server::Impl::writeChunks(Conn& c, Response& r, bool chunked) {
  error_code ec;
  auto piece = std::make_shared<Result<std::string>>(std::move(r.body));
  auto pull = std::make_shared<std::function<void()>>([piece, stream = r.stream] {
    try {
      *piece = stream();
    } catch (const std::exception& e) {
      *piece = Error(e.what());
    }
  });
  for (;;) {
    if (!piece->ok()) co_return false;
    if ((*piece)->empty()) break;  // an empty chunk would end the answer
    c.stream.expires_after(limits.write_timeout);
    if (chunked) {
      co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(**piece)), AwaitEc(ec));
    } else {
      co_await asio::async_write(c.stream, asio::buffer(**piece), AwaitEc(ec));
    }
    if (ec) co_return false;
    co_await onPool(pull);
  }
  if (!chunked) co_return true;
  c.stream.expires_after(limits.write_timeout);
  co_await asio::async_write(c.stream, http::make_chunk_last(), AwaitEc(ec));
  co_return !ec;
}

Task<void> Server::Impl::refuse(Conn& c, Refusal r) {
  std::string text = fmt::format("{} {}", r.status, r.text);
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
  error_code ec;
  c.stream.expires_after(limits.write_timeout);
  co_await asio::async_write(c.stream, asio::buffer(out), AwaitEc(ec));
  if (ec) co_return;
  // The client may still be sending what we refused: closing now would
  // reset the connection and could destroy the answer before it is read.
  // Stop sending, then read and drop its bytes for a short, bounded while.
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(std::chrono::seconds(1));
  std::array<char, 2048> sink;
  size_t drained = 0;
  while (drained < 256 * 1024) {
    size_t n = co_await c.stream.async_read_some(asio::buffer(sink), AwaitEc(ec));
    if (ec) break;
    drained += n;
  }
}

Task<bool> Server::Impl::readRequest(ConnPtr& c, beast::flat_buffer& buf, Parser& parser, bool first) {
  error_code ec;
  if (!first && buf.size() == 0) {
    // Between requests: an idle connection holds no buffer.
    buf.shrink_to_fit();
    c->stream.expires_after(limits.idle_timeout);
    size_t n = co_await c->stream.async_read_some(buf.prepare(1024), AwaitEc(ec));
    if (ec) {
      if (ec == beast::error::timeout) timedOut();
      co_return false;
    }
    buf.commit(n);
    touch(c);
  }
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  c->stream.expires_after(limits.header_timeout);
  co_await http::async_read_header(c->stream, buf, parser, AwaitEc(ec));
  if (!ec && !parser.is_done()) {
    c->stream.expires_after(limits.body_timeout);
    co_await http::async_read(c->stream, buf, parser, AwaitEc(ec));
  }
  if (ec) {
    if (ec == beast::error::timeout) timedOut();
    if (auto r = RefusalFor(ec, buf.size(), parser.get().target().size(), limits.max_header_bytes)) {
      record(kUnmatchedRoute, r->status);
      co_await refuse(*c, *r);
    }
    co_return false;
  }
  if (parser.get().target().size() > limits.max_header_bytes / 2) {
    // A request line that fit only because the header was short.
    record(kUnmatchedRoute, kURITooLong.status);
    co_await refuse(*c, kURITooLong);
    co_return false;
  }
  co_return true;
}

Task<void> Server::Impl::answer(const http::request<http::string_body>& req, const std::string& local, Response& r) {
  std::string_view method(req.method_string().data(), req.method_string().size());
  std::string_view target(req.target().data(), req.target().size());
  auto field = [&req](http::field f) {
    auto v = req[f];
    return std::string_view(v.data(), v.size());
  };
  std::string storage;
  std::string_view path = OriginForm(target, storage);
  path = path.substr(0, path.find('?'));
  std::optional<Response> quick = srv.guard_.Check(RequestHead{field(http::field::host), field(http::field::origin),
                                                               field(http::field::authorization), local, path});
  try {
    if (!quick) quick = srv.router_.ServeNonBlocking(method, target);
  } catch (const std::exception& e) {
    quick.emplace();
    WriteError(*quick, 500, e.what());
  }
  // (Not a conditional expression: g++ 12 miscompiles co_await inside one.)
  if (quick) {
    r = std::move(*quick);
  } else {
    auto job = std::make_shared<Job>();
    job->method = std::string(method);
    job->target = std::string(target);
    co_await runHandler(job);
    r = std::move(job->res);
  }
}

Task<bool> Server::Impl::reply(Conn& c, const http::request<http::string_body>& req, Response& r) {
  // A shutdown that began while the handler ran ends this connection after
  // the answer.
  bool keep = req.keep_alive() && !stoppingNow();
  // On every answer, streamed or whole.
  AddCommonSecurityHeaders(r);
  // A HEAD answer never carries a body, whatever the route said.
  r.head = r.head || req.method() == http::verb::head;
  error_code ec;
  if (r.stream) {
    // Its length is known only at its end. HTTP/1.0 has no chunks: the
    // closed connection ends the answer there.
    bool chunked = req.version() >= 11;
    keep = keep && chunked;
    http::response<http::empty_body> res{static_cast<http::status>(r.status), req.version()};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.chunked(chunked);
    res.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{res};
    c.stream.expires_after(limits.write_timeout);
    co_await http::async_write_header(c.stream, sr, AwaitEc(ec));
    if (ec) co_return false;
    if (!r.head) {
      bool finished = co_await writeChunks(c, r, chunked);
      if (!finished) co_return false;
    }
    co_return keep;
  }
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  for (const auto& [k, v] : r.headers) res.set(k, v);
  if (r.head) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  res.keep_alive(keep);
  c.stream.expires_after(limits.write_timeout);
  if (r.head) {
    http::response_serializer<http::string_body> sr{res};
    sr.split(true);
    co_await http::async_write_header(c.stream, sr, AwaitEc(ec));
  } else {
    co_await http::async_write(c.stream, res, AwaitEc(ec));
  }
  co_return !ec && keep;
}

Task<void> Server::Impl::session(ConnPtr c) {
  struct Unregister {
    Impl* impl;
    ConnPtr& c;
    ~Unregister() {
      error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
      impl->unregister(c);
    }
  } guard{this, c};

  std::string local;
  {
    error_code ec;
    auto ep = c->stream.socket().local_endpoint(ec);
    if (!ec) local = ep.address().to_string();
  }
  try {
    beast::flat_buffer buf(limits.max_header_bytes + 4096);
    for (bool first = true;; first = false) {
      Parser parser;
      bool got = co_await readRequest(c, buf, parser, first);
      if (!got) co_return;
      toBusy(c);
      const auto& req = parser.get();
      Response r;
      co_await answer(req, local, r);
      record(r.route, r.status);
      bool keep = co_await reply(*c, req, r);
      if (!keep) co_return;
      if (!toIdle(c)) co_return;
    }
  } catch (const std::exception&) {
    // Out of memory or a library fault on one connection: it ends, the
    // server goes on.
  }
}

Server::~Server() { stopServing(false); }

void Server::Stop() { stopServing(true); }

void Server::stopServing(bool log) {
  Impl& im = *impl_;
  {
    MutexLock lk(im.mu);
    if (im.stopping) return;
    im.stopping = true;
    if (!im.started) {
      // Never listened: nothing to wait for, but the stop is still reported.
      if (log) Log("[api] HTTP server stopped");
      return;
    }
    // Waiting for or reading a request: nothing in progress to finish.
    for (auto& c : im.idle) Impl::close(c);
  }
  asio::post(im.acceptStrand, [&im] {
    error_code ignored;
    im.acceptor.close(ignored);
  });

  MutexLock lk(im.mu);
  auto closed = [&im]() REQUIRES(im.mu) { return im.open == 0; };
  if (!lk.WaitFor(im.cv, grace_, closed)) {
    // Out of time: cut the connections still busy and end what their
    // handlers wait on; they finish at once but can no longer write.
    for (auto& c : im.busy) Impl::close(c);
    for (auto& c : im.idle) Impl::close(c);
    lk.Unlock();
    requestCancel_.request_stop();
    lk.Lock();
    lk.Wait(im.cv, closed);
  }
  lk.Unlock();
  if (log) Log("[api] HTTP server stopped");
  im.pool->Join();
  if (im.shared) {
    // The loop runs on; what the server left there ends on the closed
    // acceptor and sockets by itself (or was freed with the loop, when its
    // owner ended it first).
    MutexLock lk(im.mu);
    lk.Wait(im.cv, [&im]() REQUIRES(im.mu) { return im.acceptEnded || im.runtime->Ended().stop_requested(); });
    return;
  }
  im.ioc.stop();
  im.ioThreads.Join();
}

bool Server::runVerify(const std::function<void(std::stop_token)>& fn, bool& timed_out) const {
  int slots = limits_.verify_slots;
  {
    MutexLock lk(verifyMu_);
    if (verifyRunning_ >= slots) return false;
    verifyRunning_++;
  }
  struct Release {
    const Server* s;
    ~Release() {
      MutexLock lk(s->verifyMu_);
      s->verifyRunning_--;
    }
  } release{this};
  // The deadline is a timer on the network threads; its strand keeps the
  // timer's completion and the cancel below apart.
  auto deadline = std::make_shared<std::stop_source>();
  auto strand = asio::make_strand(impl_->ioc);
  auto timer = std::make_shared<asio::steady_timer>(strand, limits_.verify_deadline);
  timer->async_wait([deadline](error_code ec) {
    if (!ec) deadline->request_stop();
  });
  std::stop_source request;
  std::stop_callback onGrace(requestCancel_.get_token(), [&request] { request.request_stop(); });
  std::stop_callback onDeadline(deadline->get_token(), [&request] { request.request_stop(); });
  fn(request.get_token());
  asio::post(strand, [timer] { timer->cancel(); });
  timed_out = deadline->stop_requested();
  return true;
}

void WriteJSON(Response& res, std::string json, int status) {
  res.status = status;
  res.headers = {{"Content-Type", "application/json"}};
  json.push_back('\n');
  res.body = std::move(json);
}

void WriteError(Response& res, int status, const std::string& message) {
  JsonWriter w;
  w.BeginObject().Field("error", message).EndObject();
  WriteJSON(res, w.Take(), status);
}

}  // namespace tallyrig::server
