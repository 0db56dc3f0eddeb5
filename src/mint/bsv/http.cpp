#include "mint/bsv/http.h"

namespace tallyrig::mint {

Result<http::HttpResponse> BSVHttpClient::Do(http::HttpRequest req) {
  std::unique_ptr<http::HttpClient> c;
  {
    MutexLock l(mu_);
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) c = std::make_unique<http::HttpClient>();
  req.timeout = timeout_;
  auto resp = c->Do(req, stop_);
  MutexLock l(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  return resp;
}

}  // namespace tallyrig::mint
