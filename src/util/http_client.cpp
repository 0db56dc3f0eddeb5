#include "util/http_client.h"

#include <curl/curl.h>

#include <atomic>

namespace tallyrig {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  body->append(ptr, size * nmemb);
  return size * nmemb;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  static CurlGlobal global;
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, StopSignal* stop) {
  std::lock_guard<std::mutex> lock(mu_);
  CURL* easy = impl_->easy;
  CURLM* multi = impl_->multi;
  if (easy == nullptr || multi == nullptr) return Error("http client: curl init failed");
  if (stop != nullptr && stop->Raised()) return Error("context canceled", ErrorKind::kCanceled);

  // Reset options but keep the connection cache of the handle.
  curl_easy_reset(easy);
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  struct curl_slist* hdrs = nullptr;
  // curl would otherwise add "Expect: 100-continue" to larger POSTs.
  hdrs = curl_slist_append(hdrs, "Expect:");
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);

  std::atomic<bool> canceled{false};
  StopSubscription sub(stop, [&] {
    canceled = true;
    curl_multi_wakeup(multi);
  });

  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) {
      done = true;
      break;
    }
    if (canceled) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (canceled) break;
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(hdrs);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (canceled && !done) return Error("context canceled", ErrorKind::kCanceled);
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIO;
    return Error(fmt::format("{} \"{}\": {}", req.method, req.url, detail), kind);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace tallyrig
