#pragma once

// The one error of the Codex app-server client and of the processes it runs: a class of failure,
// the Chinese text shown to the user, and an optional classified cause for the phone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records/FailureDiagnosis.hpp"
#include "util/Error.hpp"

namespace kestro::codex {

class CodexAppServerError : public Error {
public:
  struct Reason {
    enum class Kind {
      server, // carries the app-server's error code
      notRunning,
      timedOut,
      processExited,
      transport,
      unknownRequest,
      launchFailed
    };
    Kind kind = Kind::transport;
    std::int64_t code = 0; // for `server` only

    static Reason server(std::int64_t code) { return {Kind::server, code}; }
    bool operator==(const Reason &) const = default;
  };

  CodexAppServerError(Reason reason, std::string message,
                      std::optional<FailureDiagnosis> diagnosis = std::nullopt);
  CodexAppServerError(Reason::Kind kind, std::string message,
                      std::optional<FailureDiagnosis> diagnosis = std::nullopt)
      : CodexAppServerError(Reason{kind, 0}, std::move(message), std::move(diagnosis)) {}

  // "Codex app-server 在 <method> 应答前退出了".
  static CodexAppServerError processExited(std::string_view method);
  // "Codex <method> 等了 <seconds> 秒没有应答", the seconds cut toward zero.
  static CodexAppServerError timedOut(std::string_view method, double seconds);

  const Reason &reason() const { return reason_; }
  const std::string &message() const { return ownUserMessage(); }
  const std::optional<FailureDiagnosis> &failureDiagnosis() const { return diagnosis_; }

  bool operator==(const CodexAppServerError &other) const {
    return reason_ == other.reason_ && message() == other.message() &&
           diagnosis_ == other.diagnosis_;
  }

private:
  Reason reason_;
  std::optional<FailureDiagnosis> diagnosis_;
};

// The English name of a reason, for logs: "server(-32601)", "notRunning", ….
std::string reasonName(const CodexAppServerError::Reason &reason);

} // namespace kestro::codex
