#pragma once

// The dynamic JSON value of the agent protocols: every free-form payload (JSON-RPC params,
// results, error data, ACP and app-server messages) is held as a JSONValue.
//
// Immutable; copies share nested lists and maps. Integers and doubles are distinct cases:
// a whole number within the 64-bit range reads as `integer` whatever its written form (3,
// 3.0, 1e3), and `integer` 1 is not equal to `floating` 1.0.
//
//   JSONValue params = JSONValue::object({{"sessionId", id}, {"prompt",
//   JSONValue::array({text})}}); if (auto mode = message.path("params", "mode")) { ... }
//   std::string line = params.acpLineOrThrow();

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

class JSONValue {
public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  // The seven cases, in the order the protocol names them.
  enum class Kind { boolean, integer, floating, string, array, object, null };

  JSONValue() = default;
  JSONValue(std::nullptr_t) {}
  JSONValue(bool value) : storage_(value) {}
  template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) JSONValue(I value) {
    // An unsigned value beyond the signed range keeps its magnitude as a double, as it would
    // when read from text.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        storage_ = static_cast<double>(value);
        return;
      }
    }
    storage_ = static_cast<std::int64_t>(value);
  }
  template <std::floating_point F> JSONValue(F value) : storage_(static_cast<double>(value)) {}
  JSONValue(const char *value) : storage_(std::string(value)) {}
  JSONValue(char value) : storage_(std::string(1, value)) {}
  JSONValue(std::string value) : storage_(std::move(value)) {}
  JSONValue(std::string_view value) : storage_(std::string(value)) {}
  JSONValue(Array values) : storage_(std::make_shared<const Array>(std::move(values))) {}
  JSONValue(Object members) : storage_(std::make_shared<const Object>(std::move(members))) {}

  static JSONValue array(std::initializer_list<JSONValue> values) { return Array(values); }
  // A key written twice keeps the value written last.
  static JSONValue object(std::initializer_list<std::pair<std::string_view, JSONValue>> members);

  Kind kind() const;

  std::optional<bool> boolValue() const;
  // For a double: the whole numbers with -2^63 <= x < 2^63 only. Texts are never parsed.
  std::optional<std::int64_t> intValue() const;
  // For an integer: converted (exact up to 2^53 in magnitude).
  std::optional<double> doubleValue() const;
  const std::string *stringValue() const;
  const Array *arrayValue() const;
  const Object *objectValue() const;
  bool isNull() const { return kind() == Kind::null; }

  // The member under `key` of an object; none when missing or not an object.
  const JSONValue *operator[](std::string_view key) const;
  // The text of the member under `key` when it is a string; none otherwise.
  const std::string *stringMember(std::string_view key) const;
  // The element at `index` of an array; none out of range (negative included) or not an array.
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) const JSONValue *operator[](I index) const {
    if constexpr (std::is_signed_v<I>) {
      if (index < 0) {
        return nullptr;
      }
    }
    return element(static_cast<std::uint64_t>(index));
  }

  // Walks nested objects key by key; with no keys, the value itself.
  template <typename... Keys> const JSONValue *path(const Keys &...keys) const {
    return pathOf({std::string_view(keys)...});
  }
  const JSONValue *pathOf(std::initializer_list<std::string_view> keys) const;

  // Same case and equal payloads; doubles numerically (0.0 == -0.0, NaN equals nothing).
  bool operator==(const JSONValue &other) const;
  std::size_t hash() const;

  // The JSON document form, and back. `fromJSON` reads whole-valued numbers as integers.
  Json toJSON() const;
  static JSONValue fromJSON(const Json &json);
  // Parses JSON text (nesting limited as in ProtocolJSON::parse); throws DecodingError. The
  // text comes from local programs, so ill-formed UTF-8 and the escape of an unpaired surrogate
  // (JavaScript cuts strings by UTF-16 unit, so a Node agent writes one for a cut emoji) read
  // as U+FFFD, as LaxJSON reads them, rather than losing the whole message.
  static JSONValue parse(std::string_view text);

  // One line of compact JSON: sorted keys, "/" unescaped, no line terminator. Throws
  // EncodingError for a non-finite double anywhere in the value.
  std::string acpLineOrThrow() const;

private:
  const JSONValue *element(std::uint64_t index) const;

  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
  Storage storage_;
};

std::ostream &operator<<(std::ostream &out, const JSONValue &value);

template <> struct JSONCodec<JSONValue> {
  static JSONValue decode(const JSONReader &reader) { return JSONValue::fromJSON(reader.value()); }
  static Json encode(const JSONValue &value) { return value.toJSON(); }
};

} // namespace kestro

template <> struct std::hash<kestro::JSONValue> {
  std::size_t operator()(const kestro::JSONValue &value) const { return value.hash(); }
};
