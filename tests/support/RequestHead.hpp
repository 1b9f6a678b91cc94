#pragma once

// The hand-written servers of the network tests read a request's head byte by byte from a
// blocking socket (their requests have no body), so that nothing after the head is taken.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace kestro::testing {

// The head up to and with its blank line; `ec` tells when the peer went away first.
inline std::string readRequestHead(boost::asio::ip::tcp::socket &socket,
                                   boost::system::error_code &ec) {
  std::string head;
  char byte = 0;
  while (!ec && !head.ends_with("\r\n\r\n")) {
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
    head.push_back(byte);
  }
  return head;
}

} // namespace kestro::testing
