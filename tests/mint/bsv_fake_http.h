// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that stands in for
// WhatsOnChain and ARC in the native mint tests. It answers each request
// from a handler, records what it received, and closes the connection after
// every answer. It binds loopback only and dials nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyrig::testing {

class FakeHttp {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Empty when absent; has() tells absent from empty.
    std::string header(const std::string& lowerName) const {
      for (const auto& [k, v] : headers) {
        if (k == lowerName) return v;
      }
      return "";
    }
    bool has(const std::string& lowerName) const {
      for (const auto& h : headers) {
        if (h.first == lowerName) return true;
      }
      return false;
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit FakeHttp(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeHttp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.target.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Reads one request (headers and a Content-Length body), bounded in time.
  bool readRequest(int c, Request& r) {
    std::string buf;
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    for (int rounds = 0; rounds < 200; ++rounds) {
      if (headerEnd != std::string::npos && buf.size() >= headerEnd + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[8192];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = buf.find("\r\n\r\n")) != std::string::npos) {
        parseHead(buf.substr(0, headerEnd), r);
        want = static_cast<size_t>(std::stoul("0" + r.header("content-length")));
      }
    }
    if (headerEnd == std::string::npos || buf.size() < headerEnd + 4 + want) return false;
    r.body = buf.substr(headerEnd + 4, want);
    return true;
  }

  static void parseHead(const std::string& head, Request& r) {
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t s1 = first.find(' ');
    size_t s2 = first.find(' ', s1 + 1);
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
      }
      pos = e + 2;
    }
  }

  void serve(int c) {
    Request r;
    if (!readRequest(c, r)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
    }
    Answer a = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace tallyrig::testing
