// A small blocking HTTP client over libcurl for the outside services (mint
// service, ARC, WhatsOnChain, Block Headers Service). One client keeps its
// connection alive across requests. A request ends early when the StopSignal
// given to it is raised, so a silent service cannot hold up shutdown.
// Calls on one client are serialised; use one client per task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stop_signal.h"

namespace tallyrig {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero means no time-out of the client's own.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors (kind
  // kTimeout for a time-out, kCanceled when stop was raised).
  Result<HttpResponse> Do(const HttpRequest& req, StopSignal* stop = nullptr);

 private:
  struct Impl;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyrig
