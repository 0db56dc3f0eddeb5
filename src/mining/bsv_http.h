// The one HTTP client of the native mint path: WhatsOnChain lookups and ARC
// posts both go through it, each request with a 30-second overall time-out.
// Claims for different blocks run at the same time; each request borrows an
// idle connection (or opens one) instead of queuing behind another claim's
// slow request, and hands it back for keep-alive reuse.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "util/http_client.h"

namespace tallyrig {

class BSVHttpClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};

  explicit BSVHttpClient(std::chrono::milliseconds timeout = kTimeout) : timeout_(timeout) {}

  // Sends req with this client's time-out (any time-out in req is replaced).
  Result<HttpResponse> Do(HttpRequest req);

 private:
  static constexpr size_t kMaxIdle = 4;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
};

// The process-wide instance the daemon hands to the native broadcaster and
// its unspent-output provider.
std::shared_ptr<BSVHttpClient> SharedBSVHttpClient();

}  // namespace tallyrig
