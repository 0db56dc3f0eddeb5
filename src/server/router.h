// Routing by method and path pattern. Patterns are literal segments plus
// one-segment wildcards ("{hash}"); "/{$}" matches exactly the root path.
// When several patterns match, the one with a literal segment where another
// has a wildcard wins, so "/api/blocks/latest" beats "/api/blocks/{hash}".
// A GET route also answers HEAD (headers only); a known path asked with
// another method gets 405 with an Allow header; anything else a plain-text
// 404. An absolute-form target ("http://host/health") is served as its
// path and query, as HTTP/1.1 servers must accept it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tallyrig::server {

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  // Query parameters in order of appearance, decoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> path_values;

  // First value of a query parameter, empty when absent.
  std::string Query(std::string_view key) const;
  std::string PathValue(const std::string& key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The rest of a body too long to build whole (a full list): the server
  // sends body, then each piece this gives until an empty one, as chunks of
  // one chunked answer. Each call may block (it reads the database) and runs
  // on the handler pool; an error cuts the connection, since the status is
  // already sent. Without it, body is the whole answer.
  std::function<Result<std::string>()> stream;
  // HEAD: the headers describe body but it is not sent.
  bool head = false;
  // The pattern of the route that answered; empty when none matched. Points
  // into the router, which outlives every response.
  std::string_view route;
};

using Handler = std::function<void(const Request&, Response&)>;

// Splits "a=1&b=x%20y" into decoded pairs ('+' is a space). Pairs with bad
// escapes are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// The origin form (path and query) of a request-target; an absolute-form
// target loses its scheme and authority. storage holds the result when it is
// not a part of target.
std::string_view OriginForm(std::string_view target, std::string& storage);
// Percent-decodes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

class Router {
 public:
  // method is "GET"; pattern starts with "/". A handler that may block
  // (database, outside services) says so: the server then runs it away from
  // its network threads.
  void Handle(std::string method, std::string_view pattern, Handler h, bool blocking = true);
  // target is the request-target: path plus optional "?query", or the
  // absolute form.
  Response Serve(std::string_view method, std::string_view target) const;
  // The same answer when the route that would answer does not block;
  // nothing (and no handler run) when it does.
  std::optional<Response> ServeNonBlocking(std::string_view method, std::string_view target) const;
  // Every (method, pattern) registered, in registration order: the API's
  // description is checked against it.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool exact_root = false;
    bool blocking = true;
    std::string pattern;
    Handler handler;
  };
  std::optional<Response> serve(std::string_view method, std::string_view target, bool allow_blocking) const;
  // Index into routes_ of the best pattern for the path, any method; -1 when
  // none matches.
  std::vector<const Route*> Matching(const std::vector<std::string>& segs, bool is_root) const;
  std::vector<Route> routes_;
};

}  // namespace tallyrig::server
