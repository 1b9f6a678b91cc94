#pragma once

// The socket operations under the loopback HTTP server: a listener bound exclusively to
// 127.0.0.1, address texts and their parsing. Only the server's own sources include this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"

namespace kestro::LoopbackSocket {

inline constexpr std::size_t receiveSize = 65536;
inline constexpr Duration sendTimeLimit = std::chrono::seconds(30);
// How long a client may take to send its whole request.
inline constexpr Duration requestTimeLimit = std::chrono::seconds(30);
// How long an orderly close reads and discards what the client still sends.
inline constexpr Duration drainTime = std::chrono::seconds(1);
inline constexpr Duration acceptPause = std::chrono::seconds(1);

struct Listening {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// An IPv4 stream socket bound to 127.0.0.1 and `port` (0: the system chooses) and listening.
// No address-reuse option is set, so no other socket can bind the port while this one holds
// it. Throws System::Failure with the call "socket", "bind", "listen" or "getsockname".
Listening makeListener(const Executor &executor, std::uint16_t port, int backlog);

// The numeric text of an address, without port or zone; empty for other families.
std::string describe(const boost::asio::ip::address &address);

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text);

} // namespace kestro::LoopbackSocket
