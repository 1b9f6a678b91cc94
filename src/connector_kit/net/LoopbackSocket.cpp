#include "connector_kit/net/LoopbackSocket.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/SystemSupport.hpp"

namespace kestro::LoopbackSocket {

namespace asio = boost::asio;
using asio::ip::tcp;

Listening makeListener(const Executor &executor, std::uint16_t port, int backlog) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  auto fail = [&](const char *call) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw System::Failure(call, ec.value());
  };
  if (acceptor.open(tcp::v4(), ec)) {
    fail("socket");
  }
  if (acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec)) {
    fail("bind");
  }
  if (acceptor.listen(backlog, ec)) {
    fail("listen");
  }
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) {
    fail("getsockname");
  }
  return {std::move(acceptor), bound.port()};
}

std::string describe(const asio::ip::address &address) {
  if (address.is_v4()) {
    return address.to_v4().to_string();
  }
  if (address.is_v6()) {
    return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  }
  return {};
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  return address.to_bytes();
}

std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec || address.scope_id() != 0) {
    return std::nullopt;
  }
  return address.to_bytes();
}

} // namespace kestro::LoopbackSocket
