#include "http/pool.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "util/asio.h"
#include "util/coro.h"
#include "util/textfmt.h"
#include "util/thread_name.h"

namespace tallyrig::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool Printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

// A header line the pool can write as given: no line break or NUL can
// smuggle another header or request into the head.
bool SafeHeader(const std::pair<std::string, std::string>& h) {
  if (h.first.empty() || !Printable(h.first) || h.first.find(':') != std::string::npos) return false;
  for (char c : h.second)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

// An answer curl would treat otherwise: an interim 1xx (curl waits for the
// final one), a redirect it would follow, a body it would decode.
template <class Fields>
bool Unspoken(const http::response_header<Fields>& h) {
  const unsigned status = h.result_int();
  if (status < 200) return true;
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect && h.find(http::field::location) != h.end()) return true;
  const auto encoding = h.find(http::field::content_encoding);
  return encoding != h.end() && !beast::iequals(encoding->value(), "identity");
}

}  // namespace

std::optional<PlainHttpURL> ParsePlainHttpURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t end = url.find_first_of("/?");
  PlainHttpURL u;
  u.authority = std::string(url.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  std::string_view a = u.authority;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    u.host = std::string(a.substr(1, close - 1));
    for (char c : u.host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = a.find(':');
    u.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    if (u.host.empty()) return std::nullopt;
    for (char c : u.host)
      if (!HostChar(c)) return std::nullopt;  // also refuses user-info ('@')
  }
  if (port.empty()) {
    u.port = "80";
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    const int n = std::atoi(std::string(port).c_str());
    if (n < 1 || n > 65535) return std::nullopt;
    u.port = std::string(port);
  }
  if (!Printable(rest)) return std::nullopt;
  u.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

bool HttpPool::Serves(std::string_view base_url) {
  if (!ParsePlainHttpURL(base_url)) return false;
  // What curl reads for a plain-HTTP URL (it ignores HTTP_PROXY in capitals).
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return false;
  }
  return true;
}

namespace {

// One request: what it asks, whom to tell, and where it runs now.
struct Call {
  HttpRequest req;
  std::string head;  // the request as written on the wire
  HttpSubmitter::Done done;
  std::stop_token stop;
  std::unique_ptr<StopCallback> sub;
  struct Conn* on = nullptr;  // the connection carrying it, if any
  bool canceled = false;
  bool finished = false;
};
using CallPtr = std::shared_ptr<Call>;

struct Conn {
  explicit Conn(const asio::strand<asio::io_context::executor_type>& s) : sock(s), resolver(s) {}
  tcp::socket sock;
  tcp::resolver resolver;
  beast::flat_buffer buf;
  // Has carried an answer: the service may have closed it since.
  bool reused = false;
  bool connecting = false;  // not yet answered on; counted in Impl::connecting
  CallPtr call;
};

// How one exchange ended.
struct Outcome {
  std::optional<Result<HttpResponse>> result;  // nothing: ask through curl
  bool keep = false;                           // the connection may carry another
};

}  // namespace

struct HttpPool::Impl {
  // New connections not yet answered on, at most. A service's accept
  // backlog may be short (50 to 128 is common) and a handshake completes
  // before the service accepts, so opening all at once can overflow it; a
  // connection whose handshake it then drops waits a second for the retry,
  // and with it every height behind its request: the window is consumed in
  // order. An answer proves the service took the connection.
  static constexpr size_t kMaxConnecting = 8;
  static constexpr std::uint32_t kMaxHeadBytes = 16 << 10;

  Impl(PlainHttpURL o, size_t max, IoRuntime* rt)
      : origin(std::move(o)),
        max_conns(std::max<size_t>(max, 1)),
        runtime(rt),
        io(rt ? rt->context() : ownIo),
        strand(asio::make_strand(io)) {}

  const PlainHttpURL origin;
  const size_t max_conns;
  IoRuntime* const runtime;   // the shared loop, if any
  asio::io_context ownIo{1};  // unused on a shared loop
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;  // runs ownIo
  // Held by every handler posted to the strand and every coroutine spawned
  // there, and dropped on the strand by shutdown: on a shared loop the
  // destructor waits for the last one, as the own loop's join does. The
  // promise is the deleter's own: the thread that drops the last share may
  // still be inside set_value when the waiter has gone on.
  std::shared_ptr<std::promise<void>> drained = std::make_shared<std::promise<void>>();
  std::shared_ptr<void> live{nullptr, [d = drained](void*) { d->set_value(); }};

  // The strand's own state.
  bool closing = false;
  std::deque<CallPtr> queue;
  std::list<std::unique_ptr<Conn>> conns;  // open or opening, busy or idle
  std::vector<Conn*> idle;
  size_t connecting = 0;
  std::optional<tcp::resolver::results_type> endpoints;
  // Created on the loop thread when first needed; destroyed after it ends.
  std::unique_ptr<HttpMulti> fallback;

  void admit(const CallPtr& call);
  void finish(const CallPtr& call, Result<HttpResponse> r);
  void toFallback(const CallPtr& call);
  void cancel(const CallPtr& call);
  void shutdown();
  // Runs t on the strand, holding live until it ends.
  void spawn(Task<void> t) {
    asio::co_spawn(strand, std::move(t), [live = live](const std::exception_ptr&) {});
  }
  // Opens connections for queued requests, as far as the limits allow.
  void pump();
  Conn* open();
  void drop(Conn* c);
  Task<void> serve(Conn* c, CallPtr call);
  Task<Outcome> exchange(Conn& c, const CallPtr& call);
  Task<std::optional<Error>> connect(Conn& c, const Call& call);
  Task<std::optional<Error>> handshake(Conn& c, const Call& call);
  // c has been answered on, or has failed: no longer counted as new.
  void settled(Conn& c);
  Error transport(const Call& call, const std::string& detail, ErrorKind kind) const {
    return Error(fmt::format("{} \"{}\": {}", call.req.method, RedactURL(call.req.url), detail), kind);
  }
};

HttpPool::HttpPool(std::string_view base_url, size_t max_connections, IoRuntime* runtime) {
  auto origin = ParsePlainHttpURL(base_url);
  impl_ = std::make_unique<Impl>(origin ? std::move(*origin) : PlainHttpURL{}, max_connections, runtime);
  if (runtime) return;
  impl_->work.emplace(impl_->ownIo.get_executor());
  impl_->thread = std::thread([io = &impl_->ownIo] {
    SetThreadName("http-pool");
    io->run();
  });
}

HttpPool::~HttpPool() {
  Impl& im = *impl_;
  auto drained = im.drained->get_future();
  if (im.runtime && im.runtime->Ended().stop_requested()) {
    // The loop is gone, and with it everything the pool had there: nothing
    // runs beside this.
    im.shutdown();
  } else {
    asio::post(im.strand, [impl = &im, live = im.live] { impl->shutdown(); });
  }
  if (im.runtime) {
    drained.wait();
  } else {
    im.work.reset();
    im.thread.join();
  }
  // Requests handed to curl end there, canceled.
  im.fallback.reset();
}

void HttpPool::Submit(HttpRequest req, std::stop_token stop, Done done) {
  auto call = std::make_shared<Call>();
  call->stop = std::move(stop);
  call->done = std::move(done);
  auto url = ParsePlainHttpURL(req.url);
  bool ours = url && !impl_->origin.host.empty() && url->authority == impl_->origin.authority && req.method == "GET" &&
              req.body.empty() && req.timeout.count() == 0;
  for (const auto& h : req.headers) ours = ours && SafeHeader(h);
  if (ours) {
    // Built here, on the caller's thread, so the loop only writes it.
    std::string& head = call->head;
    head.reserve(64 + url->target.size() + url->authority.size());
    head.append("GET ").append(url->target).append(" HTTP/1.1\r\nHost: ").append(url->authority).append("\r\n");
    for (const auto& [k, v] : req.headers) head.append(k).append(": ").append(v).append("\r\n");
    head.append("Accept: */*\r\n\r\n");
  }
  call->req = std::move(req);
  asio::post(impl_->strand, [impl = impl_.get(), call, ours, live = impl_->live] {
    if (ours) {
      impl->admit(call);
    } else {
      impl->toFallback(call);
    }
  });
}

void HttpPool::Impl::admit(const CallPtr& call) {
  if (closing || call->stop.stop_requested()) return finish(call, Canceled());
  std::weak_ptr<Call> weak = call;
  call->sub = std::make_unique<StopCallback>(call->stop, [this, weak, live = live] {
    asio::post(strand, [this, weak, live] {
      if (auto c = weak.lock()) cancel(c);
    });
  });
  if (!idle.empty()) {
    Conn* c = idle.back();
    idle.pop_back();
    spawn(serve(c, call));
    return;
  }
  queue.push_back(call);
  pump();
}

void HttpPool::Impl::pump() {
  while (!closing && !queue.empty() && conns.size() < max_conns && connecting < kMaxConnecting) {
    CallPtr next = std::move(queue.front());
    queue.pop_front();
    spawn(serve(open(), std::move(next)));
  }
}

void HttpPool::Impl::finish(const CallPtr& call, Result<HttpResponse> r) {
  if (call->finished) return;
  call->finished = true;
  call->on = nullptr;
  call->sub.reset();
  Done done = std::move(call->done);
  done(std::move(r));
}

void HttpPool::Impl::toFallback(const CallPtr& call) {
  if (call->finished) return;
  if (closing) return finish(call, Canceled());
  call->finished = true;
  call->on = nullptr;
  call->sub.reset();
  if (!fallback) fallback = std::make_unique<HttpMulti>(static_cast<long>(max_conns));
  fallback->Submit(std::move(call->req), call->stop, std::move(call->done));
}

void HttpPool::Impl::cancel(const CallPtr& call) {
  if (call->finished) return;
  call->canceled = true;
  if (call->on != nullptr) {
    // Its exchange wakes with an error, sees the flag and reports.
    error_code ec;
    call->on->resolver.cancel();
    call->on->sock.close(ec);
    return;
  }
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == call) {
      queue.erase(it);
      break;
    }
  }
  finish(call, Canceled());
}

void HttpPool::Impl::shutdown() {
  closing = true;
  std::deque<CallPtr> waiting;
  waiting.swap(queue);
  for (auto& call : waiting) finish(call, Canceled());
  for (Conn* c : idle) drop(c);
  idle.clear();
  // Busy connections end their exchanges, which report and drop them.
  for (auto& c : conns) {
    error_code ec;
    c->resolver.cancel();
    c->sock.close(ec);
  }
  // What still runs holds its own share.
  live.reset();
}

Conn* HttpPool::Impl::open() {
  conns.push_back(std::make_unique<Conn>(strand));
  conns.back()->connecting = true;
  connecting++;
  return conns.back().get();
}

void HttpPool::Impl::drop(Conn* c) {
  if (c->connecting) connecting--;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      conns.erase(it);
      break;
    }
  }
  pump();  // its place may go to a queued request
}

Task<void> HttpPool::Impl::serve(Conn* c, CallPtr call) {
  while (call) {
    Outcome o = co_await exchange(*c, call);
    c->call.reset();
    if (o.result) {
      finish(call, std::move(*o.result));
    } else {
      toFallback(call);
    }
    if (!o.keep || closing) {
      error_code ec;
      c->sock.close(ec);
    }
    call.reset();
    if (!closing && !queue.empty()) {
      call = std::move(queue.front());
      queue.pop_front();
    }
  }
  if (closing || !c->sock.is_open()) {
    // A closed one is not kept: the next request must find the open ones
    // first, since a service that counts connections still counts those.
    drop(c);
  } else {
    c->buf.consume(c->buf.size());
    idle.push_back(c);
  }
}

Task<std::optional<Error>> HttpPool::Impl::connect(Conn& c, const Call& call) {
  if (!c.connecting) {
    c.connecting = true;
    connecting++;
  }
  auto failed = co_await handshake(c, call);
  if (failed) settled(c);
  co_return failed;
}

void HttpPool::Impl::settled(Conn& c) {
  if (!c.connecting) return;
  c.connecting = false;
  connecting--;
  pump();
}

Task<std::optional<Error>> HttpPool::Impl::handshake(Conn& c, const Call& call) {
  error_code ec;
  if (!endpoints) {
    auto found = co_await c.resolver.async_resolve(origin.host, origin.port, AwaitEc(ec));
    if (ec) co_return transport(call, fmt::format("could not resolve host {}", origin.host), ErrorKind::kIO);
    endpoints = std::move(found);
  }
  c.sock = tcp::socket(strand);
  co_await asio::async_connect(c.sock, *endpoints, AwaitEc(ec));
  if (ec) {
    // Refused: a service at its connection limit may answer this way.
    co_return transport(call, fmt::format("connect to {} port {}: {}", origin.host, origin.port, ec.message()),
                        ErrorKind::kClosed);
  }
  c.sock.set_option(tcp::no_delay(true), ec);
  c.reused = false;
  c.buf.consume(c.buf.size());
  co_return std::nullopt;
}

Task<Outcome> HttpPool::Impl::exchange(Conn& c, const CallPtr& call) {
  c.call = call;
  call->on = &c;
  auto stopped = [&] { return call->canceled || closing; };
  for (;;) {
    if (stopped()) co_return Outcome{Result<HttpResponse>(Canceled())};
    const bool fresh = !c.sock.is_open() || !c.reused;
    if (!c.sock.is_open()) {
      auto failed = co_await connect(c, *call);
      if (stopped()) co_return Outcome{Result<HttpResponse>(Canceled())};
      if (failed) co_return Outcome{Result<HttpResponse>(std::move(*failed))};
    }
    error_code ec;
    co_await asio::async_write(c.sock, asio::buffer(call->head), AwaitEc(ec));
    if (stopped()) co_return Outcome{Result<HttpResponse>(Canceled())};
    if (ec) {
      if (!fresh) {
        c.sock.close(ec);  // closed by the service while idle: once more on a new one
        continue;
      }
      co_return Outcome{Result<HttpResponse>(transport(*call, "send: " + ec.message(), ErrorKind::kClosed))};
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(call->req.max_body);
    // A service's head is a few hundred bytes; one that never ends costs
    // this much at most.
    parser.header_limit(kMaxHeadBytes);
    co_await http::async_read_header(c.sock, c.buf, parser, AwaitEc(ec));
    settled(c);
    if (!ec && Unspoken(parser.get())) {
      // Not read further: curl asks again, and this connection is done.
      if (stopped()) co_return Outcome{Result<HttpResponse>(Canceled())};
      co_return Outcome{std::nullopt, false};
    }
    // A declared length over the limit is refused before any of the body is
    // read (the parser alone lets it through here).
    if (!ec && parser.content_length() && *parser.content_length() > call->req.max_body) ec = http::error::body_limit;
    if (!ec && !parser.is_done()) {
      co_await http::async_read(c.sock, c.buf, parser, AwaitEc(ec));
    }
    if (stopped()) co_return Outcome{Result<HttpResponse>(Canceled())};
    if (ec) {
      const bool unanswered = !parser.got_some() &&
                              (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                               ec == asio::error::eof || ec == asio::error::broken_pipe);
      if (unanswered && !fresh) {
        c.sock.close(ec);
        continue;
      }
      if (ec == http::error::body_limit) co_return Outcome{Result<HttpResponse>(AnswerTooLarge(call->req))};
      co_return Outcome{Result<HttpResponse>(transport(*call, "receive: " + ec.message(),
                                                       unanswered ? ErrorKind::kClosed : ErrorKind::kIO))};
    }
    c.reused = true;
    auto& msg = parser.get();
    const unsigned status = msg.result_int();
    const bool keep = msg.keep_alive() && !parser.need_eof();
    HttpResponse resp;
    resp.status = static_cast<long>(status);
    resp.body = std::move(msg.body());
    co_return Outcome{Result<HttpResponse>(std::move(resp)), keep};
  }
}

}  // namespace tallyrig::http
