// The one HTTP client of the native mint path: WhatsOnChain lookups and ARC
// posts both go through it, each request with a 30-second overall time-out.
// Claims for different blocks run at the same time; each request borrows an
// idle connection (or opens one) instead of queuing behind another claim's
// slow request, and hands it back for keep-alive reuse. Requests in flight
// end when stop is requested on the owner's token, so no claim task is left
// inside a request once the node has stopped.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "http/client.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace tallyrig::mint {

class BSVHttpClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};

  explicit BSVHttpClient(std::stop_token stop = {}, std::chrono::milliseconds timeout = kTimeout)
      : stop_(std::move(stop)), timeout_(timeout) {}

  // Sends req with this client's time-out (any time-out in req is replaced).
  // Fails with kind kCanceled once stop is requested.
  Result<http::HttpResponse> Do(http::HttpRequest req);

 private:
  static constexpr size_t kMaxIdle = 4;
  std::stop_token stop_;
  std::chrono::milliseconds timeout_;
  Mutex mu_;
  std::vector<std::unique_ptr<http::HttpClient>> idle_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::mint
