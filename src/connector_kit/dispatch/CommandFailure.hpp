#pragma once

// How the dispatcher words a failure: the user text of any error, whether that text quotes
// private detail (then it is logged only in private form), the task a command names, and the one
// log line of a failed command. Every log line of the dispatcher goes through `dispatcherLog`.

#include <exception>
#include <optional>
#include <string>

#include "protocol/records/Command.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::dispatch {

const PlatformLogger &dispatcherLog();

// A DispatchFailure's own text, else the user text of the error.
std::string describe(std::exception_ptr error);
// Whether the text of a ConnectorError or DispatchFailure quotes private detail, or a file-system
// error names a path (its user text names it too).
bool containsPrivateDetail(std::exception_ptr error);
// Rethrows a cancellation as it is; any other failure of a task's work becomes the task's
// DispatchFailure with the error's text, the error kept only as its cause for the log.
[[noreturn]] void throwForTask(std::exception_ptr failure, const std::string &taskId);
// The task id the command's payload names, for the kinds that name one.
std::optional<std::string> targetTaskId(const Command &command);
// Appends the failure's English description for a log line. An error's description is public;
// private only what may hold a user's content: a text that says it quotes private detail (agent
// output, a prompt), and the paths of a file-system error.
void appendDescription(LogMessage &message, std::exception_ptr failure);
// "命令 <id> 失败：<text>", the text in private form when it quotes private detail, then the
// failure's English description as `appendDescription` words it, when it says more.
void logFailure(const Command &command, const std::string &text, std::exception_ptr failure);

} // namespace kestro::dispatch
