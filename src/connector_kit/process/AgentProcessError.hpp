#pragma once

// The error of an agent child process: it could not be started, or its standard input is closed.
// The text is the Chinese one shown to the user; a start that failed because the program is no
// executable file carries the diagnosis `agentNotInstalled`.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records/FailureDiagnosis.hpp"
#include "util/Error.hpp"

namespace kestro {

class AgentProcessError : public Error {
public:
  enum class Kind { launchFailed, notRunning };

  AgentProcessError(Kind kind, std::string message,
                    std::optional<FailureDiagnosis> diagnosis = std::nullopt);

  // "无法启动 <path>：<cause>", diagnosed `agentNotInstalled` when the path is no executable file.
  static AgentProcessError launchFailed(const std::string &path, const std::string &cause);
  // A write after standard input was closed.
  static AgentProcessError stdinClosed();

  Kind kind() const { return kind_; }
  const std::string &message() const { return ownUserMessage(); }
  const std::optional<FailureDiagnosis> &failureDiagnosis() const { return diagnosis_; }

private:
  Kind kind_;
  std::optional<FailureDiagnosis> diagnosis_;
};

namespace agent_process_texts {
inline constexpr std::string_view stdinClosed = "子进程的 stdin 已经关了";
inline constexpr std::string_view launchFailedPrefix = "无法启动 "; // + path + "：" + cause
} // namespace agent_process_texts

} // namespace kestro
