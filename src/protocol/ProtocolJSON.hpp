#pragma once

// The one JSON form of the wire records: how a record becomes text, how text is read back into
// a validated record, and the text form of a timestamp.
//
// A record type `R` takes part by providing
//   nlohmann::json toJSON() const;                // may throw EncodingError
//   static R fromJSON(const JSONReader &reader);  // may throw DecodingError
// Strings, integers, doubles, booleans, `WireEnum` enumerations, `std::vector`, `std::map`
// with text keys and `std::optional` are handled here.

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/DecodingError.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

using Json = nlohmann::json;

template <typename T, typename = void> struct JSONCodec;

// A read position inside a parsed JSON document: the value and its coding path. Record
// decoders use it to read their keys and to report broken rules against a key.
class JSONReader {
public:
  explicit JSONReader(const Json &value, CodingPath path = {})
      : value_(&value), path_(std::move(path)) {}

  const Json &value() const { return *value_; }
  const CodingPath &path() const { return path_; }

  // This value read as T.
  template <typename T> T read() const { return JSONCodec<T>::decode(*this); }

  // A required key: absent fails with key-not-found, null with value-not-found.
  template <typename T> T required(std::string_view key) const { return member(key).read<T>(); }

  // An optional key: absent and null both mean no value.
  template <typename T> std::optional<T> optional(std::string_view key) const {
    if (!contains(key)) {
      return std::nullopt;
    }
    return memberUnchecked(key).read<T>();
  }

  // True when the key is present and not null (the object itself must be an object).
  bool contains(std::string_view key) const;

  // Reader of a required member.
  JSONReader member(std::string_view key) const;

  // This value as an object or array; anything else fails with type-mismatch.
  const Json::object_t &object() const;
  const Json::array_t &array() const;

  // Ends the decode with a data-corrupted error against `key` (a broken record rule).
  [[noreturn]] void fail(std::string_view key, std::string message) const;
  // Ends the decode with an error at this value's own path.
  [[noreturn]] void failHere(DecodingError::Kind kind, std::string message) const;

  JSONReader child(CodingKey key, const Json &value) const;

private:
  JSONReader memberUnchecked(std::string_view key) const;

  const Json *value_;
  CodingPath path_;
};

// Writing helper for records: optional values without a value are left out.
// Encodes `value` as the member `key` (or list position) of what is being written: a failure
// inside it carries the path down to it.
template <typename T> Json encodeMember(const CodingKey &key, const T &value) {
  try {
    return JSONCodec<T>::encode(value);
  } catch (const EncodingError &failure) {
    throw failure.nestedUnder(key);
  }
}

class JSONObjectWriter {
public:
  template <typename T> JSONObjectWriter &set(const std::string &key, const T &value) {
    json_[key] = encodeMember(key, value);
    return *this;
  }
  template <typename T>
  JSONObjectWriter &set(const std::string &key, const std::optional<T> &value) {
    if (value) {
      json_[key] = encodeMember(key, *value);
    }
    return *this;
  }
  Json take() { return std::move(json_); }

private:
  Json json_ = Json::object();
};

template <typename T> Json toJSONValue(const T &value) { return JSONCodec<T>::encode(value); }

namespace ProtocolJSON {

// Compact UTF-8 text with sorted keys and unescaped "/"; a non-finite number fails with an
// EncodingError and nothing is produced. Ill-formed UTF-8 inside strings is replaced by U+FFFD.
std::string encode(const Json &value);

template <typename T> std::string encode(const T &value) {
  return encode(JSONCodec<T>::encode(value));
}

// Parses JSON text; invalid JSON (or nesting deeper than `maxDepth`) fails as data-corrupted.
inline constexpr std::size_t maxDepth = 512;
Json parse(std::string_view text);

// Reads a parsed value, or JSON text, as T.
template <typename T> T decodeValue(const Json &value) { return JSONReader(value).read<T>(); }
template <typename T> T decode(std::string_view text) {
  Json value = parse(text);
  return decodeValue<T>(value);
}

// UTC, whole seconds (the fraction is dropped, never rounded up): "2024-05-01T09:30:00Z".
std::string timestamp(std::chrono::system_clock::time_point instant);

} // namespace ProtocolJSON

// ---- codecs ---------------------------------------------------------------------------------

namespace detail {
[[noreturn]] void throwTypeMismatch(const JSONReader &reader, const char *expected);
[[noreturn]] void throwNotFit(const JSONReader &reader, const char *type);
} // namespace detail

template <> struct JSONCodec<std::string> {
  static std::string decode(const JSONReader &reader) {
    if (!reader.value().is_string()) {
      detail::throwTypeMismatch(reader, "String");
    }
    return reader.value().get_ref<const std::string &>();
  }
  static Json encode(const std::string &value) { return value; }
};

template <> struct JSONCodec<bool> {
  static bool decode(const JSONReader &reader) {
    if (!reader.value().is_boolean()) {
      detail::throwTypeMismatch(reader, "Bool");
    }
    return reader.value().get<bool>();
  }
  static Json encode(bool value) { return value; }
};

template <> struct JSONCodec<double> {
  static double decode(const JSONReader &reader) {
    if (!reader.value().is_number()) {
      detail::throwTypeMismatch(reader, "Double");
    }
    return reader.value().get<double>();
  }
  static Json encode(double value) { return value; }
};

// Integers: JSON integers within range, and whole-valued numbers with a fraction part of zero
// (5.0); a fraction or an out-of-range value fails as data-corrupted.
template <typename T>
struct JSONCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const JSONReader &reader) {
    const Json &v = reader.value();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        detail::throwNotFit(reader, typeName());
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          detail::throwNotFit(reader, typeName());
        }
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          detail::throwNotFit(reader, typeName());
        }
      }
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // The bounds are powers of two, so the comparisons are exact.
      const double low =
          std::is_unsigned_v<T> ? 0.0 : -std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (!std::isfinite(d) || std::trunc(d) != d || d < low || d >= high) {
        detail::throwNotFit(reader, typeName());
      }
      return static_cast<T>(d);
    }
    detail::throwTypeMismatch(reader, typeName());
  }
  static Json encode(T value) { return value; }
  static const char *typeName() { return std::is_unsigned_v<T> ? "UInt64" : "Int"; }
};

template <WireEnum E> struct JSONCodec<E> {
  static E decode(const JSONReader &reader) {
    auto text = JSONCodec<std::string>::decode(reader);
    if (auto value = fromWire<E>(text)) {
      return *value;
    }
    reader.failHere(DecodingError::Kind::dataCorrupted, "Cannot initialize " +
                                                            std::string(WireEnumTable<E>::name) +
                                                            " from invalid String value " + text);
  }
  static Json encode(E value) { return std::string(toWire(value)); }
};

template <typename T> struct JSONCodec<std::vector<T>> {
  static std::vector<T> decode(const JSONReader &reader) {
    const auto &array = reader.array();
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      out.push_back(reader.child(i, array[i]).template read<T>());
    }
    return out;
  }
  static Json encode(const std::vector<T> &values) {
    Json out = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
      out.push_back(encodeMember(i, values[i]));
    }
    return out;
  }
};

template <typename T> struct JSONCodec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JSONReader &reader) {
    std::map<std::string, T> out;
    for (const auto &[key, value] : reader.object()) {
      out.emplace(key, reader.child(key, value).template read<T>());
    }
    return out;
  }
  static Json encode(const std::map<std::string, T> &values) {
    Json out = Json::object();
    for (const auto &[key, value] : values) {
      out[key] = encodeMember(key, value);
    }
    return out;
  }
};

// A value that is itself optional (inside a list, say): null reads as no value.
template <typename T> struct JSONCodec<std::optional<T>> {
  static std::optional<T> decode(const JSONReader &reader) {
    if (reader.value().is_null()) {
      return std::nullopt;
    }
    return JSONCodec<T>::decode(reader);
  }
  static Json encode(const std::optional<T> &value) {
    return value ? JSONCodec<T>::encode(*value) : Json();
  }
};

// A raw JSON value, kept as it stands.
template <> struct JSONCodec<Json> {
  static Json decode(const JSONReader &reader) { return reader.value(); }
  static Json encode(const Json &value) { return value; }
};

// Records: the type's own toJSON/fromJSON.
template <typename T>
struct JSONCodec<
    T, std::enable_if_t<
           std::is_class_v<T> &&
           std::is_same_v<decltype(T::fromJSON(std::declval<const JSONReader &>())), T>>> {
  static T decode(const JSONReader &reader) {
    reader.object(); // a record is always a JSON object
    return T::fromJSON(reader);
  }
  static Json encode(const T &value) { return value.toJSON(); }
};

} // namespace kestro
