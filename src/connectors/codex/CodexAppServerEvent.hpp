#pragma once

// What the app-server client publishes on its one event stream.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexServerRequest.hpp"

namespace kestro::codex {

struct CodexAppServerEvent {
  // A new process was launched; the generation numbers the client's launches.
  struct Started {
    std::int64_t generation = 0;
    bool operator==(const Started &) const = default;
  };
  // That process completed the handshake and takes requests.
  struct Ready {
    std::int64_t generation = 0;
    bool operator==(const Ready &) const = default;
  };
  struct Notification {
    CodexNotification notification;
    bool operator==(const Notification &) const = default;
  };
  struct ServerRequest {
    CodexServerRequest request;
    bool operator==(const ServerRequest &) const = default;
  };
  // The process ended; `restartingIn` is the delay before the next launch while the client is
  // still active, absent once it has been stopped.
  struct Exited {
    AgentProcessExit exit;
    std::optional<Duration> restartingIn;
    bool operator==(const Exited &) const = default;
  };
  // After a restart the client resumes the threads it controlled before.
  struct ResumingAfterRestart {
    std::vector<std::string> threadIds;
    bool operator==(const ResumingAfterRestart &) const = default;
  };

  std::variant<Started, Ready, Notification, ServerRequest, Exited, ResumingAfterRestart> value;
  bool operator==(const CodexAppServerEvent &) const = default;
};

} // namespace kestro::codex
