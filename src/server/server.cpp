#include "server/server.h"

#include <sys/socket.h>

#include <cctype>
#include <chrono>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/asio.h"
#include "util/log.h"

namespace tallyrig::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted;
}

}  // namespace

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

struct Server::Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::thread thread;
  // Guarded by Server::mu_.
  bool idle = true;
  bool closed = false;
  bool done = false;
};

Server::Server(std::string bind, int port, DaemonInfo& info, Database& db)
    : info_(info), db_(db), bind_(std::move(bind)), port_(port), impl_(std::make_unique<Impl>()) {
  registerRoutes();
}

Result<int> Server::Start() {
  auto listen = [this](int port) -> Status {
    std::string addr = fmt::format("{}:{}", bind_, port);
    boost::system::error_code ec;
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
      boost::system::error_code ignored;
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
      return Error::Wrap(fmt::format("listen on {}:{} and fallback {}:{}", bind_, configured, bind_,
                                     configured + 1),
                         std::move(second).error());
    }
    Logf("[api] WARNING: Using fallback port {} (primary {} was in use)", configured + 1, configured);
  }
  boost::system::error_code ec;
  port_ = impl_->acceptor.local_endpoint(ec).port();
  Logf("[api] HTTP API listening on {}:{}", bind_, port_);
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void Server::acceptLoop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Reap finished connections so their threads and sockets go away.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          if ((*it)->thread.joinable()) (*it)->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      cv_.wait(lk, [this] {
        if (stopping_) return true;
        size_t live = 0;
        for (auto& c : conns_)
          if (!c->done) live++;
        return live < static_cast<size_t>(kMaxConnections);
      });
      if (stopping_) return;
    }
    tcp::socket sock(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    std::unique_lock lk(mu_);
    if (stopping_) return;
    if (ec) {
      if (TransientAcceptError(ec)) {
        // Out of descriptors or a connection reset before accept: back off
        // briefly instead of spinning, and keep serving.
        cv_.wait_for(lk, std::chrono::milliseconds(10), [this] { return stopping_; });
        continue;
      }
      Logf("[api] HTTP server error: accept tcp {}:{}: {}", bind_, port_, LowerFirst(ec.message()));
      return;
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    conns_.push_back(c);
    c->thread = std::thread([this, c] { serveConn(c); });
  }
}

void Server::serveConn(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(c->sock, buf, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::shut_down && ec != asio::error::bad_descriptor && buf.size() > 0) {
        // A malformed request: answer once and hang up.
        std::string msg = "400 Bad Request";
        std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(msg.size()) + "\r\n\r\n" + msg;
        boost::system::error_code ignored;
        asio::write(c->sock, asio::buffer(out), ignored);
      }
      break;
    }
    {
      std::lock_guard lk(mu_);
      c->idle = false;
    }
    const auto& req = parser.get();
    Response r = router_.Serve(std::string_view(req.method_string().data(), req.method_string().size()),
                               std::string_view(req.target().data(), req.target().size()));
    bool stopping;
    {
      // A shutdown that began while the handler ran ends this connection
      // after the answer.
      std::lock_guard lk(mu_);
      stopping = stopping_;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    bool keep = req.keep_alive() && !stopping;
    // A HEAD answer never carries a body, whatever the route said.
    r.head = r.head || req.method() == http::verb::head;
    if (r.head) {
      res.content_length(r.body.size());
    } else {
      res.body() = std::move(r.body);
      res.prepare_payload();
    }
    res.keep_alive(keep);
    if (r.head) {
      http::response_serializer<http::string_body> sr{res};
      sr.split(true);
      http::write_header(c->sock, sr, ec);
    } else {
      http::write(c->sock, res, ec);
    }
    if (ec || !keep) break;
    std::lock_guard lk(mu_);
    c->idle = true;
    if (stopping_) break;
  }
  std::lock_guard lk(mu_);
  boost::system::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  c->closed = true;
  c->done = true;
  cv_.notify_all();
}

Server::~Server() { stopServing(false); }

void Server::Stop() { stopServing(true); }

void Server::stopServing(bool log) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!started_) {
      // Never listened: nothing to wait for, but the stop is still reported.
      if (log) Log("[api] HTTP server stopped");
      return;
    }
    // A blocked accept() returns once its socket is shut down.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);

  std::unique_lock lk(mu_);
  for (auto& c : conns_)
    if (c->idle && !c->closed) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  auto all_done = [this] {
    for (auto& c : conns_)
      if (!c->done) return false;
    return true;
  };
  if (!cv_.wait_for(lk, grace_, all_done)) {
    // Out of time: cut the connections still busy and end what their
    // handlers wait on; they finish at once but can no longer write.
    for (auto& c : conns_)
      if (!c->closed) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    lk.unlock();
    requestCancel_.Raise();
    lk.lock();
  }
  if (log) Log("[api] HTTP server stopped");
  auto conns = std::move(conns_);
  conns_.clear();
  lk.unlock();
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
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
