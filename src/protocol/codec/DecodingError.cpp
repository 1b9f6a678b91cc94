/*
 * Builds the errors for failed JSON reads and writes, joining the coding path and the message into
 * the base class's text while keeping both separately for callers.
 */
#include "protocol/codec/DecodingError.hpp"

namespace kestro {

std::string codingPathText(const CodingPath &path) {
  std::string text;
  for (const auto &key : path) {
    if (const auto *name = std::get_if<std::string>(&key)) {
      // Skips the dot at the start: {2, "model"} gives "[2].model".
      if (!text.empty()) {
        text += '.';
      }
      text += *name;
    } else {
      text += '[' + std::to_string(std::get<std::size_t>(key)) + ']';
    }
  }
  return text;
}

namespace {
std::string describe(const CodingPath &path, const std::string &message) {
  auto where = codingPathText(path);
  return where.empty() ? message : where + ": " + message;
}
} // namespace

// The base is initialized first, so describe reads path and message before they are moved from.
DecodingError::DecodingError(Kind kind, CodingPath path, std::string message)
    : Error(describe(path, message)), kind_(kind), path_(std::move(path)),
      message_(std::move(message)) {}

EncodingError::EncodingError(CodingPath path, std::string message, std::any value)
    : Error(describe(path, message)), path_(std::move(path)), message_(std::move(message)),
      value_(std::move(value)) {}

// Returns a new error, so the prefixed text is rebuilt from the bare message, not stacked.
EncodingError EncodingError::nestedUnder(CodingKey key) const {
  CodingPath path = path_;
  path.insert(path.begin(), std::move(key));
  return EncodingError(std::move(path), message_, value_);
}

} // namespace kestro
