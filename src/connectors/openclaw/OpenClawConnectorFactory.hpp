#pragma once

// Builds the OpenClaw connector and its transcript reader as the host uses them: the
// configuration read afresh from "~/.openclaw/openclaw.json" and the environment before each
// connection, the gateway transport, and a reader that prefers the connector's live gateway.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/openclaw/OpenClawConnector.hpp"
#include "connectors/openclaw/OpenClawMessageReader.hpp"
#include "platform/Environment.hpp"

namespace kestro::openclaw {

struct OpenClawConnectorSettings {
  // The main context.
  Executor executor;
  std::shared_ptr<TaskStore> store;
  // The host's local WebSocket transport; none: `makeOpenClawWebSocketTransport(clock)`.
  std::shared_ptr<WebSocketTransport> transport;
  // This host's version text, reported to the gateway.
  std::string clientVersion;
  // Receives each change of the connector's health, on the main context.
  OpenClawConnector::HealthReport onHealth;
  // Required.
  std::shared_ptr<Clock> clock{};
  // The user's home folder; OpenClaw's state folder is "<home>/.openclaw".
  std::string home;
  // The environment the gateway port, token and password are read from, at each connection.
  std::function<Environment()> environment = System::currentEnvironment;
  OpenClawConnector::Timing timing{};
};

struct OpenClawConnectorParts {
  std::shared_ptr<OpenClawConnector> connector;
  std::shared_ptr<OpenClawMessageReader> reader;
};

OpenClawConnectorParts makeOpenClawConnector(OpenClawConnectorSettings settings);

// A reader that fetches through the connector's live gateway while it has one, otherwise over a
// gateway session of its own.
std::shared_ptr<OpenClawMessageReader>
makePreferringReader(std::weak_ptr<OpenClawConnector> connector,
                     OpenClawMessageReader::Fetch oneOff);

} // namespace kestro::openclaw
