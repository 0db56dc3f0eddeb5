// Bulk throughput of one yamux stream between two of our hosts on loopback,
// once over Noise and once over TLS 1.3, each reported as MB/s and as a ratio
// to OpenSSL's speed for the channel's AEAD measured in the same run:
// ChaCha20-Poly1305 encrypt + decrypt on 64 KiB frames for Noise, and the
// cipher suite TLS negotiated on 16 KiB records for TLS (the cipher work each
// byte needs at the least). Runs in its own network namespace (needs root).
//   p2p_bench [MiB to send, default 512] [noise|tls: only that channel]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include "p2p/host/host.h"
#include "p2p/security/noise.h"
#include "p2p/security/tls.h"
#include "p2p/transport/tcp.h"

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

// The cipher suite two of our TLS ends agree on (hosts use the same defaults).
std::string NegotiatedTlsCipher() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket s1(io), s2(io);
  s1.connect(acc.local_endpoint());
  acc.accept(s2);
  auto ca = TlsContext::New(PrivateKey::GenerateEd25519().value()).value();
  auto cb = TlsContext::New(PrivateKey::GenerateEd25519().value()).value();
  auto a = std::make_shared<BufferedConn>(std::make_shared<TcpConn>(std::move(s1)));
  auto b = std::make_shared<BufferedConn>(std::make_shared<TcpConn>(std::move(s2)));
  std::string name;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto r = co_await TlsHandshake(a, *ca, true, std::nullopt);
        if (r.ok()) name = (*r)->Cipher();
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> Task<void> { (void)co_await TlsHandshake(b, *cb, false, std::nullopt); }, asio::detached);
  io.run();
  return name;
}

// Bytes per second of sealing and then opening 16 KiB TLS records with the
// suite's AEAD (a fresh nonce per record, 5 bytes of header as associated data).
double TlsCipherRate(const std::string& suite) {
  const EVP_CIPHER* c = suite == "TLS_AES_256_GCM_SHA384"   ? EVP_aes_256_gcm()
                        : suite == "TLS_AES_128_GCM_SHA256" ? EVP_aes_128_gcm()
                                                            : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, iv[12] = {2}, tag[16], ad[5] = {23, 3, 3, 64, 17};
  constexpr size_t kRecord = 16 * 1024 + 1;
  Bytes plain(kRecord, 7), wire(kRecord), back(kRecord);
  EVP_EncryptInit_ex(enc, c, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(dec, c, nullptr, nullptr, nullptr);
  size_t total = 0;
  uint64_t seq = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(2)) {
    for (int i = 0; i < 256; i++, seq++) {
      std::memcpy(iv + 4, &seq, 8);
      int len = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, key, iv);
      EVP_EncryptUpdate(enc, nullptr, &len, ad, sizeof ad);
      EVP_EncryptUpdate(enc, wire.data(), &len, plain.data(), static_cast<int>(plain.size()));
      EVP_EncryptFinal_ex(enc, wire.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, key, iv);
      EVP_DecryptUpdate(dec, nullptr, &len, ad, sizeof ad);
      EVP_DecryptUpdate(dec, back.data(), &len, wire.data(), static_cast<int>(wire.size()));
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(dec, back.data() + len, &len) != 1) std::abort();
      total += plain.size();
    }
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second through one yamux stream between two hosts that speak only
// the given security protocol; 0 on failure.
double Transfer(const char* security, size_t mib) {
  HostSettings sa, sb;
  sa.security = sb.security = {security};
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
    co_await s->Finish();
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
    std::fprintf(stderr, "transfer over %s failed: %s\n", security, st.error().message().c_str());
    return 0;
  }
  size_t got = received.get_future().get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return got == mib << 20 ? got / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  if (!PrivateLoopback()) {
    std::fprintf(stderr, "p2p_bench needs root to make a private network namespace\n");
    return 1;
  }
  std::string only = argc > 2 ? argv[2] : "";
  bool run_noise = only != "tls", run_tls = only != "noise";
  double noise_cipher = run_noise ? CipherRate() : 0;
  double noise = run_noise ? Transfer(kNoiseProtocol, mib) : 0;
  std::string suite = run_tls ? NegotiatedTlsCipher() : "";
  double tls_cipher = run_tls ? TlsCipherRate(suite) : 0;
  double tls = run_tls ? Transfer(kTlsProtocol, mib) : 0;
  std::printf("%-6s %-32s %10s %10s %7s\n", "", "cipher (encrypt+decrypt)", "cipher MB/s", "stream MB/s", "ratio");
  if (run_noise)
    std::printf("%-6s %-32s %10.0f %10.0f %7.2f\n", "noise", "chacha20-poly1305, 64 KiB frames", noise_cipher / 1e6,
                noise / 1e6, noise / noise_cipher);
  if (run_tls)
    std::printf("%-6s %-32s %10.0f %10.0f %7.2f\n", "tls", (suite + ", 16 KiB").c_str(), tls_cipher / 1e6, tls / 1e6,
                tls / tls_cipher);
  std::printf("one yamux stream, loopback, %zu MiB each; aim: ratio at least 0.7 for noise, 0.6 for tls\n", mib);
  return (!run_noise || noise > 0) && (!run_tls || tls > 0) ? 0 : 1;
}
