/*
 * Turns a caught exception into what the phone and the log may see. The functions rethrow the
 * pointer they are given to sort it by type, so it must not be null. `throwForTask` wraps an error
 * with its user text and private mark and keeps the original as the cause; `logFailure` later
 * unwraps that cause through `appendDescription`. Text and mark have to come from the same error,
 * or private detail could be logged in public form.
 */
#include "connector_kit/dispatch/CommandFailure.hpp"

#include <filesystem>

#include "async/Async.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

const PlatformLogger &dispatcherLog() {
  // Built at the first call, so it does not depend on the order in which static objects of
  // different files are set up.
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
    // The error itself knows whether its text quotes private detail; types not listed here count
    // as public.
    return failure.containsPrivateDetail();
  } catch (const DispatchFailure &failure) {
    return failure.containsPrivateDetail();
  } catch (const std::filesystem::filesystem_error &failure) {
    // Its user text names the path.
    return !failure.path1().empty() || !failure.path2().empty();
  } catch (...) {
    return false;
  }
}

void throwForTask(std::exception_ptr failure, const std::string &taskId) {
  // Must come first: once wrapped, a cancellation would look like an ordinary failure of the task.
  rethrowIfCancelled(failure);
  DispatchFailure wrapped(describe(failure), taskId, std::nullopt, true,
                          containsPrivateDetail(failure));
  wrapped.setCause(failure);
  throw wrapped;
}

// Empty in two cases: the kind names no task, or the payload of a kind that does is absent.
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

void appendDescription(LogMessage &message, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DispatchFailure &error) {
    if (error.cause()) {
      // A wrapper repeats the user text of its cause, so the cause is described instead, down to
      // the innermost error.
      appendDescription(message, error.cause()); // the reason it stands for
    } else {
      message << (error.containsPrivateDetail() ? logPrivate(std::string(error.what()))
                                                : logPublic(std::string(error.what())));
    }
  } catch (const std::filesystem::filesystem_error &error) {
    // The reason is public; the paths may lie in a user's project.
    const std::string what = error.what();
    // Cuts the text before the bracketed paths: "cannot rename: Permission denied [/a] [/b]" is
    // logged publicly up to "denied", and the paths follow in private form. Without a bracket
    // `find` gives `npos` and the whole text stays.
    message << logPublic(what.substr(0, what.find(" [")));
    for (const auto *path : {&error.path1(), &error.path2()}) {
      if (!path->empty()) {
        message << " [" << logPrivate(path->string()) << "]";
      }
    }
  } catch (...) {
    const std::string english = describeForLog(failure);
    message << (containsPrivateDetail(failure) ? logPrivate(english) : logPublic(english));
  }
}

void logFailure(const Command &command, const std::string &text, std::exception_ptr failure) {
  const bool privateDetail = containsPrivateDetail(failure);
  const std::string english = describeForLog(failure);
  LogMessage message;
  message << "命令 " << logPublic(command.id) << " 失败："
          << (privateDetail ? logPrivate(text) : logPublic(text));
  // When both texts are equal, the bracketed part would only repeat the line and is left out.
  if (english != text) {
    message << "（";
    appendDescription(message, failure);
    message << "）";
  }
  dispatcherLog().error(std::move(message));
}

} // namespace kestro::dispatch
