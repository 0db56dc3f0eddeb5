// Who may talk to the API. A browser lets any page it shows send requests to
// the loopback address, and a page whose name was rebound to 127.0.0.1 even
// reads the answers; the one thing such a request cannot choose is its Host
// header, which carries the page's own name, nor its Origin. So every
// request must name this server in Host and, when it carries an Origin,
// come from a page of this server. On a bind beyond loopback every request
// but the static page also needs the bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace tallyrig::server {

// What the guard looks at; empty views are absent headers.
struct RequestHead {
  std::string_view host;
  std::string_view origin;
  std::string_view authorization;
  // The address the connection arrived on, as text ("127.0.0.1", "::1"):
  // on a wildcard bind that is the address the client used.
  std::string_view local_address;
  // The path, without the query: "/" (the page) needs no token.
  std::string_view path;
};

class AccessGuard {
 public:
  // bind: the configured bind address; allowed_hosts: further names (port
  // not included, any case); token: required when not empty.
  AccessGuard(std::string bind, const std::vector<std::string>& allowed_hosts, std::string token);

  // The refusal to send (421 Host, 403 Origin, 401 token, in that order),
  // or nothing when the request may proceed.
  std::optional<Response> Check(const RequestHead& h) const;

  // 127.0.0.0/8, ::1 or "localhost": only this machine can connect.
  static bool IsLoopbackBind(std::string_view bind);

 private:
  bool hostAllowed(std::string_view name, std::string_view local_address) const;

  bool loopback_;
  std::vector<std::string> names_;  // lower case, IPv6 in brackets
  std::string token_;
};

// Headers every answer carries: no type sniffing, no referrer leaving the
// page.
void AddCommonSecurityHeaders(Response& r);

}  // namespace tallyrig::server
