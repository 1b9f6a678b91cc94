#pragma once

// The id of a request on the Codex app-server link, in either direction: an integer or a text.
// Its key form ("#12", "$abc") indexes tables of pending requests; the two cases never collide
// there, so the integer 7 and the text "7" are different ids.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro::codex {

class CodexRequestId {
public:
  static CodexRequestId number(std::int64_t value) { return CodexRequestId(value); }
  static CodexRequestId text(std::string value) { return CodexRequestId(std::move(value)); }

  bool isNumber() const { return std::holds_alternative<std::int64_t>(value_); }
  std::optional<std::int64_t> numberValue() const;
  const std::string *textValue() const { return std::get_if<std::string>(&value_); }

  // "#" and the decimal number, or "$" and the text unchanged.
  std::string key() const;
  // The inverse of `key`: "#" needs a decimal 64-bit integer with an optional sign; "$" takes any
  // rest, the empty one included; anything else gives nothing.
  static std::optional<CodexRequestId> fromKey(std::string_view key);

  // The bare integer or string.
  JSONValue jsonValue() const;
  // An integer first, else a string; any other JSON value gives nothing.
  static std::optional<CodexRequestId> fromJSONValue(const JSONValue &value);

  bool operator==(const CodexRequestId &) const = default;
  std::size_t hashValue() const;

private:
  explicit CodexRequestId(std::variant<std::int64_t, std::string> value)
      : value_(std::move(value)) {}

  std::variant<std::int64_t, std::string> value_;
};

} // namespace kestro::codex

namespace kestro {
// The bare integer or string; any other JSON value fails the decode.
template <> struct JSONCodec<codex::CodexRequestId> {
  static codex::CodexRequestId decode(const JSONReader &reader);
  static Json encode(const codex::CodexRequestId &id) { return id.jsonValue().toJSON(); }
};
} // namespace kestro

template <> struct std::hash<kestro::codex::CodexRequestId> {
  std::size_t operator()(const kestro::codex::CodexRequestId &id) const { return id.hashValue(); }
};
