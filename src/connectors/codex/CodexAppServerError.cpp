/*
 * Builds the failures of the app-server client with two texts kept apart: a log line that starts
 * with the reason's English name, and the bare message for the user. The two factories join fixed
 * text parts around the method name and pass only a kind, which leaves the reason's code at 0.
 */
#include "connectors/codex/CodexAppServerError.hpp"

#include <cmath>
#include <memory>

#include "connectors/codex/CodexTexts.hpp"

namespace kestro::codex {

namespace {
std::shared_ptr<const FailureDiagnosis> shared(const std::optional<FailureDiagnosis> &diagnosis) {
  return diagnosis ? std::make_shared<const FailureDiagnosis>(*diagnosis) : nullptr;
}
} // namespace

// The base is initialised before the members, so `shared` copies the diagnosis while it is still
// whole; only then is it moved into `diagnosis_`.
CodexAppServerError::CodexAppServerError(Reason reason, std::string message,
                                         std::optional<FailureDiagnosis> diagnosis)
    : Error("codex app-server " + reasonName(reason) + ": " + message, message, shared(diagnosis)),
      reason_(reason), diagnosis_(std::move(diagnosis)) {}

CodexAppServerError CodexAppServerError::processExited(std::string_view method) {
  std::string message(texts::processExitedPrefix);
  message.append(method).append(texts::processExitedSuffix);
  return CodexAppServerError(Reason::Kind::processExited, std::move(message));
}

CodexAppServerError CodexAppServerError::timedOut(std::string_view method, double seconds) {
  std::string message(texts::timedOutPrefix);
  // 59.9 seconds reads as 59 here, and 0.4 as 0.
  message.append(method)
      .append(texts::timedOutMiddle)
      .append(std::to_string(static_cast<long long>(std::trunc(seconds))))
      .append(texts::timedOutSuffix);
  return CodexAppServerError(Reason::Kind::timedOut, std::move(message));
}

std::string reasonName(const CodexAppServerError::Reason &reason) {
  using Kind = CodexAppServerError::Reason::Kind;
  switch (reason.kind) {
  case Kind::server:
    return "server(" + std::to_string(reason.code) + ")";
  case Kind::notRunning:
    return "notRunning";
  case Kind::timedOut:
    return "timedOut";
  case Kind::processExited:
    return "processExited";
  case Kind::transport:
    return "transport";
  case Kind::unknownRequest:
    return "unknownRequest";
  case Kind::launchFailed:
    return "launchFailed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

} // namespace kestro::codex
