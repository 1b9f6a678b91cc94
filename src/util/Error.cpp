#include "util/Error.hpp"

namespace kestro {

namespace {
// Shown when a failure has no text meant for the user.
constexpr const char *genericUserMessage = "操作失败，请稍后再试";
} // namespace

std::string describeForUser(std::exception_ptr failure) {
  if (!failure) {
    return genericUserMessage;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Error &error) {
    std::string text = error.userMessage();
    return text.empty() ? genericUserMessage : text;
  } catch (...) {
    return genericUserMessage;
  }
}

std::string describeForLog(std::exception_ptr failure) {
  if (!failure) {
    return "no error";
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string describeForUserOrLog(std::exception_ptr failure) {
  if (!failure) {
    return "no error";
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &error) {
    return describeForUserOrLog(error);
  } catch (...) {
    return "unknown exception";
  }
}

std::string describeForUserOrLog(const std::exception &failure) {
  if (const auto *own = dynamic_cast<const Error *>(&failure)) {
    std::string text = own->userMessage();
    if (!text.empty()) {
      return text;
    }
  }
  return failure.what();
}

const FailureDiagnosis *diagnosisOf(std::exception_ptr failure) {
  if (!failure) {
    return nullptr;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Error &error) {
    return error.diagnosis();
  } catch (...) {
    return nullptr;
  }
}

} // namespace kestro
