// A small blocking HTTP client over libcurl for the outside services (mint
// service, ARC, WhatsOnChain, Block Headers Service). One client keeps its
// connection alive across requests. A request ends early when stop is
// requested on the token given to it, so a silent service cannot hold up shutdown.
// Calls on one client are serialised; use one client per task.
//
// What a service sends back is bounded: the body (counted after any
// decompression, so a small compressed answer cannot unfold into gigabytes)
// by HttpRequest::max_body, redirects to kMaxRedirects hops, never from
// https to plain http. Error texts carry the URL without its user-info.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace tallyrig::http {

// Every answer the node expects from a service is a few kilobytes of JSON;
// a few MiB leaves room for large UTXO lists without letting one grow the
// process without bound.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
inline constexpr long kMaxRedirects = 3;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero means no time-out of the client's own.
  std::chrono::milliseconds timeout{0};
  // Named in errors ("header service", "ARC", ...); empty: "the service".
  std::string service;
  // Largest body accepted, counted after decompression.
  size_t max_body = kMaxAnswerBytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Process-wide set-up of libcurl and OpenSSL. Call once from main before any
// thread starts: initialising them lazily on a worker thread races with the
// exit handlers of a process that ends early.
void InitHttpGlobals();

// The URL with its user-info ("user:password@") replaced by "***@", for
// log lines and error texts; anything else is left as it is.
std::string RedactURL(std::string_view url);

// The error of an answer whose body would pass req.max_body.
Error AnswerTooLarge(const HttpRequest& req);

// Takes requests and reports each one's outcome later, from its own thread.
class HttpSubmitter {
 public:
  // Runs once per request, on the client's own thread (for a client on a
  // shared loop, one of that loop's threads) and never inside Submit. It
  // may submit further requests; it must not block, and must not destroy
  // the client.
  using Done = std::function<void(Result<HttpResponse>)>;
  virtual ~HttpSubmitter() = default;
  virtual void Submit(HttpRequest req, std::stop_token stop, Done done) = 0;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors (kind
  // kTimeout for a time-out, kCanceled when stop was requested, kClosed when
  // the connection was refused or dropped before any answer).
  Result<HttpResponse> Do(const HttpRequest& req, std::stop_token stop = {});

 private:
  struct Impl;
  Mutex mu_;  // one transfer at a time on the one handle
  std::unique_ptr<Impl> impl_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::http
