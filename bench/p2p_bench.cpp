// Bulk throughput of one yamux stream over Noise between two of our hosts on
// loopback, reported as MB/s and as a ratio to OpenSSL's ChaCha20-Poly1305
// encrypt + decrypt speed on 64 KiB frames measured in the same run (the
// Noise work each byte needs at the least). Runs in its own network
// namespace (needs root).
//   p2p_bench [MiB to send, default 512]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include "p2p/host.h"
#include "p2p/noise.h"

using namespace tallyrig;
using namespace tallyrig::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSink = "/bench/sink/1.0.0";

bool PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Bytes per second of encrypting and then decrypting 64 KiB frames.
double CipherRate() {
  NoiseCipher enc, dec;
  Bytes key(32, 1);
  enc.SetKey(key);
  dec.SetKey(key);
  Bytes plain(kNoiseMaxPlaintext, 7), wire(kNoiseMaxPlaintext + kNoiseTagSize), back(kNoiseMaxPlaintext);
  size_t total = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(2)) {
    for (int i = 0; i < 64; i++) {
      (void)enc.Encrypt({}, plain, wire.data());
      (void)dec.Decrypt({}, wire, back.data());
      total += plain.size();
    }
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  if (!PrivateLoopback()) {
    std::fprintf(stderr, "p2p_bench needs root to make a private network namespace\n");
    return 1;
  }
  double cipher = CipherRate();

  HostSettings sa, sb;
  sb.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  auto a = Host::New(std::move(sa)).value();
  auto b = Host::New(std::move(sb)).value();
  std::promise<size_t> received;
  b->SetStreamHandler(kSink, [&received](std::shared_ptr<Stream> s) -> Task<void> {
    std::vector<uint8_t> buf(256 * 1024);
    size_t total = 0;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    co_await s->CloseWrite();
    received.set_value(total);
  });
  auto done = std::promise<Status>();
  auto sender = [&]() -> Task<void> {
    std::vector<Multiaddr> addrs = b->ListenAddrs();
    auto st = co_await a->Connect(b->ID(), addrs);
    if (!st.ok()) {
      done.set_value(st);
      co_return;
    }
    std::vector<std::string> protos{kSink};
    auto s = co_await a->NewStream(b->ID(), protos);
    if (!s.ok()) {
      done.set_value(s.error());
      co_return;
    }
    Bytes chunk(1 << 20, 0x5a);
    for (size_t i = 0; i < mib; i++) {
      auto w = co_await (*s)->Write(chunk);
      if (!w.ok()) {
        done.set_value(w);
        co_return;
      }
    }
    done.set_value(co_await (*s)->CloseWrite());
  };
  auto start = Clock::now();
  asio::co_spawn(a->io(), std::move(sender), asio::detached);
  Status st = done.get_future().get();
  if (!st.ok()) {
    std::fprintf(stderr, "transfer failed: %s\n", st.error().message().c_str());
    return 1;
  }
  size_t got = received.get_future().get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = got / secs;
  std::printf("chacha20-poly1305 encrypt+decrypt, 64 KiB frames: %.0f MB/s\n", cipher / 1e6);
  std::printf("one yamux stream over Noise, loopback, %zu MiB: %.0f MB/s\n", got >> 20, rate / 1e6);
  std::printf("ratio to the cipher: %.2f (aim: at least 0.5)\n", rate / cipher);
  return got == mib << 20 ? 0 : 1;
}
