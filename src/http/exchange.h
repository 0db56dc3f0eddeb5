// What the two curl clients (HttpClient, HttpMulti) share: one request's
// transfer state, its options and the reading of its outcome, so that both
// give the same bounds and the same error texts. Internal to util.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/client.h"
#include "util/error.h"

namespace tallyrig::http::detail {

// curl_global_init, once per process.
void CurlGlobalOnce();

struct BodySink {
  std::string* body;
  size_t max;
  bool over = false;
};

// What one request needs to outlive its transfer: curl keeps pointers to the
// body sink, the error buffer, the header list and the POST body.
struct Exchange {
  HttpRequest req;
  HttpResponse resp;
  BodySink sink{&resp.body, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* hdrs = nullptr;

  explicit Exchange(HttpRequest r) : req(std::move(r)) { sink.max = req.max_body; }
  ~Exchange() { curl_slist_free_all(hdrs); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// Sets every option of the request on a handle that may have served another
// one (its connection cache survives the reset).
void Prepare(CURL* easy, Exchange& x);
// The outcome of a finished transfer, in the client's terms.
Result<HttpResponse> Finish(CURL* easy, CURLcode result, Exchange& x);
// The error of a request ended by its stop token or its client's end.
Error Canceled();

}  // namespace tallyrig::http::detail
