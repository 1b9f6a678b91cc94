#include "connector_kit/dispatch/CommandFailure.hpp"

#include "async/Async.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

const PlatformLogger &dispatcherLog() {
  static const PlatformLogger log = PlatformLogger::agent("dispatcher");
  return log;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure &failure) {
    return failure.message();
  } catch (...) {
    return describeForUser(error);
  }
}

bool containsPrivateDetail(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectorError &failure) {
    return failure.containsPrivateDetail();
  } catch (const DispatchFailure &failure) {
    return failure.containsPrivateDetail();
  } catch (...) {
    return false;
  }
}

void throwForTask(std::exception_ptr failure, const std::string &taskId) {
  rethrowIfCancelled(failure);
  throw DispatchFailure(describe(failure), taskId, std::nullopt, true,
                        containsPrivateDetail(failure));
}

std::optional<std::string> targetTaskId(const Command &command) {
  switch (command.kind) {
  case Command::Kind::followUp:
    return command.followUp ? std::optional(command.followUp->taskId) : std::nullopt;
  case Command::Kind::approve:
    return command.approve ? std::optional(command.approve->taskId) : std::nullopt;
  case Command::Kind::interrupt:
    return command.interrupt ? std::optional(command.interrupt->taskId) : std::nullopt;
  case Command::Kind::fetchMessages:
    return command.fetchMessages ? std::optional(command.fetchMessages->taskId) : std::nullopt;
  case Command::Kind::fetchFile:
    return command.fetchFile ? std::optional(command.fetchFile->taskId) : std::nullopt;
  case Command::Kind::fetchChanges:
    return command.fetchChanges ? std::optional(command.fetchChanges->taskId) : std::nullopt;
  case Command::Kind::mergeWorktree:
    return command.mergeWorktree ? std::optional(command.mergeWorktree->taskId) : std::nullopt;
  case Command::Kind::deleteTask:
    return command.deleteTask ? std::optional(command.deleteTask->taskId) : std::nullopt;
  case Command::Kind::startTask:
  case Command::Kind::setConnectorEnabled:
  case Command::Kind::remoteControl:
  case Command::Kind::removeProject:
  case Command::Kind::restartConnector:
    return std::nullopt;
  }
  return std::nullopt;
}

void logFailure(const Command &command, const std::string &text, std::exception_ptr failure) {
  const bool privateDetail = containsPrivateDetail(failure);
  const std::string english = describeForLog(failure);
  LogMessage message;
  message << "命令 " << logPublic(command.id) << " 失败："
          << (privateDetail ? logPrivate(text) : logPublic(text));
  if (english != text) {
    message << "（" << logPrivate(english) << "）";
  }
  dispatcherLog().error(std::move(message));
}

} // namespace kestro::dispatch
