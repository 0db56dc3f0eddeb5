#include "http/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>

#include "http/exchange.h"
#include "util/textfmt.h"

namespace tallyrig::http {

using detail::BodySink;
using detail::Canceled;
using detail::CurlGlobalOnce;
using detail::Exchange;
using detail::Finish;
using detail::Prepare;

namespace {

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  if (n > sink->max - sink->body->size()) {
    // Returning short makes curl end the transfer with a write error.
    sink->over = true;
    return 0;
  }
  sink->body->append(ptr, n);
  return n;
}

std::string SizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

void InitHttpGlobals() {
  // No exit-time clean-up: a detached task (a mint claim signing or hashing)
  // may still be inside libcrypto while the process exits, and must not find
  // it torn down. The memory goes back with the process anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  CurlGlobalOnce();
}

std::string RedactURL(std::string_view url) {
  size_t auth = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) auth = scheme + 3;
  size_t end = url.find_first_of("/?#", auth);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' of the authority ends the user-info (a password may hold
  // another '@' when it was not escaped).
  size_t at = url.substr(auth, end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth));
  out += "***";
  out += url.substr(auth + at);
  return out;
}

Error AnswerTooLarge(const HttpRequest& req) {
  return Error(fmt::format("{} \"{}\": answer from {} larger than {}", req.method, RedactURL(req.url),
                           req.service.empty() ? "the service" : req.service, SizeText(req.max_body)),
               ErrorKind::kInvalid);
}

struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // main has done this already; a test or tool that has not gets it here.
  CurlGlobalOnce();
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() = default;

namespace detail {

void CurlGlobalOnce() {
  // curl_global_init counts its calls; a second one only bumps the count.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

void Prepare(CURL* easy, Exchange& x) {
  const HttpRequest& req = x.req;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x.sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A declared length over the limit is refused before the body is read;
  // the write callback bounds the rest, after decompression.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // A few hops at most; a request that began on https never continues on
  // plain http, where its headers (API keys) would travel in clear.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithNoCase(req.url, "https://") ? "https" : "http,https");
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
  // curl would otherwise add "Expect: 100-continue" to larger POSTs.
  x.hdrs = curl_slist_append(x.hdrs, "Expect:");
  std::string line;
  for (const auto& [k, v] : req.headers) {
    line.assign(k).append(": ").append(v);
    x.hdrs = curl_slist_append(x.hdrs, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.hdrs);
}

Result<HttpResponse> Finish(CURL* easy, CURLcode result, Exchange& x) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  const HttpRequest& req = x.req;
  if (result != CURLE_OK) {
    const std::string where = fmt::format("{} \"{}\"", req.method, RedactURL(req.url));
    const std::string service = req.service.empty() ? "the service" : req.service;
    if (x.sink.over || result == CURLE_FILESIZE_EXCEEDED) {
      return AnswerTooLarge(req);
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) {
      return Error(fmt::format("{}: {} redirected more than {} times", where, service, kMaxRedirects),
                   ErrorKind::kInvalid);
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && x.resp.body.empty()) {
      char* next = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
      long redirects = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0 || next != nullptr) {
        return Error(fmt::format("{}: {} redirected to a refused address{}", where, service,
                                 next != nullptr ? " " + Quote(RedactURL(next)) : std::string()),
                     ErrorKind::kInvalid);
      }
    }
    std::string detail = x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(result);
    ErrorKind kind = ErrorKind::kIO;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::kTimeout;
    } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR ||
               (result == CURLE_RECV_ERROR && x.resp.body.empty())) {
      // Told apart from other failures: a service at its connection limit
      // answers this way, and a caller with several requests out can ask
      // again with fewer.
      kind = ErrorKind::kClosed;
    }
    return Error(fmt::format("{}: {}", where, detail), kind);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &x.resp.status);
  return std::move(x.resp);
}

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

}  // namespace detail

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) {
  MutexLock lock(mu_);
  CURL* easy = impl_->easy;
  CURLM* multi = impl_->multi;
  if (easy == nullptr || multi == nullptr) return Error("http client: curl init failed");
  if (stop.stop_requested()) return Canceled();

  Exchange x(req);
  Prepare(easy, x);

  std::atomic<bool> canceled{false};
  std::stop_callback sub(stop, [&] {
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
  if (canceled && !done) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return Canceled();
  }
  return Finish(easy, result, x);
}

}  // namespace tallyrig::http
