#pragma once

// The dispatcher's own failure: the text for the phone, the task it concerns, an optional
// classified failure, whether the dispatcher itself refused the command (as opposed to a
// connector or service failing), and whether the text quotes private detail (then it is logged
// only in private form, like a ConnectorError's).

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "protocol/records/FailureDiagnosis.hpp"
#include "util/Error.hpp"

namespace kestro {

class DispatchFailure : public Error {
public:
  DispatchFailure(std::string message, std::optional<std::string> taskId,
                  std::optional<FailureDiagnosis> diagnosis, bool rejectedByDispatcher,
                  bool containsPrivateDetail = false)
      : Error(description(message, taskId, rejectedByDispatcher, containsPrivateDetail), message),
        taskId_(std::move(taskId)), diagnosis_(std::move(diagnosis)),
        rejectedByDispatcher_(rejectedByDispatcher), containsPrivateDetail_(containsPrivateDetail) {
    if (diagnosis_) {
      setDiagnosis(std::make_shared<const FailureDiagnosis>(*diagnosis_));
    }
  }

  // A refusal of the dispatcher's own, without a diagnosis.
  static DispatchFailure refusal(std::string message,
                                 std::optional<std::string> taskId = std::nullopt) {
    return DispatchFailure(std::move(message), std::move(taskId), std::nullopt, true);
  }

  // The refusal of a command about a task this computer does not have.
  static DispatchFailure noSuchTask(const std::string &taskId) {
    return refusal("本机没有这个任务：" + taskId, taskId);
  }

  // The same for a text that quotes paths or names the user chose: logged only as private.
  static DispatchFailure privateRefusal(std::string message,
                                        std::optional<std::string> taskId = std::nullopt) {
    return DispatchFailure(std::move(message), std::move(taskId), std::nullopt, true, true);
  }

  const std::string &message() const { return ownUserMessage(); }
  const std::optional<std::string> &taskId() const { return taskId_; }
  const std::optional<FailureDiagnosis> &failureDiagnosis() const { return diagnosis_; }
  bool rejectedByDispatcher() const { return rejectedByDispatcher_; }
  bool containsPrivateDetail() const { return containsPrivateDetail_; }
  // The failure of a task's work this one stands for, for the log's reason.
  const std::exception_ptr &cause() const { return cause_; }
  void setCause(std::exception_ptr cause) { cause_ = std::move(cause); }

private:
  // The log text: who failed, the task, and the user text unless it names private detail.
  static std::string description(const std::string &message,
                                 const std::optional<std::string> &taskId,
                                 bool rejectedByDispatcher, bool containsPrivateDetail) {
    std::string text =
        rejectedByDispatcher ? "command refused by the dispatcher" : "command failed";
    if (taskId) {
      text += " (task " + *taskId + ")";
    }
    return containsPrivateDetail ? text + " (its text names private detail)"
                                 : text + ": " + message;
  }

  std::optional<std::string> taskId_;
  std::optional<FailureDiagnosis> diagnosis_;
  bool rejectedByDispatcher_;
  bool containsPrivateDetail_;
  std::exception_ptr cause_;
};

} // namespace kestro
