#include "connectors/hermes/HermesStreamReader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "connectors/hermes/HermesJSON.hpp"
#include "util/Text.hpp"

namespace kestro::hermes {

namespace {

constexpr std::string_view genericError = "hermes 报错";

// The trimmed session id of a line, when it carries a non-blank one.
std::optional<std::string> sessionIdOf(const Json &object) {
  auto id = stringMember(object, "session_id");
  if (!id) {
    return std::nullopt;
  }
  std::string trimmed = text::trimmed(*id);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

} // namespace

std::optional<std::string> HermesStreamReader::consume(std::string_view chunk) {
  if (finished_) {
    return std::nullopt;
  }
  buffer_.append(chunk);
  std::optional<std::string> first;
  std::size_t start = 0;
  for (std::size_t newline = buffer_.find('\n'); newline != std::string::npos;
       newline = buffer_.find('\n', start)) {
    auto id = handle(std::string_view(buffer_).substr(start, newline - start));
    if (id && !first) {
      first = std::move(id);
    }
    start = newline + 1;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > maxPendingBytes) {
    buffer_.clear();
  }
  return first;
}

std::optional<std::string> HermesStreamReader::handle(std::string_view line) {
  auto parsed = LaxJSON::parse(line);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Json &object = *parsed;
  auto type = stringMember(object, "type");
  if (!type) {
    return std::nullopt;
  }
  if (*type == "system") {
    const Json *subtype = member(object, "subtype");
    if (subtype != nullptr && subtype->is_string() && subtype->get<std::string>() != "init") {
      return std::nullopt;
    }
  } else if (*type == "text") {
    if (auto text = stringMember(object, "text")) {
      streamedText_ += *text;
    }
    return std::nullopt;
  } else if (*type == "tool_use" || *type == "tool_result") {
    streamedText_.clear();
    return std::nullopt;
  } else if (*type == "result") {
    sawResult_ = true;
    if (auto text = stringMember(object, "text")) {
      resultText_ = std::move(text);
    }
    if (auto code = integer(member(object, "exit_code")); code && *code != 0) {
      resultFailed_ = true;
    }
    if (auto error = errorText(member(object, "error"))) {
      resultFailed_ = true;
      errorMessage_ = std::move(error);
    }
  } else {
    return std::nullopt;
  }
  // "system" and "result" lines: the first session id wins.
  if (sessionId_) {
    return std::nullopt;
  }
  sessionId_ = sessionIdOf(object);
  return sessionId_;
}

HermesStreamReader::Result HermesStreamReader::finish(std::int32_t exitStatus) {
  if (!finished_ && !buffer_.empty()) {
    std::string last = std::exchange(buffer_, {});
    handle(last);
  }
  finished_ = true;

  Result result;
  result.sessionId = sessionId_;
  if (resultText_ && !text::isBlank(*resultText_)) {
    result.lastText = text::trimmed(*resultText_);
  } else if (!text::isBlank(streamedText_)) {
    result.lastText = text::trimmed(streamedText_);
  }
  const std::string status = std::to_string(exitStatus);
  if (!sawResult_) {
    result.failed = true;
    result.errorMessage = "hermes 没有正常结束（退出码 " + status + "）";
  } else if (resultFailed_) {
    result.failed = true;
    if (errorMessage_) {
      result.errorMessage = errorMessage_;
    } else if (exitStatus != 0) {
      result.errorMessage = "hermes 退出码 " + status;
    }
  } else if (exitStatus != 0) {
    result.failed = true;
    result.errorMessage = "hermes 退出码 " + status;
  }
  return result;
}

std::optional<std::int64_t> HermesStreamReader::integer(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    auto unsignedValue = value->get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(unsignedValue);
  }
  if (value->is_number_float()) {
    double number = std::trunc(value->get<double>());
    if (std::isnan(number)) {
      return std::nullopt;
    }
    // The bounds are powers of two, so the comparisons are exact.
    if (number >= std::ldexp(1.0, 63)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    if (number < -std::ldexp(1.0, 63)) {
      return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_string()) {
    std::string_view digits = value->get_ref<const std::string &>();
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) {
        return std::nullopt;
      }
    }
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return parsed;
  }
  return std::nullopt;
}

std::optional<std::string> HermesStreamReader::errorText(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_string()) {
    std::string trimmed = text::trimmed(value->get_ref<const std::string &>());
    return trimmed.empty() ? std::nullopt : std::optional(trimmed);
  }
  if (value->is_object()) {
    if (auto message = stringMember(*value, "message")) {
      std::string trimmed = text::trimmed(*message);
      if (!trimmed.empty()) {
        return trimmed;
      }
    }
    return std::string(genericError);
  }
  return std::nullopt;
}

} // namespace kestro::hermes
