// A small event frame from the host's WebSocket through kestro-relay-sim to a paired phone's
// WebSocket, beside the same bytes sent to an echo and back over a plain loopback TCP connection
// (the ceiling). Each iteration crosses loopback twice on both sides: host to relay to phone,
// and client to echo to client. The relay follows every event with a "changed" notice to the
// phones, which the phone reads too. Everything of this process runs on one thread; the relay
// is a child process. Both report wall time.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "BenchFixtures.hpp"
#include "async/Async.hpp"
#include "common/HttpClient.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "connector_kit/net/PortableWebSocketTransport.hpp"
#include "platform/ProcessSpawn.hpp"
#include "protocol/KeyEnvelope.hpp"
#include "protocol/PairSealer.hpp"
#include "protocol/ProtocolVersion.hpp"
#include "protocol/RelayBodies.hpp"
#include "protocol/RelayFrame.hpp"
#include "protocol/X25519Key.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using asio::ip::tcp;

// kestro-relay-sim of the same build on a free port, for the life of the program.
class RelaySim {
public:
  RelaySim() {
    SpawnOptions spawn;
    spawn.arguments = {KESTRO_RELAY_SIM, "--port", "0"};
    spawn.standardInput = SpawnOptions::Stream::null;
    spawn.standardError = SpawnOptions::Stream::null;
    process_ = System::spawnProcess(spawn);
    std::string line;
    char c = 0;
    while (::read(process_.standardOutput.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    if (line.empty()) {
      System::collectExitStatus(process_.processID, true);
      throw std::runtime_error("kestro-relay-sim printed no port");
    }
    url_ = "http://127.0.0.1:" + line;
  }
  ~RelaySim() {
    System::signalProcessGroup(process_.processID, SIGTERM);
    System::collectExitStatus(process_.processID, true);
  }
  RelaySim(const RelaySim &) = delete;
  RelaySim &operator=(const RelaySim &) = delete;

  const std::string &url() const { return url_; }

private:
  SpawnedProcess process_;
  std::string url_;
};

const RelaySim &relaySim() {
  static const RelaySim relay;
  return relay;
}

// Runs the coroutine made by `body` on a context of this thread to its end; its failure skips
// the benchmark.
template <typename F> void runHere(benchmark::State &state, asio::io_context &io, F body) {
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception &error) {
      state.SkipWithError(error.what());
    }
  }
}

// The frame text of a 312-byte task update, as the host sends it.
std::string smallFrame() {
  const PairSealer sealer(PairKey::random(), Sealer::randomNonce);
  return ProtocolJSON::encode(AgentFrame{
      AgentFrame::FrameType::event,
      SealedEvent::seal(Event::makeTaskUpdated(bench::taskOfSize(312)), "agent-7f3e2a", sealer)});
}

struct PairedSockets {
  std::shared_ptr<PortableWebSocketConnection> host;
  std::shared_ptr<PortableWebSocketConnection> phone;
};

// A computer registered on the relay and claimed by a phone, each with its WebSocket open through
// the kit's WebSocket transport (the Beast core the daemon's relay link also runs on); the phone
// has read the notice of the computer coming online, so it is listening.
Awaitable<PairedSockets> pairedSockets(std::string relayURL) {
  sim::HttpCall call;
  call.method = "POST";
  call.url = sim::appendingPath(relayURL, {"agent", "register"});
  call.headers = ProtocolVersion::requestHeaders();
  auto answer = co_await sim::httpExchange(std::move(call));
  if (answer.status != 201) {
    throw std::runtime_error("the relay refused the registration: " + answer.body);
  }
  const auto registration = ProtocolJSON::decode<AgentRegisterResponse>(answer.body);

  const X25519PrivateKey offerKey = X25519PrivateKey::generate();
  PairClaimRequest request;
  request.code = registration.code;
  request.keyEnvelope =
      KeyEnvelope::seal(PairKey::random(), offerKey.publicKey(), registration.agentId);
  sim::PhoneRelayAPI phoneAPI(relayURL);
  auto claimed = co_await phoneAPI.claim(request);

  WebSocketHeaders hostHeaders = ProtocolVersion::requestHeaders();
  hostHeaders["Authorization"] = "Bearer " + registration.agentToken;
  hostHeaders["X-Agent-Id"] = registration.agentId;
  hostHeaders["X-Pair-Hint"] = claimed.pairId;
  PairedSockets sockets;
  PortableWebSocketTransport transport;
  WebSocketHeaders phoneHeaders =
      sim::PhoneRelayAPI::headers(sim::ClientCredentials{claimed.pairId, claimed.clientToken});
  sockets.phone = co_await transport.open(phoneAPI.eventsURL(), std::move(phoneHeaders));
  std::string hostURL = sim::appendingPath(sim::webSocketURL(relayURL), {"agent", "ws"});
  sockets.host = co_await transport.open(std::move(hostURL), std::move(hostHeaders));
  auto online = co_await sockets.phone->receiveText();
  benchmark::DoNotOptimize(online);
  co_return sockets;
}

void WebSocketRoundTrip(benchmark::State &state) {
  const std::string url = relaySim().url();
  const std::string frame = smallFrame();
  // The sockets outlive the loop that ends their connections; the context outlives them.
  asio::io_context io;
  PairedSockets sockets;
  runHere(state, io, [&]() -> Awaitable<void> {
    sockets = co_await pairedSockets(url);
    for (auto _ : state) {
      co_await sockets.host->send(frame);
      auto event = co_await sockets.phone->receiveText();
      auto notice = co_await sockets.phone->receiveText();
      benchmark::DoNotOptimize(event);
      benchmark::DoNotOptimize(notice);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    sockets.host->close();
    sockets.phone->close();
  });
}

Awaitable<void> echo(tcp::socket socket) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(buffer.data(), got), asio::use_awaitable);
  }
}

void TcpRoundTrip(benchmark::State &state) {
  const std::string frame = smallFrame();
  asio::io_context io;
  runHere(state, io, [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket served = co_await acceptor.async_accept(asio::use_awaitable);
    client.set_option(tcp::no_delay(true));
    served.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, echo(std::move(served)), asio::detached);
    std::string reply(frame.size(), '\0');
    for (auto _ : state) {
      co_await asio::async_write(client, asio::buffer(frame), asio::use_awaitable);
      co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
      benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    client.close();
  });
}

} // namespace

BENCHMARK(WebSocketRoundTrip)->UseRealTime();
BENCHMARK(TcpRoundTrip)->UseRealTime();
