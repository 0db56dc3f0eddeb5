#include "server/router.h"

#include <algorithm>
#include <cctype>

namespace tallyrig::server {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path must not be empty, since the scan starts after the leading slash. "/" gives one empty
// segment. The views point into path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // path starts with "/"; every "/" begins a segment, so "/a/" gives "a", "".
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// Only s is lowered, so prefix must be given in lower case. The cast matters because tolower is
// undefined for negative char values.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

const char* kNotFoundBody = "404 page not found\n";
const char* kMethodNotAllowedBody = "Method Not Allowed\n";

}  // namespace

// The result may point into target, a literal or storage, so target and storage must both outlive
// it.
std::string_view OriginForm(std::string_view target, std::string& storage) {
  std::string_view rest;
  if (StartsWithNoCase(target, "http://")) {
    rest = target.substr(7);
  } else if (StartsWithNoCase(target, "https://")) {
    rest = target.substr(8);
  } else {
    return target;
  }
  // The authority ends at the path or the query; "http://host" and
  // "http://host?x" name the root path.
  size_t end = rest.find_first_of("/?");
  if (end == std::string_view::npos) return "/";
  if (rest[end] == '/') return rest.substr(end);
  storage = "/";
  storage.append(rest.substr(end));
  return storage;
}

// On failure out may hold the part decoded so far, so callers must not use it.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%2F" passes and gives 2 * 16 + 15 = 47, a slash,
      // while "%2" is rejected.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]);
      int lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // i may equal the size, as after the last "&" in "a=1&"; the part is then empty and skipped.
  // Past the last part i is size + 1, which ends the loop.
  while (i <= raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; "flag" alone gives "flag" with an
    // empty value. Decoding comes after splitting, so "%26" stays inside a value.
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    std::string dk, dv;
    if (!PercentDecode(k, dk, true) || !PercentDecode(v, dv, true)) continue;
    out.emplace_back(std::move(dk), std::move(dv));
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "";
}

std::string Request::PathValue(const std::string& key) const {
  auto it = path_values.find(key);
  return it == path_values.end() ? "" : it->second;
}

void Router::Handle(std::string method, std::string_view pattern, Handler h, bool blocking) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(h);
  r.blocking = blocking;
  r.pattern = std::string(pattern);
  // This pattern keeps no segments and is matched by its flag alone.
  if (pattern == "/{$}") {
    r.exact_root = true;
  } else {
    for (std::string_view s : SplitPath(pattern)) {
      Segment seg;
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        seg.wildcard = true;
        seg.text = std::string(s.substr(1, s.size() - 2));
      } else {
        seg.text = std::string(s);
      }
      r.segments.push_back(std::move(seg));
    }
  }
  // Growing the vector can move the routes, which would invalidate pointers and route views
  // already handed out.
  routes_.push_back(std::move(r));
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

std::vector<const Router::Route*> Router::Matching(const std::vector<std::string>& segs, bool is_root) const {
  std::vector<const Route*> out;
  for (const Route& r : routes_) {
    if (r.exact_root) {
      if (is_root) out.push_back(&r);
      continue;
    }
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; i++)
      if (!r.segments[i].wildcard && r.segments[i].text != segs[i]) ok = false;
    if (ok) out.push_back(&r);
  }
  // Most specific first: at the first segment where two patterns differ in
  // kind, the literal one wins.
  std::stable_sort(out.begin(), out.end(), [](const Route* a, const Route* b) {
    for (size_t i = 0; i < a->segments.size() && i < b->segments.size(); i++) {
      if (a->segments[i].wildcard != b->segments[i].wildcard) return !a->segments[i].wildcard;
    }
    return false;
  });
  return out;
}

Response Router::Serve(std::string_view method, std::string_view target) const { return *serve(method, target, true); }

// Error answers need no handler and are therefore also given here.
std::optional<Response> Router::ServeNonBlocking(std::string_view method, std::string_view target) const {
  return serve(method, target, false);
}

std::optional<Response> Router::serve(std::string_view method, std::string_view target, bool allow_blocking) const {
  Response res;
  std::string storage;
  target = OriginForm(target, storage);
  auto not_found = [&res] {
    res.status = 404;
    res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    res.body = kNotFoundBody;
  };
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (raw_path.empty() || raw_path.front() != '/') {
    not_found();
    return res;
  }
  std::vector<std::string> segs;
  for (std::string_view s : SplitPath(raw_path)) {
    std::string d;
    if (!PercentDecode(s, d, false)) {
      res.status = 400;
      res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      res.body = "400 Bad Request\n";
      return res;
    }
    segs.push_back(std::move(d));
  }
  bool is_root = raw_path == "/";
  auto candidates = Matching(segs, is_root);
  if (candidates.empty()) {
    not_found();
    return res;
  }
  bool head = method == "HEAD";
  const Route* chosen = nullptr;
  // The best pattern decides; among routes with the same pattern pick the
  // method.
  const Route* best = candidates.front();
  std::vector<std::string> allow;
  for (const Route* r : candidates) {
    if (r->exact_root != best->exact_root || r->segments.size() != best->segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r->segments.size() && same; i++)
      same = r->segments[i].wildcard == best->segments[i].wildcard &&
             (r->segments[i].wildcard || r->segments[i].text == best->segments[i].text);
    if (!same) continue;
    if (r->method == method || (head && r->method == "GET")) {
      chosen = r;
      break;
    }
    allow.push_back(r->method);
    if (r->method == "GET") allow.push_back("HEAD");
  }
  if (!chosen) {
    std::sort(allow.begin(), allow.end());
    std::string joined;
    for (const auto& m : allow) joined += (joined.empty() ? "" : ", ") + m;
    res.status = 405;
    res.headers = {{"Allow", joined},
                   {"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
    res.body = kMethodNotAllowedBody;
    res.head = head;
    return res;
  }
  if (chosen->blocking && !allow_blocking) return std::nullopt;
  Request req;
  req.method = std::string(method);
  req.path = std::string(raw_path);
  req.query = ParseQuery(raw_query);
  for (size_t i = 0; i < chosen->segments.size(); i++)
    if (chosen->segments[i].wildcard) req.path_values[chosen->segments[i].text] = segs[i];
  chosen->handler(req, res);
  res.head = head;
  res.route = chosen->pattern;
  return res;
}

}  // namespace tallyrig::server
