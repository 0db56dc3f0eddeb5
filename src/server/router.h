// Routing by method and path pattern. Patterns are literal segments plus
// one-segment wildcards ("{hash}"); "/{$}" matches exactly the root path.
// When several patterns match, the one with a literal segment where another
// has a wildcard wins, so "/api/blocks/latest" beats "/api/blocks/{hash}".
// A GET route also answers HEAD (headers only); a known path asked with
// another method gets 405 with an Allow header; anything else a plain-text
// 404.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // HEAD: the headers describe body but it is not sent.
  bool head = false;
};

using Handler = std::function<void(const Request&, Response&)>;

// Splits "a=1&b=x%20y" into decoded pairs ('+' is a space). Pairs with bad
// escapes are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decodes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

class Router {
 public:
  // method is "GET"; pattern starts with "/".
  void Handle(std::string method, std::string_view pattern, Handler h);
  // target is the request-target: path plus optional "?query".
  Response Serve(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool exact_root = false;
    Handler handler;
  };
  // Index into routes_ of the best pattern for the path, any method; -1 when
  // none matches.
  std::vector<const Route*> Matching(const std::vector<std::string>& segs, bool is_root) const;
  std::vector<Route> routes_;
};

}  // namespace tallyrig::server
