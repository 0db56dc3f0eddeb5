#include "p2p/protocol/ping.h"

#include <array>

#include "p2p/crypto.h"
#include "p2p/host/host.h"

namespace tallyrig::p2p {
namespace {
constexpr size_t kPingSize = 32;
}  // namespace

PingService::PingService(Host& host) : host_(host) {
  host_.SetStreamHandler(kPingProtocol, [this](std::shared_ptr<Stream> s) { return HandleStream(s); });
}

Task<void> PingService::HandleStream(std::shared_ptr<Stream> s) {
  std::array<uint8_t, kPingSize> buf;
  for (;;) {
    auto st = co_await s->ReadExact(buf);
    if (!st.ok()) break;
    st = co_await s->Write(buf);
    if (!st.ok()) break;
  }
  co_await s->Finish();
}

Task<Result<std::chrono::nanoseconds>> PingService::Ping(PeerID peer) {
  std::vector<std::string> protos;
  protos.emplace_back(kPingProtocol);
  TR_CO_ASSIGN(auto s, co_await host_.NewStream(peer, std::move(protos)));
  std::array<uint8_t, kPingSize> out, in;
  if (!SecureRandom(out)) co_return Error("secure random source failed");
  auto t0 = std::chrono::steady_clock::now();
  TR_CO_TRY(co_await s->Write(out));
  auto st = co_await s->ReadExact(in);
  auto rtt = std::chrono::steady_clock::now() - t0;
  if (!st.ok()) {
    s->Reset();
    co_return st.error();
  }
  co_await s->Finish();
  if (in != out) co_return Error("ping: wrong answer", ErrorKind::kInvalid);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace tallyrig::p2p
