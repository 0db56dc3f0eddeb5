// multistream-select as listener and as dialer against arbitrary peer bytes,
// plus the message decoder on its own.
#include "p2p/host/multistream.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // The first byte sets the read size, from 1 to 17 bytes: 20 gives 20 % 17 + 1 = 4. Small reads
  // split messages across calls.
  size_t chunk = data[0] % 17 + 1;
  std::span<const uint8_t> rest = in;
  for (;;) {
    auto m = DecodeMultistreamMessage(rest);
    // Stops on a decoding error or when no whole message is left. Otherwise the second member is
    // the length to step over before decoding the next one.
    if (!m.ok() || !*m) break;
    rest = rest.subspan((*m)->second);
  }
  asio::io_context io;
  auto listen = [&]() -> Task<void> {
    BufferedConn c(std::make_shared<MemConn>(in, chunk));
    std::function<bool(const std::string&)> supported = [](const std::string& p) { return p == "/yamux/1.0.0"; };
    (void)co_await MultistreamNegotiate(c, supported);
  };
  auto dial = [&]() -> Task<void> {
    BufferedConn c(std::make_shared<MemConn>(in, chunk));
    std::vector<std::string> protos{"/tls/1.0.0", "/noise"};
    (void)co_await MultistreamSelect(c, protos);
  };
  // The coroutines use this function's locals by reference, so io.run() must finish before it
  // returns.
  asio::co_spawn(io, listen, asio::detached);
  asio::co_spawn(io, dial, asio::detached);
  io.run();
  return 0;
}
