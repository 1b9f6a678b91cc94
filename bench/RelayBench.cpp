/*
 * Provides the relay and the connected peers that the round-trip benchmarks measure against. The
 * relay's address comes from the environment or from a child process started on first use, and
 * pairing runs against it over HTTP before any WebSocket opens. The phone's socket is opened ahead
 * of the computer's, and the greeting messages are consumed, so the pair is handed over with both
 * ends listening. Posts travel on a separate kept connection that holds its stream and read buffer
 * between calls. Failures leave the coroutines as exceptions.
 */
#include "RelayBench.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "BenchFixtures.hpp"
#include "async/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "platform/ProcessSpawn.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "protocol/sealing/X25519Key.hpp"

namespace kestro::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Owns the relay child process: the constructor returns only once the child has printed its port,
// and the destructor ends it.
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
    // Blocks until the newline, end of file or a read error. A child that exits without printing
    // therefore leaves the line empty instead of hanging the benchmark.
    while (::read(process_.standardOutput.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    if (line.empty()) {
      // The destructor does not run when the constructor throws, so the child has to be collected
      // here.
      System::collectExitStatus(process_.processId, true);
      throw std::runtime_error("kestro-relay-sim printed no port");
    }
    url_ = "http://127.0.0.1:" + line;
  }
  ~RelaySim() {
    System::signalProcessGroup(process_.processId, SIGTERM);
    System::collectExitStatus(process_.processId, true);
  }
  // A copy would signal and collect the same child a second time.
  RelaySim(const RelaySim &) = delete;
  RelaySim &operator=(const RelaySim &) = delete;

  const std::string &url() const { return url_; }

private:
  SpawnedProcess process_;
  std::string url_;
};

} // namespace

const std::string &relayURL() {
  // An empty variable counts as unset. The value is copied into a static, so the returned
  // reference stays valid and later changes to the environment have no effect.
  if (const char *given = std::getenv("KESTRO_BENCH_RELAY"); given && *given) {
    static const std::string url = given;
    return url;
  }
  static const RelaySim relay;
  return relay.url();
}

// ---- kept HTTP connection -------------------------------------------------------------------

struct KeptHttpConnection::Impl {
  explicit Impl(const asio::any_io_executor &executor) : stream(executor) {}
  beast::tcp_stream stream;
  // Kept with the connection because a read may take in bytes beyond the current response; the
  // next read must start with them.
  beast::flat_buffer buffer;
  std::string host;
};

KeptHttpConnection::KeptHttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
KeptHttpConnection::~KeptHttpConnection() = default;

Awaitable<std::unique_ptr<KeptHttpConnection>> KeptHttpConnection::open(std::string relayURL) {
  const std::string prefix = "http://";
  if (!relayURL.starts_with(prefix)) {
    throw std::runtime_error("not a plain http relay: " + relayURL);
  }
  const std::string authority = relayURL.substr(prefix.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("the relay URL names no port: " + relayURL);
  }
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  impl->host = authority;
  // make_address takes a numeric IP address and throws on a host name; nothing here resolves
  // names.
  const tcp::endpoint endpoint(asio::ip::make_address(authority.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(authority.substr(colon + 1))));
  co_await impl->stream.async_connect(endpoint, asio::use_awaitable);
  // Set after connecting, since the socket is not open before that and the option would fail.
  impl->stream.socket().set_option(tcp::no_delay(true));
  // The constructor is private, so make_unique could not call it.
  co_return std::unique_ptr<KeptHttpConnection>(new KeptHttpConnection(std::move(impl)));
}

Awaitable<KeptHttpConnection::Answer>
KeptHttpConnection::post(std::string target, std::map<std::string, std::string> headers,
                         std::string body) {
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, impl_->host);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(true);
  // set replaces a field of the same name, so a caller's header wins over the host and content
  // type above.
  for (const auto &[name, value] : headers) {
    request.set(name, value);
  }
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  co_await http::async_write(impl_->stream, request, asio::use_awaitable);
  http::response<http::string_body> response;
  // Reads the whole response before returning, which leaves the connection ready for the next
  // request. Posts must not overlap on one connection. Any status is returned as it is, for the
  // caller to check.
  co_await http::async_read(impl_->stream, impl_->buffer, response, asio::use_awaitable);
  co_return Answer{static_cast<int>(response.result_int()), std::move(response.body())};
}

// ---- a paired computer and phone --------------------------------------------------------------

std::map<std::string, std::string> PairedSockets::phoneHeaders() const {
  std::map<std::string, std::string> headers = ProtocolVersion::requestHeaders();
  headers["Authorization"] = "Bearer " + clientToken;
  headers["X-Pair-Id"] = pairId;
  return headers;
}

Awaitable<std::shared_ptr<BeastWebSocketConnection>>
openPhoneSocket(const std::string &relayURL, const std::string &pairId,
                const std::string &clientToken) {
  sim::PhoneRelayAPI phoneAPI(relayURL);
  BeastWebSocketTransport transport(Clock::system());
  WebSocketHeaders headers =
      sim::PhoneRelayAPI::headers(sim::ClientCredentials{pairId, clientToken});
  auto socket = co_await transport.open(phoneAPI.eventsURL(), std::move(headers));
  // 64 * 1024 * 1024 is 67,108,864 bytes; the limit is in place before the caller can receive
  // anything.
  socket->setMaximumMessageSize(64 * 1024 * 1024);
  co_return socket;
}

Awaitable<PairedSockets> pairedSockets(std::string relayURL, bool openHost) {
  sim::HttpCall call;
  call.method = "POST";
  call.url = sim::appendingPath(relayURL, {"agent", "register"});
  call.headers = ProtocolVersion::requestHeaders();
  auto answer = co_await sim::httpExchange(std::move(call));
  if (answer.status != 201) {
    throw std::runtime_error("the relay refused the registration: " + answer.body);
  }
  const auto registration = ProtocolJSON::decode<AgentRegisterResponse>(answer.body);

  PairedSockets sockets;
  sockets.agentId = registration.agentId;
  sockets.agentToken = registration.agentToken;
  // Only the public half is used, to seal the envelope. The private key is dropped on return, as
  // both ends of the benchmark take pairKey straight from the struct.
  const X25519PrivateKey offerKey = X25519PrivateKey::generate();
  PairClaimRequest request;
  request.code = registration.code;
  request.keyEnvelope =
      KeyEnvelope::seal(sockets.pairKey, offerKey.publicKey(), registration.agentId);
  sim::PhoneRelayAPI phoneAPI(relayURL);
  auto claimed = co_await phoneAPI.claim(request);
  sockets.pairId = claimed.pairId;
  sockets.clientToken = claimed.clientToken;

  WebSocketHeaders hostHeaders = ProtocolVersion::requestHeaders();
  hostHeaders["Authorization"] = "Bearer " + registration.agentToken;
  hostHeaders["X-Agent-Id"] = registration.agentId;
  hostHeaders["X-Pair-Hint"] = claimed.pairId;
  // Opened before the computer's socket, so the phone is already connected when the computer comes
  // online. The other way round, the wait for that notice below could miss it.
  sockets.phone = co_await openPhoneSocket(relayURL, claimed.pairId, claimed.clientToken);
  if (!openHost) {
    co_return sockets;
  }
  BeastWebSocketTransport transport(Clock::system());
  std::string hostURL = sim::appendingPath(sim::webSocketURL(relayURL), {"agent", "ws"});
  sockets.host = co_await transport.open(std::move(hostURL), std::move(hostHeaders));
  // Taken off the socket here so that a benchmark's first receive gets its own traffic and not
  // this notice.
  auto online = co_await sockets.phone->receiveText();
  benchmark::DoNotOptimize(online);
  // Named first: GCC 12 may destroy a temporary inside a co_await expression twice.
  const std::string ready = ProtocolJSON::encode(AgentReadyFrame{});
  co_await sockets.host->send(ready);
  auto hello = co_await sockets.host->receiveText();
  benchmark::DoNotOptimize(hello);
  co_return sockets;
}

std::string smallFrame() {
  // The random key is discarded with the sealer, so no paired phone can open this frame. It suits
  // benchmarks that only move the text.
  const PairSealer sealer(PairKey::random(), Sealer::randomNonce);
  return ProtocolJSON::encode(AgentFrame{
      AgentFrame::FrameType::event,
      SealedEvent::seal(Event::makeTaskUpdated(taskOfSize(312)), "agent-7f3e2a", sealer)});
}

} // namespace kestro::bench
