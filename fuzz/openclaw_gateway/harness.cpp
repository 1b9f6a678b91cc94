// The OpenClaw gateway session over a scripted WebSocket: each line of the input is one text
// frame from the gateway, each arriving once the session has done what the one before set off,
// then the gateway closes. The session waits for the challenge, connects, asks for "status" when
// connected and reads its events to their end.
//
// Connecting gives a hello the session accepts or fails with a gateway error; the request
// gives its answer or a gateway error; the event stream ends with exactly one element saying
// why, and nothing after it; and the token the session signs in with is in no error text and
// in no frame it sends but the connect request.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connectors/openclaw/OpenClawGateway.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "support/fakes/FakeWebSocketTransport.hpp"

namespace {

using namespace kestro;
using namespace kestro::openclaw;

constexpr std::string_view token = "tok-7f3a9c-secret";

void noToken(const std::string &text) {
  if (text.find(token) != std::string::npos) {
    fuzz::fail();
  }
}

Awaitable<void> session(std::shared_ptr<OpenClawGateway> gateway, bool inputHoldsToken) {
  bool connected = false;
  try {
    const Json hello = co_await gateway->connect();
    OpenClawGateway::validateHello(hello);
    connected = true;
  } catch (const OpenClawGatewayError &error) {
    if (!inputHoldsToken) {
      noToken(error.message());
      noToken(error.what());
    }
  }
  if (connected) {
    try {
      (void)co_await gateway->request("status", std::nullopt);
    } catch (const OpenClawGatewayError &error) {
      if (!inputHoldsToken) {
        noToken(error.message());
      }
    }
  }
  int ends = 0;
  for (;;) {
    auto event = co_await gateway->nextEvent();
    if (!event) {
      break;
    }
    if (ends > 0) {
      fuzz::fail();
    }
    if (event->disconnected) {
      ++ends;
    }
  }
  if (ends != 1 && connected) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(openclaw_gateway) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  boost::asio::io_context io;
  auto clock = std::make_shared<fuzz::StillClock>(1714555800000);
  auto transport = std::make_shared<testing::FakeWebSocketTransport>();
  auto connection = transport->acceptNext();
  OpenClawGateway::Configuration configuration;
  configuration.url = "ws://127.0.0.1:18789";
  configuration.token = std::string(token);
  configuration.clientVersion = "1.0.0";
  configuration.pingInterval = Duration::zero();
  auto gateway = OpenClawGateway::make(io.get_executor(), transport, configuration, clock);
  bool ended = false;
  boost::asio::co_spawn(io, session(gateway, bytes.find(token) != std::string_view::npos),
                        [&](std::exception_ptr failure) {
                          if (failure) {
                            fuzz::fail();
                          }
                          ended = true;
                        });
  // One frame at a time, each once everything the last one set off has run: what the session
  // sends in answer to a frame (the connect request) is out before the next frame arrives.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    settle();
    const auto end = std::min(bytes.find('\n', at), bytes.size());
    connection->deliver(std::string(bytes.substr(at, end - at)));
    at = end + 1;
  }
  settle();
  connection->closeFromPeer(1000, "bye");
  settle();
  if (!ended) {
    fuzz::fail();
  }
  gateway.reset();
  io.poll();
  for (std::size_t index = 1; index < connection->sent().size(); ++index) {
    noToken(connection->sent()[index]);
  }
  return 0;
}
