// TCP transport: a Conn over a socket. Close() may be called from any thread;
// it is carried out on the connection's strand.
#pragma once

#include "p2p/conn.h"
#include "p2p/multiaddr.h"

namespace tallyrig::p2p {

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket sock);
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(std::span<const uint8_t> data) override;
  void Close() override;
  // Closes the connection unless its first bytes arrive within d (on the
  // connection's strand).
  void ExpectBytesWithin(std::chrono::steady_clock::duration d);

  const Multiaddr& LocalAddr() const { return local_; }
  const Multiaddr& RemoteAddr() const { return remote_; }
  asio::any_io_executor executor() { return sock_.get_executor(); }

  static Multiaddr ToMultiaddr(const asio::ip::tcp::endpoint& ep);

 private:
  asio::ip::tcp::socket sock_;
  Multiaddr local_, remote_;
  bool closed_ = false;
  std::optional<asio::steady_timer> first_bytes_;
};

}  // namespace tallyrig::p2p
