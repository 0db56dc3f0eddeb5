// Loopback stand-ins for an outside service, for the process tests.
//   fake_service silent <port> <request log>
//     accepts connections, appends each request's first line to the log and
//     never answers (a header service that hangs);
//   fake_service hold <port>
//     listens but never accepts (a port some other program has taken).
// Both end by themselves after two minutes, so a test that forgets them
// leaves nothing behind for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::minutes(2);
constexpr size_t kMaxConns = 64;

int Listen(int port, bool any) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    return -1;
  }
  return fd;
}

struct Conn {
  int fd;
  std::string head;
  bool logged = false;
};

int Silent(int lfd, const char* log_path) {
  std::deque<Conn> conns;
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = fds.size() - 1; i >= 1; i--) {
      if (!fds[i].revents) continue;
      Conn& c = conns[i - 1];
      char buf[4096];
      ssize_t n = ::read(c.fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<long>(i - 1));
        continue;
      }
      // Only the first line is kept; the rest is read and dropped.
      if (!c.logged) {
        c.head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 512)));
        size_t eol = c.head.find("\r\n");
        if (eol != std::string::npos || c.head.size() >= 512) {
          if (FILE* f = std::fopen(log_path, "a")) {
            std::fprintf(f, "%s\n", c.head.substr(0, eol).c_str());
            std::fclose(f);
          }
          c.logged = true;
          c.head.clear();
        }
      }
    }
    if (fds[0].revents) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) {
        if (conns.size() >= kMaxConns) {
          ::close(conns.front().fd);
          conns.pop_front();
        }
        conns.push_back(Conn{fd, {}, false});
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s silent <port> <log> | hold <port>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int lfd = Listen(std::atoi(argv[2]), mode == "hold");
  if (lfd < 0) return 1;
  if (mode == "silent" && argc > 3) return Silent(lfd, argv[3]);
  if (mode == "hold") {
    ::sleep(static_cast<unsigned>(std::chrono::seconds(kLifetime).count()));
    return 0;
  }
  return 2;
}
