#pragma once

// What the round trips through kestro-relay-sim share: the relay, a computer and a phone paired
// on it with their WebSockets open, the phone's kept HTTP connection, and a way to run a
// coroutine to its end inside a benchmark.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/sealing/PairKey.hpp"

namespace kestro::bench {

// The relay the round trips go through: the one KESTRO_BENCH_RELAY names, or else a
// kestro-relay-sim of the same build on a free port, for the life of the program.
const std::string &relayURL();

// Runs the coroutine made by `body` on a context of this thread to its end; its failure skips
// the benchmark.
template <typename F> void runHere(benchmark::State &state, boost::asio::io_context &io, F body) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception &error) {
      state.SkipWithError(error.what());
    }
  }
}

// One HTTP/1.1 connection kept open for many requests, with TCP_NODELAY like the phone's own.
class KeptHttpConnection {
public:
  struct Answer {
    int status = 0;
    std::string body;
  };
  static Awaitable<std::unique_ptr<KeptHttpConnection>> open(std::string relayURL);
  ~KeptHttpConnection();

  Awaitable<Answer> post(std::string target, std::map<std::string, std::string> headers,
                         std::string body);

  struct Impl;

private:
  explicit KeptHttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A computer registered on the relay and claimed by a phone, each with its WebSocket open through
// the kit's WebSocket transport (the Beast core the daemon's relay link also runs on). The
// computer has said it is ready (so the relay delivers commands) and read the relay's hello; the
// phone has read the notice of the computer coming online, so it is listening.
struct PairedSockets {
  std::shared_ptr<BeastWebSocketConnection> host;
  std::shared_ptr<BeastWebSocketConnection> phone;
  PairKey pairKey = PairKey::random();
  std::string agentId;
  std::string pairId;
  std::string clientToken;
  std::string agentToken;

  // The phone's headers for the relay's client calls.
  std::map<std::string, std::string> phoneHeaders() const;
};
// With `openHost` false the computer's socket is left to the caller (`host` stays empty), and
// the phone has not waited for the computer to come online.
Awaitable<PairedSockets> pairedSockets(std::string relayURL, bool openHost = true);

// The phone's WebSocket to the relay with these credentials, taking messages up to 64 MiB.
Awaitable<std::shared_ptr<BeastWebSocketConnection>>
openPhoneSocket(const std::string &relayURL, const std::string &pairId,
                const std::string &clientToken);

// The frame text of a 312-byte task update, as the host sends it.
std::string smallFrame();

} // namespace kestro::bench
