/*
 * Turns a caught exception into text for the user or the log by rethrowing its exception_ptr and
 * sorting it by type in the catch clauses. An Error brings its own user message, while a
 * system_error gets one from its code through userTextForErrorCode. Empty text means there is
 * nothing specific to tell: specificUserText makes it nullopt, and describeForUser then falls back
 * to the generic message.
 */
#include "util/Error.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kestro {

namespace {
// Shown when a failure has no text meant for the user.
constexpr const char *genericUserMessage = "操作失败，请稍后再试";

// The text of a system error whose code a user can act on, with the path it names.
std::string systemErrorText(const std::system_error &error) {
  const std::error_category &category = error.code().category();
  // Other categories number their errors in their own way, so their values must not be looked up
  // among the errno codes.
  if (category != std::generic_category() && category != std::system_category()) {
    return {};
  }
  std::string text = userTextForErrorCode(error.code().value());
  if (text.empty()) {
    return {};
  }
  // Only a filesystem_error carries a path; for ENOSPC on /data/a the text becomes
  // "磁盘已满，没能写入：/data/a".
  if (const auto *file = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
      file != nullptr && !file->path1().empty()) {
    text += "：" + file->path1().string();
  }
  return text;
}
} // namespace

std::string userTextForErrorCode(int code) {
  switch (code) {
  case ENOSPC:
    return "磁盘已满，没能写入";
  case EDQUOT:
    return "磁盘配额已用完，没能写入";
  case EROFS:
    return "磁盘是只读的，没能写入";
  case EIO:
    return "磁盘读写出错";
  case EACCES:
  case EPERM:
    return "没有权限";
  case ENAMETOOLONG:
    return "路径太长";
  case EMFILE:
  case ENFILE:
    return "同时打开的文件太多";
  case ENOMEM:
    return "内存不足";
  case ECONNREFUSED:
    return "连接被拒绝（对方没有在监听）";
  case ECONNRESET:
    return "连接被对方断开";
  case ETIMEDOUT:
    return "连接超时";
  case ENETUNREACH:
  case EHOSTUNREACH:
  case ENETDOWN:
    return "网络不通";
  default:
    return {};
  }
}

std::optional<std::string> specificUserText(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined, so it is ruled out first.
  if (!failure) {
    return std::nullopt;
  }
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const Error &error) {
    text = error.userMessage();
  } catch (const std::system_error &error) {
    text = systemErrorText(error);
  } catch (...) {
  }
  return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

std::string describeForUser(std::exception_ptr failure) {
  return specificUserText(failure).value_or(genericUserMessage);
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

// Unlike specificUserText, this gives a system_error its what() and not the text for its code. An
// Error with an empty user message falls back to what() as well.
std::string describeForUserOrLog(const std::exception &failure) {
  if (const auto *own = dynamic_cast<const Error *>(&failure)) {
    std::string text = own->userMessage();
    if (!text.empty()) {
      return text;
    }
  }
  return failure.what();
}

// Null both for no failure and for an exception that is not an Error.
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
