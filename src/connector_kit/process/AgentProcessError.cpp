/*
 * Composes the errors of an agent child process, each with a kind, a user text and an optional
 * diagnosis.
 */
#include "connector_kit/process/AgentProcessError.hpp"

#include <memory>

#include "platform/PlatformPath.hpp"

namespace kestro {

namespace {
std::string kindName(AgentProcessError::Kind kind) {
  switch (kind) {
  case AgentProcessError::Kind::launchFailed:
    return "launchFailed";
  case AgentProcessError::Kind::notRunning:
    return "notRunning";
  }
  return "unknown";
}
} // namespace

// The base gets both a text prefixed with the kind, such as "agent process notRunning: ", and the
// plain message. It is initialised before the members, so the diagnosis is copied for it before
// being moved into diagnosis_.
AgentProcessError::AgentProcessError(Kind kind, std::string message,
                                     std::optional<FailureDiagnosis> diagnosis)
    : Error("agent process " + kindName(kind) + ": " + message, message,
            diagnosis ? std::make_shared<const FailureDiagnosis>(*diagnosis) : nullptr),
      kind_(kind), diagnosis_(std::move(diagnosis)) {}

AgentProcessError AgentProcessError::launchFailed(const std::string &path,
                                                  const std::string &cause) {
  std::optional<FailureDiagnosis> diagnosis;
  // The path is checked only after the start has failed; an executable file that failed for
  // another cause carries no diagnosis.
  if (!PlatformPath::isExecutableFile(path)) {
    diagnosis = FailureDiagnosis{FailureKind::agentNotInstalled};
  }
  std::string message(agent_process_texts::launchFailedPrefix);
  message.append(path).append("：").append(cause);
  return AgentProcessError(Kind::launchFailed, std::move(message), std::move(diagnosis));
}

AgentProcessError AgentProcessError::stdinClosed() {
  return AgentProcessError(Kind::notRunning, std::string(agent_process_texts::stdinClosed));
}

} // namespace kestro
