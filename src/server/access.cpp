#include "server/access.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "server/server.h"
#include "util/asio.h"

namespace tallyrig::server {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An address as it appears in a Host header: IPv6 in brackets, an
// IPv4-mapped IPv6 address as the IPv4 address it is. Names stay as given.
std::string HostForm(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return Lower(text);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

// The name part of a Host header ("name", "name:port", "[v6]", "[v6]:port"),
// lower case; empty when the header is malformed.
std::string HostName(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return "";  // IPv6 without brackets
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return "";
  }
  if (name.empty() || name == "[]") return "";
  return name.front() == '[' ? HostForm(name.substr(1, name.size() - 2)) : HostForm(name);
}

bool IsLoopbackAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

Response Refusal(int status, const char* message) {
  Response r;
  WriteError(r, status, message);
  return r;
}

}  // namespace

bool AccessGuard::IsLoopbackBind(std::string_view bind) {
  return EqualNoCase(bind, "localhost") || IsLoopbackAddress(bind);
}

AccessGuard::AccessGuard(std::string bind, const std::vector<std::string>& allowed_hosts, std::string token)
    : loopback_(IsLoopbackBind(bind)), token_(std::move(token)) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(bind, ec);
  // A wildcard bind is no name a client uses; the address a connection
  // arrived on stands for it.
  if (!bind.empty() && !(!ec && a.is_unspecified())) names_.push_back(HostForm(bind));
  if (loopback_) {
    for (const char* n : {"localhost", "127.0.0.1", "[::1]"}) names_.push_back(n);
  }
  for (const auto& h : allowed_hosts) {
    if (!h.empty()) names_.push_back(HostName(h).empty() ? Lower(h) : HostName(h));
  }
}

bool AccessGuard::hostAllowed(std::string_view name, std::string_view local_address) const {
  if (name.empty()) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  if (local_address.empty()) return false;
  // The address the client connected to, and "localhost" for a client that
  // came over loopback: names no outside page can make a browser send.
  if (name == HostForm(local_address)) return true;
  return name == "localhost" && IsLoopbackAddress(local_address);
}

std::optional<Response> AccessGuard::Check(const RequestHead& h) const {
  std::string name = HostName(h.host);
  if (!hostAllowed(name, h.local_address)) return Refusal(421, "host not allowed");
  if (!h.origin.empty() && !EqualNoCase(h.origin, "http://" + std::string(h.host)) &&
      !EqualNoCase(h.origin, "https://" + std::string(h.host))) {
    return Refusal(403, "cross-origin request refused");
  }
  if (token_.empty() || h.path == "/") return std::nullopt;
  constexpr std::string_view kScheme = "bearer ";
  std::string_view auth = h.authorization;
  bool ok = auth.size() == kScheme.size() + token_.size() && EqualNoCase(auth.substr(0, kScheme.size()), kScheme) &&
            CRYPTO_memcmp(auth.data() + kScheme.size(), token_.data(), token_.size()) == 0;
  if (ok) return std::nullopt;
  Response r = Refusal(401, "API token required");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

void AddCommonSecurityHeaders(Response& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace tallyrig::server
