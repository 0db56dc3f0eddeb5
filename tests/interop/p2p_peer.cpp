// Our side of the libp2p interop test: a host with identify, ping and an
// echo protocol. Prints "PEER <id>" and one "ADDR <multiaddr>" per address.
// With --dial it connects to the given peer and reports, line by line, what
// it checked: "CONNECTED", "PING <ns>", "IDENTIFY <agent> <protocols...>",
// "ECHO ok <streams>"; any failure prints "FAIL <what>" and exits 1.
// It runs until standard input closes.
#include <iostream>
#include <thread>

#include "p2p/host/host.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

Task<void> Echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n.ok()) co_return;
    if (*n == 0) break;
    if (!(co_await s->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) co_return;
  }
  co_await s->Finish();
}

// Sends size bytes on a new echo stream and checks that they come back.
Task<Status> EchoOnce(Host& h, PeerID peer, size_t size, uint8_t seed) {
  std::vector<std::string> protos{kEcho};
  TR_CO_ASSIGN(auto s, co_await h.NewStream(peer, protos));
  Bytes out(size);
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 31 + seed);
  // Write and read at once: a peer may echo before it has read everything.
  auto strand = s->strand();
  bool write_done = false;
  Status write_status;
  asio::co_spawn(
      strand,
      [s, &out, &write_done, &write_status]() -> Task<void> {
        write_status = co_await s->Write(out);
        if (write_status.ok()) write_status = co_await s->CloseWrite();
        write_done = true;
      },
      asio::detached);
  Bytes in(size);
  auto st = co_await s->ReadExact(in);
  if (st.ok()) {
    std::array<uint8_t, 1> extra;
    auto n = co_await s->ReadSome(extra);
    if (!n.ok() || *n != 0) st = Error("echo: stream did not end after the echo");
  }
  if (!st.ok()) s->Reset();
  // The writer refers to this frame: wait for it in every case.
  while (!write_done) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!st.ok()) co_return Error::Wrap("echo read", st.error());
  if (!write_status.ok()) co_return Error::Wrap("echo write", write_status.error());
  if (in != out) {
    size_t i = 0;
    while (in[i] == out[i]) i++;
    co_return Error(fmt::format("echo: data differs at byte {} of {} (got {:02x}, sent {:02x})", i, size, in[i],
                                out[i]));
  }
  co_return Ok();
}

Task<Status> DialChecks(Host& h, Multiaddr target, int streams, size_t size) {
  auto peer = target.GetPeerID();
  if (!peer) co_return Error("target has no /p2p part");
  std::vector<Multiaddr> addrs{target.WithoutPeerID()};
  TR_CO_TRY(co_await h.Connect(*peer, addrs));
  std::cout << "CONNECTED " << peer->ToString() << std::endl;
  TR_CO_ASSIGN(auto rtt, co_await h.Ping(*peer));
  std::cout << "PING " << rtt.count() << std::endl;
  // Identify runs by itself on every new connection; wait for its answer.
  for (int i = 0; i < 500; i++) {
    auto info = h.PeerStoreGet(*peer);
    if (info && !info->protocols.empty()) {
      std::cout << "IDENTIFY " << info->agent_version;
      for (const auto& p : info->protocols) std::cout << " " << p;
      std::cout << std::endl;
      std::cout << "IDADDRS";
      for (const auto& a : info->addrs) std::cout << " " << a.ToString();
      std::cout << std::endl;
      break;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    if (i == 499) co_return Error("identify did not complete");
  }
  // Many streams at once, each carrying `size` bytes both ways.
  auto ex = co_await asio::this_coro::executor;
  int done = 0;
  std::optional<Error> first_error;
  for (int i = 0; i < streams; i++) {
    asio::co_spawn(
        ex,
        [&h, p = *peer, size, i, &done, &first_error]() -> Task<void> {
          auto st = co_await EchoOnce(h, p, size, static_cast<uint8_t>(i));
          if (!st.ok() && !first_error) first_error = st.error();
          done++;
        },
        asio::detached);
  }
  while (done < streams) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (first_error) co_return *first_error;
  std::cout << "ECHO ok " << streams << std::endl;
  co_return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/tcp/0", dial;
  int streams = 100;
  size_t size = 1 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listen = v;
    else if (k == "--dial") dial = v;
    else if (k == "--streams") streams = std::stoi(v);
    else if (k == "--size") size = std::stoul(v);
  }
  HostSettings hs;
  hs.listen.push_back(Multiaddr::Parse(listen).value());
  hs.agent_version = "tallyrigd-interop";
  auto host = Host::New(std::move(hs));
  if (!host.ok()) {
    std::cout << "FAIL " << host.error().message() << std::endl;
    return 1;
  }
  Host& h = **host;
  h.SetStreamHandler(kEcho, Echo);
  std::cout << "PEER " << h.ID().ToString() << std::endl;
  for (const auto& a : h.Addrs()) std::cout << "ADDR " << a.ToString() << std::endl;
  if (!dial.empty()) {
    auto target = Multiaddr::Parse(dial);
    if (!target.ok()) {
      std::cout << "FAIL " << target.error().message() << std::endl;
      return 1;
    }
    auto f = asio::co_spawn(h.io(), DialChecks(h, *target, streams, size), asio::use_future);
    Status st = f.get();
    if (!st.ok()) {
      std::cout << "FAIL " << st.error().message() << std::endl;
      return 1;
    }
    std::cout << "DONE" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "peers") std::cout << "PEERS " << h.PeerCount() << std::endl;
  }
  h.Stop();
  return 0;
}
