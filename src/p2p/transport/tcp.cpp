#include "p2p/transport/tcp.h"

namespace tallyrig::p2p {

Multiaddr TcpConn::ToMultiaddr(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return Multiaddr::FromTcp(addr.to_string(), addr.is_v6(), ep.port());
}

TcpConn::TcpConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = ToMultiaddr(l);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = ToMultiaddr(r);
}

Task<Result<size_t>> TcpConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return Error("connection closed", ErrorKind::kClosed);
  boost::system::error_code ec;
  size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Error(ec.message(), closed_ ? ErrorKind::kClosed : ErrorKind::kIO);
  if (first_bytes_ && n > 0) {
    first_bytes_->cancel();
    first_bytes_.reset();
  }
  co_return n;
}

void TcpConn::ExpectBytesWithin(std::chrono::steady_clock::duration d) {
  first_bytes_.emplace(sock_.get_executor(), d);
  first_bytes_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
}

Task<Status> TcpConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return Error("connection closed", ErrorKind::kClosed);
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message(), closed_ ? ErrorKind::kClosed : ErrorKind::kIO);
  co_return Ok();
}

void TcpConn::Close() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ec;
    self->sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    self->sock_.close(ec);
  });
}

}  // namespace tallyrig::p2p
