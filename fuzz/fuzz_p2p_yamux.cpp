// A yamux session reading arbitrary frames from a peer: stream opening and
// resets, data against windows, window updates, pings and go-away. Streams
// the peer opens are read to their end. The session must end cleanly (the
// io_context runs dry) whatever arrives.
#include "p2p/muxer/yamux.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] & 0x7f) * 7 + 1;
  bool client = data[0] & 0x80;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto conn = std::make_shared<BufferedConn>(std::make_shared<MemConn>(std::span(data + 1, size - 1), chunk));
  YamuxOptions opts;
  opts.keepalive_interval = std::chrono::seconds(0);
  opts.max_streams = 8;
  auto session = std::make_shared<YamuxSession>(conn, client, strand, opts);
  session->SetInboundHandler([](std::shared_ptr<YamuxStream> s) {
    auto drain = [s]() -> Task<void> {
      std::array<uint8_t, 4096> buf;
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n.ok() || *n == 0) break;
        (void)co_await s->Write(std::span<const uint8_t>(buf.data(), std::min<size_t>(*n, 64)));
      }
      (void)co_await s->CloseWrite();
    };
    asio::co_spawn(s->strand(), std::move(drain), asio::detached);
  });
  session->Start();
  io.run();
  return 0;
}
