// Plain-HTTP GET requests to one origin over a few kept-alive connections,
// all driven by one strand of the daemon's network loop, or by a thread of
// the pool's own. It carries the header sync's range fetch: against
// a service on this machine or the LAN, the client's CPU per request sets the
// sync's rate, and libcurl spends as much per request as the kernel does on
// the whole exchange (a handle reset, URL parsing, a liveness poll and a
// socket re-registration each time). Here a request is one write of a head
// built on the caller's thread and one parse of the answer, on connections
// registered with the event loop once.
//
// It speaks only what that needs: GET to "http://host[:port]/..." without
// user-info, proxy, compression, redirects or a time-out of the client's own.
// Whatever else it is given, and any answer it does not take (a redirect, an
// interim 1xx, a body in a content encoding), goes to an HttpMulti instead,
// so every request gets the outcome HttpMulti would give: the same bounds
// (kMaxRedirects, HttpRequest::max_body), the same kinds of errors, and the
// size error's text. Transport errors name the same request, with this
// client's own detail.
//
// A connection found closed when it is used again after an answer is
// replaced once, silently: a service may close idle connections at any time.
// A request that fails on a fresh connection before any answer fails with
// kClosed (refused, or dropped unanswered), so a caller can ask again with
// fewer in flight. A stop requested on a request's token, or the pool's
// destructor, ends it at once with kCanceled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/multi.h"
#include "util/io_runtime.h"

namespace tallyrig::http {

// The parts of an "http://" URL that the pool needs; nothing for any other
// URL, one with user-info, or one whose target holds spaces or control
// characters.
struct PlainHttpURL {
  std::string authority;  // host[:port] as written, for the Host header
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // "80" when none is written
  std::string target;     // path and query; "/" when empty
};
std::optional<PlainHttpURL> ParsePlainHttpURL(std::string_view url);

class HttpPool : public HttpSubmitter {
 public:
  // True when requests under base_url would be carried by the pool itself:
  // a plain-HTTP URL it parses, and no proxy set in the environment (curl
  // honours one; the pool does not).
  static bool Serves(std::string_view base_url);

  // Up to max_connections connections to base_url's origin, open at once and
  // kept between requests; requests beyond wait for one. With a runtime the
  // pool runs on its loop, which must outlive the pool; requests still open
  // when that loop is ended before the pool never report. Without one the
  // pool runs a loop of its own.
  HttpPool(std::string_view base_url, size_t max_connections, IoRuntime* runtime = nullptr);
  ~HttpPool() override;
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  void Submit(HttpRequest req, std::stop_token stop, Done done) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyrig::http
