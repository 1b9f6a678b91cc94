// A JSON-RPC peer fed the input as incoming lines in chunks, with a request of its own waiting
// for a reply and handlers that answer; it must stay whole and shut down cleanly.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using kestro::Awaitable;
using kestro::JSONRPCPeer;
using kestro::JSONValue;

// The method name "fail" drives the peer's error path; any other name gets its own parameters back
// as the result.
Awaitable<JSONValue> answer(std::string method, JSONValue params) {
  if (method == "fail") {
    throw std::runtime_error("refused");
  }
  co_return params;
}

Awaitable<void> note(std::string, JSONValue) { co_return; }

// Whatever std::exception the request ends in is an accepted outcome here, since the fuzzed lines
// decide whether a reply ever comes.
Awaitable<void> waitForReply(std::shared_ptr<JSONRPCPeer> peer) {
  try {
    co_await peer->request("probe", JSONValue());
  } catch (const std::exception &) {
  }
}

// The input is taken by value because the coroutine runs after the caller's temporary is gone.
// Shutdown comes only after the last chunk has been received. With selector 33 the chunk is 33 %
// 32 + 1 = 2, so five bytes arrive as 2, 2 and 1.
Awaitable<void> feed(std::shared_ptr<JSONRPCPeer> peer, std::string input, std::size_t chunk) {
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    co_await peer->receive(input.substr(at, chunk));
  }
  co_await peer->shutdown("end of input");
}

} // namespace

KESTRO_FUZZ_TARGET(jsonrpc) {
  const kestro::fuzz::Input input(data, size);
  boost::asio::io_context io;
  std::size_t sent = 0;
  auto peer = JSONRPCPeer::create(
      io.get_executor(),
      [&](std::string line) {
        if (line.find('\n') != std::string::npos) {
          kestro::fuzz::fail();
        }
        ++sent;
      },
      kestro::Clock::system());
  peer->setHandlers(answer, note);
  // Spawned ahead of the feeder so that the probe is under way before the first bytes arrive.
  boost::asio::co_spawn(io, waitForReply(peer), boost::asio::detached);
  boost::asio::co_spawn(io, feed(peer, std::string(input.rest), input.selector % 32 + 1),
                        boost::asio::detached);
  io.run();
  // The probe alone must have sent a line, so this holds for empty input too.
  if (!peer->isClosed() || sent == 0) {
    kestro::fuzz::fail();
  }
  return 0;
}
