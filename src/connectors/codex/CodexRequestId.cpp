/*
 * Holds a request id that is either a 64-bit integer or a string and converts it to and from JSON
 * and a flat text key. The key's first character records which of the two it was, so the id sent
 * back has the same JSON type as the one received.
 */
#include "connectors/codex/CodexRequestId.hpp"

#include <charconv>
#include <functional>

namespace kestro::codex {

std::optional<std::int64_t> CodexRequestId::numberValue() const {
  if (const auto *number = std::get_if<std::int64_t>(&value_)) {
    return *number;
  }
  return std::nullopt;
}

// The number 7 gives "#7" and the string "7" gives "$7", so the two never collide.
std::string CodexRequestId::key() const {
  if (const auto *number = std::get_if<std::int64_t>(&value_)) {
    return "#" + std::to_string(*number);
  }
  return "$" + std::get<std::string>(value_);
}

std::optional<CodexRequestId> CodexRequestId::fromKey(std::string_view key) {
  if (key.empty()) {
    return std::nullopt;
  }
  std::string_view rest = key.substr(1);
  if (key.front() == '$') {
    return text(std::string(rest));
  }
  if (key.front() != '#') {
    return std::nullopt;
  }
  // from_chars takes a "-" but no "+".
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    // Without this check "#+-5" would lose its plus and be read as -5.
    if (rest.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const char *end = rest.data() + rest.size();
  auto [stop, error] = std::from_chars(rest.data(), end, value);
  // Rejects a bare "#", trailing characters as in "#12x" and numbers outside 64 bits; a bare "$"
  // is accepted above as the empty string.
  if (rest.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return number(value);
}

JSONValue CodexRequestId::jsonValue() const {
  if (const auto *number = std::get_if<std::int64_t>(&value_)) {
    return JSONValue(*number);
  }
  return JSONValue(std::get<std::string>(value_));
}

std::optional<CodexRequestId> CodexRequestId::fromJSONValue(const JSONValue &value) {
  // Other kinds of number are not converted, so they give no id.
  if (value.kind() == JSONValue::Kind::integer) {
    return number(*value.intValue());
  }
  if (const auto *string = value.stringValue()) {
    return text(*string);
  }
  return std::nullopt;
}

std::size_t CodexRequestId::hashValue() const {
  if (const auto *number = std::get_if<std::int64_t>(&value_)) {
    return std::hash<std::int64_t>{}(*number);
  }
  // The xor keeps a string from sharing the hash of a number whose plain hash is equal.
  return std::hash<std::string>{}(std::get<std::string>(value_)) ^ 0x9e3779b97f4a7c15ULL;
}

} // namespace kestro::codex

namespace kestro {

codex::CodexRequestId JSONCodec<codex::CodexRequestId>::decode(const JSONReader &reader) {
  auto id = codex::CodexRequestId::fromJSONValue(JSONValue::fromJSON(reader.value()));
  if (!id) {
    reader.failHere(DecodingError::Kind::typeMismatch, "a request id is an integer or a string");
  }
  return *id;
}

} // namespace kestro
