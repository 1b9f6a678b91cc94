#pragma once

// Every error of the system's own derives from `kestro::Error`:
// - `what()` is English and meant for logs (log it private unless it is known to hold no
//   secret: exception texts often quote paths, agent output or server answers);
// - `userMessage()` is the Chinese text shown to the phone and on the console; an error that
//   has none falls back to a generic text through `describeForUser`;
// - `diagnosis()` is the optional classified failure the phone explains to the user.
//
// `describeForUser(std::exception_ptr)` is the one way to turn any failure into a user text.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestro {

struct FailureDiagnosis;

class Error : public std::runtime_error {
public:
  explicit Error(const std::string &what) : std::runtime_error(what) {}
  Error(const std::string &what, std::string userMessage,
        std::shared_ptr<const FailureDiagnosis> diagnosis = nullptr)
      : std::runtime_error(what), userMessage_(std::move(userMessage)),
        diagnosis_(std::move(diagnosis)) {}

  // The text for the user; empty when the error has none of its own.
  virtual std::string userMessage() const { return userMessage_; }

  // The classified failure this error carries, if any.
  const FailureDiagnosis *diagnosis() const { return diagnosis_.get(); }
  void setDiagnosis(std::shared_ptr<const FailureDiagnosis> diagnosis) {
    diagnosis_ = std::move(diagnosis);
  }

protected:
  // The user text given at construction, for the accessors of errors that name it otherwise.
  const std::string &ownUserMessage() const { return userMessage_; }

private:
  std::string userMessage_;
  std::shared_ptr<const FailureDiagnosis> diagnosis_;
};

// The user text of any failure: an Error's own user message; a system error (std::system_error,
// filesystem errors with their path) whose code a user can act on gets that code's text;
// otherwise a generic text that never repeats an English or internal description to the user.
std::string describeForUser(std::exception_ptr failure);
// The same text when it is one of the failure's own; absent where describeForUser would give the
// generic text.
std::optional<std::string> specificUserText(std::exception_ptr failure);

// The text for a system error code a user can act on: a full disk, a refused connection, a
// missing right, a path too long…; empty for the other codes.
std::string userTextForErrorCode(int code);

// The English description of any failure, for logs.
std::string describeForLog(std::exception_ptr failure);

// An Error's own user text when it has one, otherwise the English description: for the texts
// that show a failure to the user where an English one is better than a generic one.
std::string describeForUserOrLog(std::exception_ptr failure);
std::string describeForUserOrLog(const std::exception &failure);

// The diagnosis a failure carries, if it is an Error with one.
const FailureDiagnosis *diagnosisOf(std::exception_ptr failure);

// The failure as an `E` (a copy), or nothing when it is absent or of another type.
template <typename E> std::optional<E> errorAs(const std::exception_ptr &failure) {
  if (!failure) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const E &matching) {
    return matching;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace kestro
