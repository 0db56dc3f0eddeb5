#include "fake_bhs.h"

#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "util/asio.h"
#include "util/encoding.h"

namespace tallyrig::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Hashes text such as "hash:7" with SHA-256 to get 64 hex digits. Nothing is stored, so another
// process can compute the same values, as the benchmark's plain client does.
std::string Digest(const std::string& tag, int64_t height) {
  std::string in = tag + ":" + std::to_string(height);
  uint8_t out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
  return HexEncode(out);
}

// Timestamps step by 600 per height, so height 2 gets 1231006505 + 1200 = 1231007705. The previous
// hash is that of the longest chain even for a stale header, so both headers of a fork share one
// parent.
json HeaderJSON(int64_t h, const std::string& hash, const std::string& merkle) {
  return json{{"height", h},
              {"hash", hash},
              {"version", 536870912},
              {"merkleRoot", merkle},
              {"creationTimestamp", 1231006505 + 600 * h},
              {"difficultyTarget", 486604799},
              {"nonce", static_cast<uint32_t>(h * 2654435761u)},
              {"prevBlockHash", h == 0 ? FakeBHS::Zeros() : FakeBHS::HashAt(h - 1)},
              {"work", "4295032833"}};
}

// Returns the first value of the key, or an empty string if it is absent: "/x?a=1&height=7" gives
// "7" for height. Percent escapes are not decoded.
std::string Query(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Searching from position 0 only matches at the start, so "xheight=7" is not taken for height.
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Asio sockets need a context, but only blocking calls are made here, so nothing has to run it.
asio::io_context& Io() {
  static asio::io_context io;
  return io;
}

}  // namespace

std::string FakeBHS::HashAt(int64_t h) { return Digest("hash", h); }
std::string FakeBHS::MerkleAt(int64_t h) { return Digest("merkle", h); }
// The separate tag gives the stale header a different hash from the longest-chain one at the same
// height.
std::string FakeBHS::StaleHashAt(int64_t h) { return Digest("stale-hash", h); }
std::string FakeBHS::StaleMerkleAt(int64_t h) { return Digest("stale-merkle", h); }
std::string FakeBHS::Zeros() { return std::string(64, '0'); }

FakeBHS::FakeBHS(int64_t tip) : tip_(tip) {
  tcp::acceptor acc(Io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.bind(ep);
  acc.listen(64);
  // The bind to port 0 lets the kernel choose, so the real port is known only now.
  port_ = acc.local_endpoint().port();
  // Detaches the descriptor so that the local acceptor does not close it on return. From here the
  // destructor owns it.
  listen_fd_ = acc.release();
  // Started last, because the loop reads listen_fd_ at once. Clients may connect before it runs,
  // since the socket is already listening.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: raise the flag, wake and join the accept thread, then shut down the
// connections, join their threads and close the descriptors.
FakeBHS::~FakeBHS() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a delayed answer cannot test the flag, miss the notification and sleep
    // out its full delay.
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this returns, no further connection can be added to conns_ or conn_fds_.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes threads blocked in a read. The descriptors stay open until those threads end, or their
    // numbers could be reused while still in use.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because a thread may still need it in route() to finish.
  for (auto& t : conns_) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::string FakeBHS::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBHS::SetTip(int64_t tip) {
  std::lock_guard<std::mutex> lock(mu_);
  tip_ = tip;
}

void FakeBHS::SetFork(int64_t height, bool longest_first) {
  std::lock_guard<std::mutex> lock(mu_);
  // Holds one fork at a time. Queried heights are not negative, so the initial -1 matches none.
  fork_height_ = height;
  fork_longest_first_ = longest_first;
}

void FakeBHS::FailHeight(int64_t height, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_height_[height] = times;
}

void FakeBHS::FailTip(int times) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_tip_ = times;
}

void FakeBHS::SetSlow(const std::string& prefix, std::chrono::milliseconds delay, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  slow_prefix_ = prefix;
  slow_delay_ = delay;
  slow_times_ = times;
}

void FakeBHS::SetVerifyBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  verify_body_ = body;
}

void FakeBHS::SetJitter(std::chrono::microseconds max, uint32_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  jitter_ = max;
  jitter_seed_ = seed;
}

void FakeBHS::SetMaxConnections(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_conns_ = n;
}

void FakeBHS::SetPadding(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  padding_ = bytes;
}

void FakeBHS::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

std::vector<FakeBHS::Request> FakeBHS::Requests() const {
  // Returns a copy, so the caller can read it while requests keep arriving.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeBHS::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += StartsWith(r.target, prefix) ? 1 : 0;
  return n;
}

// Requests already recorded count, so this may return at once. With recording off it can only time
// out.
bool FakeBHS::WaitForRequest(const std::string& prefix, std::chrono::milliseconds max) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, max, [&] {
    for (const auto& r : requests_) {
      if (StartsWith(r.target, prefix)) return true;
    }
    return false;
  });
}

void FakeBHS::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeBHS::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (max_conns_ > 0 && open_conns_.load() >= max_conns_) {
      // A reset, not a polite close: what a loaded service's accept queue
      // or proxy gives a connection over its limit.
      struct linger lg {
        1, 0
      };
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(fd);
      refused_++;
      continue;
    }
    int now = ++open_conns_;
    if (now > peak_conns_.load()) peak_conns_ = now;
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeBHS::serve(int fd) {
  tcp::socket sock(Io());
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) return;
  sock.set_option(tcp::no_delay(true), ec);
  // Lives across requests because a read may take in bytes of the next one.
  boost::beast::flat_buffer buf;
  while (!stopping_) {
    http::request<http::string_body> req;
    // Blocks until a whole request is in. It fails when the client closes or the destructor shuts
    // the socket down.
    http::read(sock, buf, req, ec);
    if (ec) break;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.content_type = std::string(req[http::field::content_type]);
    r.body = req.body();
    Answer a = route(r);
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    // Sets the content length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  // The destructor may still shut this fd down; it is closed only there.
  // Shut down here so the client sees the close and the limit frees a slot.
  sock.release(ec);
  ::shutdown(fd, SHUT_RDWR);
  open_conns_--;
}

FakeBHS::Answer FakeBHS::route(const Request& r) {
  std::unique_lock<std::mutex> lock(mu_);
  if (recording_) {
    requests_.push_back(r);
    requests_.back().arrived = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  if (!slow_prefix_.empty() && StartsWith(r.target, slow_prefix_) && slow_times_ != 0) {
    if (slow_times_ > 0) slow_times_--;
    cv_.wait_for(lock, slow_delay_, [&] { return stopping_.load(); });
    if (stopping_) return {503, "shutting down"};
  }
  if (jitter_.count() > 0) {
    thread_local std::mt19937 rng;
    thread_local uint32_t seeded = 0;
    if (seeded != jitter_seed_) {
      // Each connection's thread draws its own sequence.
      rng.seed(jitter_seed_ ^ static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
      seeded = jitter_seed_;
    }
    auto wait = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, jitter_.count())(rng));
    cv_.wait_for(lock, wait, [&] { return stopping_.load(); });
    if (stopping_) return {503, "shutting down"};
  }
  const std::string path = r.target.substr(0, r.target.find('?'));

  if (r.method == "GET" && path == "/api/v1/chain/tip/longest") {
    if (fail_tip_ > 0) {
      fail_tip_--;
      return {503, "service unavailable"};
    }
    json j{{"header", HeaderJSON(tip_, HashAt(tip_), MerkleAt(tip_))},
           {"state", "LONGEST_CHAIN"},
           {"chainWork", "1"},
           {"height", tip_}};
    return {200, j.dump()};
  }
  if (r.method == "GET" && path == "/api/v1/chain/header/byHeight") {
    int64_t h = std::stoll("0" + Query(r.target, "height"));
    auto f = fail_height_.find(h);
    if (f != fail_height_.end() && f->second > 0) {
      f->second--;
      return {500, "<html>internal error</html>"};
    }
    json arr = json::array();
    if (h <= tip_) {
      json main = HeaderJSON(h, HashAt(h), MerkleAt(h));
      states_[HashAt(h)] = {h, "LONGEST_CHAIN"};
      if (h == fork_height_) {
        json stale = HeaderJSON(h, StaleHashAt(h), StaleMerkleAt(h));
        states_[StaleHashAt(h)] = {h, "STALE"};
        if (fork_longest_first_) {
          arr.push_back(main);
          arr.push_back(stale);
        } else {
          arr.push_back(stale);
          arr.push_back(main);
        }
      } else {
        arr.push_back(main);
      }
    }
    std::string body = arr.dump();
    body.append(padding_, ' ');
    return {200, std::move(body)};
  }
  const std::string state_prefix = "/api/v1/chain/header/state/";
  if (r.method == "GET" && StartsWith(path, state_prefix)) {
    auto it = states_.find(path.substr(state_prefix.size()));
    if (it == states_.end()) return {404, R"({"code":"ErrHeaderNotFound","message":"header not found"})"};
    json j{{"header", json::object()}, {"state", it->second.second}, {"chainWork", "1"}, {"height", it->second.first}};
    return {200, j.dump()};
  }
  if (r.method == "POST" && path == "/api/v1/chain/merkleroot/verify") {
    if (!verify_body_.empty()) return {200, verify_body_};
    json in = json::parse(r.body, nullptr, false);
    if (!in.is_array() || in.empty()) return {400, R"({"code":"ErrInvalidBody"})"};
    std::string root = in[0].value("merkleRoot", "");
    int64_t height = in[0].value("blockHeight", int64_t{-1});
    std::string state = height > tip_ ? "UNABLE_TO_VERIFY" : (root == MerkleAt(height) ? "CONFIRMED" : "INVALID");
    return {200, json{{"confirmationState", state}, {"confirmations", json::array()}}.dump()};
  }
  return {404, "404 page not found"};
}

}  // namespace tallyrig::testing
