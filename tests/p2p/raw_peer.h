// A bare libp2p dialer for tests and attack tools: TCP from a chosen source
// address, multistream-select, Noise with a fresh identity, yamux agreed —
// and then nothing more. The host sees a complete inbound connection from a
// new peer, which is all a connection-churn attacker needs to provide.
#pragma once

#include <memory>

#include "p2p/host/multistream.h"
#include "p2p/muxer/yamux.h"
#include "p2p/security/noise.h"
#include "p2p/transport/tcp.h"

namespace tallyrig::p2p::testing {

struct RawConn {
  std::shared_ptr<TcpConn> tcp;
  // The Noise channel, past the muxer agreement: write yamux frames here.
  std::shared_ptr<BufferedConn> secured;
};

// Runs on the executor it is spawned on (one strand per connection, or a
// single-threaded io_context). The connection stays open until the RawConn
// is dropped or its tcp closed. from_ip empty: the system's choice.
inline Task<Result<RawConn>> RawUpgrade(asio::ip::tcp::endpoint to, std::string from_ip) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(asio::ip::tcp::v4(), ec);
  if (!ec && !from_ip.empty()) sock.bind({asio::ip::make_address(from_ip, ec), 0}, ec);
  if (ec) co_return Error("bind " + from_ip + ": " + ec.message());
  co_await sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("connect: " + ec.message());
  auto tcp = std::make_shared<TcpConn>(std::move(sock));
  auto key = PrivateKey::GenerateEd25519();
  if (!key.ok()) co_return key.error();
  auto b1 = std::make_shared<BufferedConn>(tcp);
  const std::vector<std::string> sec{kNoiseProtocol}, mux{kYamuxProtocol};
  TR_CO_TRY(co_await MultistreamSelect(*b1, sec));
  auto noise = co_await NoiseHandshake(b1, *key, true, std::nullopt);
  if (!noise.ok()) co_return noise.error();
  auto b2 = std::make_shared<BufferedConn>(*noise);
  TR_CO_TRY(co_await MultistreamSelect(*b2, mux));
  co_return RawConn{tcp, b2};
}

}  // namespace tallyrig::p2p::testing
