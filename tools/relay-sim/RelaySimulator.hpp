#pragma once

// A relay on this computer for tests and offline trials: registration, pairing codes and claims,
// paired phones and devices, revocation, artifact and upload storage, previews, and the
// WebSockets of computers and phones. It never holds a pair key: it stores and forwards sealed
// records as they come, reading only their clear fields.
//
// Besides the relay's own paths it answers "/_sim/state" (GET: what it holds, as JSON, without
// tokens) and "/_sim/control" (POST: switches that make it misbehave the ways a computer must
// survive). See the README section "Trying it offline" and RelayControl.cpp for the keys.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/LoopbackServer.hpp"

namespace kestro::sim {

struct RelaySettings {
  // Announced in "X-Protocol-Version" on every answer and upgrade.
  std::string protocolVersion = "3.9";
  // Hosts and phones announcing an older version are refused with 412.
  std::string minimumClientVersion = "3.0";
  bool sendsVersionHeader = true;
  // Wait before every answer and upgrade decision.
  std::chrono::milliseconds delay{0};
  // Refuse every computer handshake with this status.
  std::optional<int> refuseAgentHandshake;
  // A line on standard error for every request.
  bool verbose = false;
  // Life of a new preview.
  std::chrono::seconds previewLifetime{3600};
};

class RelaySimulator : public HttpService {
public:
  RelaySimulator(Executor executor, RelaySettings settings);
  ~RelaySimulator() override;

  Awaitable<HttpReply> handleRequest(HttpRequest request) override;
  Awaitable<void> handleUpgrade(ServerWebSocket socket) override;
  HeaderList serverAnswerHeaders(int status) override;
  std::size_t maxBodySize(const HttpRequest &head, std::size_t standard) override;
  // The port the server listens on, for the visitor URLs of previews.
  void setPort(std::uint16_t port);

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace kestro::sim
