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

#include "protocol/codec/DecodingError.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

using Json = nlohmann::json;

template <typename T, typename = void> struct JSONCodec;

namespace ProtocolJSON {
template <typename T> T decode(std::string_view text);
} // namespace ProtocolJSON

// A read position inside a parsed JSON document: the value and its coding path. Record
// decoders use it to read their keys and to report broken rules against a key.
//
// The members and elements that `required`, `optional` and the list and map codecs read are
// read through readers that refer to the reader they came from and the key in the document,
// so that no path is built unless an error needs it. Such a reader lives only while its value
// is read; a copy of any reader holds its whole path.
class JSONReader {
public:
  explicit JSONReader(const Json &value, CodingPath path = {})
      : value_(&value), path_(std::move(path)) {}
  JSONReader(const JSONReader &other) : value_(other.value_), path_(other.path()) {}
  JSONReader &operator=(const JSONReader &other) {
    if (this != &other) {
      CodingPath path = other.path();
      value_ = other.value_;
      path_ = std::move(path);
      parent_ = nullptr;
      consumable_ = false;
    }
    return *this;
  }

  const Json &value() const { return *value_; }
  CodingPath path() const;

  // This value read as T.
  template <typename T> T read() const { return JSONCodec<T>::decode(*this); }

  // A required key: absent fails with key-not-found, null with value-not-found.
  template <typename T> T required(std::string_view key) const {
    const auto &[name, value] = *requiredMember(key);
    return JSONReader(value, *this, name).read<T>();
  }

  // An optional key: absent and null both mean no value.
  template <typename T> std::optional<T> optional(std::string_view key) const {
    const auto &members = object();
    auto it = members.find(key);
    if (it == members.end() || it->second.is_null()) {
      return std::nullopt;
    }
    return JSONReader(it->second, *this, it->first).read<T>();
  }

  // As `required` and `optional`, for decoders that read each key once and never look at the
  // document again (RecordFields): where the document is the decode's own (ProtocolJSON::decode
  // of a text), its strings are moved into the value rather than copied.
  template <typename T> T take(std::string_view key) const {
    const auto &[name, value] = *requiredMember(key);
    return JSONReader(value, *this, name, consumable_).read<T>();
  }
  template <typename T> std::optional<T> takeOptional(std::string_view key) const {
    const auto &members = object();
    auto it = members.find(key);
    if (it == members.end() || it->second.is_null()) {
      return std::nullopt;
    }
    return JSONReader(it->second, *this, it->first, consumable_).read<T>();
  }

  // The element at `index` of this array (`element` is that element's value), read as T. Each
  // element is read once: a list read with `take` moves its elements' strings too.
  template <typename T> T readElement(std::size_t index, const Json &element) const {
    return JSONReader(element, *this, index, consumable_).read<T>();
  }
  // The member `key` of this object (`member` is its value, `key` a key of the document), read
  // as T, once.
  template <typename T> T readMember(const std::string &key, const Json &member) const {
    return JSONReader(member, *this, key, consumable_).read<T>();
  }

  // True when this value is read once and its strings may be moved out of the document.
  bool consumable() const { return consumable_; }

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
  // A reader of a member or element read in place (see above).
  JSONReader(const Json &value, const JSONReader &parent, std::string_view key,
             bool consumable = false)
      : value_(&value), parent_(&parent), key_(key), consumable_(consumable) {}
  JSONReader(const Json &value, const JSONReader &parent, std::size_t index, bool consumable)
      : value_(&value), parent_(&parent), index_(index), isIndex_(true), consumable_(consumable) {}
  // The root reader of a document that the decode owns and drops afterwards.
  struct OwnedDocument {};
  JSONReader(const Json &value, OwnedDocument) : value_(&value), consumable_(true) {}
  template <typename T> friend T ProtocolJSON::decode(std::string_view text);

  // The member, present and not null; otherwise the error that `member` reports.
  Json::object_t::const_iterator requiredMember(std::string_view key) const;
  void appendPath(CodingPath &path) const;

  const Json *value_;
  CodingPath path_;
  const JSONReader *parent_ = nullptr;
  std::string_view key_{};
  std::size_t index_ = 0;
  bool isIndex_ = false;
  bool consumable_ = false;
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

// Writes compact protocol JSON text straight from values, with no tree in between: the bytes are
// those of ProtocolJSON::encode of the value's tree (sorted keys, "/" unescaped, U+FFFD for
// ill-formed UTF-8). A record writes itself when it has `void writeJSON(JSONTextWriter &) const`
// (members in sorted key order); any other value is written through its tree.
class JSONTextWriter {
public:
  explicit JSONTextWriter(std::string &out) : out_(out) {}

  void beginObject() { out_ += '{'; }
  void endObject() { out_ += '}'; }
  void beginArray() { out_ += '['; }
  void endArray() { out_ += ']'; }
  // The key of the next member, after a comma unless it is the first.
  void key(std::string_view name);
  // Text that is already JSON, written as it stands (a record's own keys with their colon).
  void raw(std::string_view text) { out_.append(text); }
  // Before each element of an array: a comma unless it is the first.
  void element() { separate(); }

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value);
  void integer(std::uint64_t value);
  // A non-finite number writes nothing and marks the text as failed.
  void number(double value);
  void string(std::string_view text);
  void value(const Json &value);

  // True once a value could not be written; the text is then incomplete.
  bool failed() const { return failed_; }

private:
  void separate() {
    if (const char last = out_.back(); last != '{' && last != '[') {
      out_ += ',';
    }
  }

  std::string &out_;
  bool failed_ = false;
};

namespace detail {
template <typename T>
concept DirectlyWritten = requires(const T &value, JSONTextWriter &out) {
  JSONCodec<T>::write(value, out);
};
} // namespace detail

// Writes a value with its codec's direct writer, or through its tree where it has none.
template <typename T> void writeJSONValue(const T &value, JSONTextWriter &out) {
  if constexpr (detail::DirectlyWritten<T>) {
    JSONCodec<T>::write(value, out);
  } else {
    out.value(JSONCodec<T>::encode(value));
  }
}

// Reads protocol JSON text straight into values, with no tree in between, for the values whose
// codec has `static bool read(JSONTextReader &, T &)`: the records of the busiest frames and
// what they hold. It reads only what the tree path reads the same way. At anything else (an
// unknown or repeated key, null where a value is required, a \u escape, a number with a fraction
// or out of range, a value of a type without a direct reader, a broken record rule, text that is
// not JSON) the read answers false, and the caller decodes the text through the tree, which gives
// the value or the error with its path.
class JSONTextReader {
public:
  explicit JSONTextReader(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}

  bool string(std::string &out) {
    skipSpace();
    out.clear();
    return at_ != end_ && *at_ == '"' && stringAfterQuote(out);
  }
  // A string of plain printable ASCII (no escape), in place in the text: enumeration words.
  bool plainString(std::string_view &out) {
    skipSpace();
    return at_ != end_ && *at_ == '"' && plainStringAfterQuote(out);
  }
  bool boolean(bool &out);
  // An integer written without fraction or exponent that fits 64 bits: `negative` tells which of
  // the two values holds it.
  bool integer(bool &negative, std::int64_t &negativeValue, std::uint64_t &value);
  // True, and consumed, when the next value is null.
  bool null() {
    skipSpace();
    if (end_ - at_ >= 4 && std::string_view(at_, 4) == "null") {
      at_ += 4;
      return true;
    }
    return false;
  }
  // An object whose keys carry no escapes; `member(key)` reads each member's value.
  template <typename F> bool object(F &&member) {
    if (!open('{')) {
      return false;
    }
    if (closes('}')) {
      return true;
    }
    for (;;) {
      std::string_view name;
      bool more = false;
      if (!key(name) || !member(name) || !separator('}', more)) {
        return false;
      }
      if (!more) {
        return true;
      }
    }
  }
  // An array; `element()` reads each element.
  template <typename F> bool array(F &&element) {
    if (!open('[')) {
      return false;
    }
    if (closes(']')) {
      return true;
    }
    for (;;) {
      bool more = false;
      if (!element() || !separator(']', more)) {
        return false;
      }
      if (!more) {
        return true;
      }
    }
  }
  // True when only white space is left.
  bool atEnd() {
    skipSpace();
    return at_ == end_;
  }

private:
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }
  bool open(char bracket) {
    skipSpace();
    if (at_ == end_ || *at_ != bracket) {
      return false;
    }
    ++at_;
    return true;
  }
  bool closes(char bracket) {
    skipSpace();
    if (at_ != end_ && *at_ == bracket) {
      ++at_;
      return true;
    }
    return false;
  }
  bool separator(char bracket, bool &more) {
    skipSpace();
    if (at_ != end_ && (*at_ == ',' || *at_ == bracket)) {
      more = *at_++ == ',';
      return true;
    }
    return false;
  }
  // The string whose opening quote is next, unescaped into `out`.
  bool stringAfterQuote(std::string &out);
  bool plainStringAfterQuote(std::string_view &out);
  bool key(std::string_view &out) {
    if (!plainString(out)) {
      return false;
    }
    skipSpace();
    if (at_ == end_ || *at_ != ':') {
      return false;
    }
    ++at_;
    return true;
  }

  const char *at_;
  const char *end_;
};

// A value whose codec reads it straight from text.
template <typename T>
concept TextReadable = requires(JSONTextReader &in, T &out) {
  { JSONCodec<T>::read(in, out) } -> std::same_as<bool>;
};

namespace ProtocolJSON {

// Compact UTF-8 text with sorted keys and unescaped "/"; a non-finite number fails with an
// EncodingError and nothing is produced. Ill-formed UTF-8 inside strings is replaced by U+FFFD.
std::string encode(const Json &value);

// Written directly (see JSONTextWriter); where that fails (a non-finite number, a record that
// refuses to be written) the value is encoded through its tree, which reports the failure with
// its path.
template <typename T> std::string encode(const T &value) {
  std::string text;
  JSONTextWriter out(text);
  try {
    writeJSONValue(value, out);
  } catch (const EncodingError &) {
    return encode(JSONCodec<T>::encode(value));
  }
  if (out.failed()) {
    return encode(JSONCodec<T>::encode(value));
  }
  return text;
}

// Appends the value's text to `text` (as encode writes it), so one buffer serves many writes.
template <typename T> void encodeInto(const T &value, std::string &text) {
  const std::size_t start = text.size();
  JSONTextWriter out(text);
  bool written = true;
  try {
    writeJSONValue(value, out);
  } catch (const EncodingError &) {
    written = false;
  }
  if (!written || out.failed()) {
    text.resize(start);
    text += encode(JSONCodec<T>::encode(value));
  }
}

// Parses JSON text; invalid JSON (or nesting deeper than `maxDepth`) fails as data-corrupted.
inline constexpr std::size_t maxDepth = 512;
Json parse(std::string_view text);

// Reads a parsed value, or JSON text, as T.
template <typename T> T decodeValue(const Json &value) { return JSONReader(value).read<T>(); }

// True when JSONTextReader read the whole text into `value`; where it did not, `value` may be
// partly written.
template <typename T> bool readDirectlyInto(std::string_view text, T &value) {
  JSONTextReader in(text);
  return JSONCodec<T>::read(in, value) && in.atEnd();
}
// The value read straight from the text, or nothing where that reader leaves the text to the
// tree.
template <typename T> std::optional<T> readDirectly(std::string_view text) {
  if constexpr (TextReadable<T> && std::is_default_constructible_v<T>) {
    T value{};
    if (readDirectlyInto(text, value)) {
      return value;
    }
  }
  return std::nullopt;
}
// Read straight from the text where it can be, else through the tree. The document parsed for
// the tree is read once and dropped: strings move out of it (see JSONReader::take).
template <typename T> T decode(std::string_view text) {
  if constexpr (TextReadable<T> && std::is_default_constructible_v<T>) {
    // One value throughout, so that it is returned in place.
    T value{};
    if (!readDirectlyInto(text, value)) {
      Json document = parse(text);
      value = JSONReader(document, JSONReader::OwnedDocument{}).read<T>();
    }
    return value;
  } else {
    Json value = parse(text);
    return JSONReader(value, JSONReader::OwnedDocument{}).read<T>();
  }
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
  static bool read(JSONTextReader &in, std::string &out) { return in.string(out); }
  static std::string decode(const JSONReader &reader) {
    if (!reader.value().is_string()) {
      detail::throwTypeMismatch(reader, "String");
    }
    if (reader.consumable()) {
      // The document is the decode's own and this string is read once.
      return std::move(const_cast<Json &>(reader.value()).get_ref<std::string &>());
    }
    return reader.value().get_ref<const std::string &>();
  }
  static Json encode(const std::string &value) { return value; }
  static void write(const std::string &value, JSONTextWriter &out) { out.string(value); }
};

template <> struct JSONCodec<bool> {
  static bool decode(const JSONReader &reader) {
    if (!reader.value().is_boolean()) {
      detail::throwTypeMismatch(reader, "Bool");
    }
    return reader.value().get<bool>();
  }
  static bool read(JSONTextReader &in, bool &out) { return in.boolean(out); }
  static Json encode(bool value) { return value; }
  static void write(bool value, JSONTextWriter &out) { out.boolean(value); }
};

template <> struct JSONCodec<double> {
  static double decode(const JSONReader &reader) {
    if (!reader.value().is_number()) {
      detail::throwTypeMismatch(reader, "Double");
    }
    return reader.value().get<double>();
  }
  static Json encode(double value) { return value; }
  static void write(double value, JSONTextWriter &out) { out.number(value); }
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
  // The same range rules; a number with a fraction or an exponent is left to the tree.
  static bool read(JSONTextReader &in, T &out) {
    bool negative = false;
    std::int64_t negativeValue = 0;
    std::uint64_t value = 0;
    if (!in.integer(negative, negativeValue, value)) {
      return false;
    }
    if (negative) {
      if (std::is_unsigned_v<T>
              ? negativeValue != 0
              : negativeValue < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return false;
      }
      out = static_cast<T>(negativeValue);
      return true;
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }
  static Json encode(T value) { return value; }
  static void write(T value, JSONTextWriter &out) {
    if constexpr (std::is_unsigned_v<T>) {
      out.integer(static_cast<std::uint64_t>(value));
    } else {
      out.integer(static_cast<std::int64_t>(value));
    }
  }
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
  // A word written with escapes is left to the tree.
  static bool read(JSONTextReader &in, E &out) {
    std::string_view text;
    if (!in.plainString(text)) {
      return false;
    }
    auto value = fromWire<E>(text);
    if (!value) {
      return false;
    }
    out = *value;
    return true;
  }
  static Json encode(E value) { return std::string(toWire(value)); }
  static void write(E value, JSONTextWriter &out) { out.string(toWire(value)); }
};

template <typename T> struct JSONCodec<std::vector<T>> {
  static std::vector<T> decode(const JSONReader &reader) {
    const auto &array = reader.array();
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      out.push_back(reader.template readElement<T>(i, array[i]));
    }
    return out;
  }
  static bool read(JSONTextReader &in, std::vector<T> &out) requires TextReadable<T> {
    out.clear();
    return in.array([&] {
      T element{};
      if (!JSONCodec<T>::read(in, element)) {
        return false;
      }
      out.push_back(std::move(element));
      return true;
    });
  }
  static Json encode(const std::vector<T> &values) {
    Json out = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
      out.push_back(encodeMember(i, values[i]));
    }
    return out;
  }
  static void write(const std::vector<T> &values, JSONTextWriter &out) {
    out.beginArray();
    for (const auto &value : values) {
      out.element();
      writeJSONValue(value, out);
    }
    out.endArray();
  }
};

template <typename T> struct JSONCodec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JSONReader &reader) {
    std::map<std::string, T> out;
    for (const auto &[key, value] : reader.object()) {
      out.emplace(key, reader.template readMember<T>(key, value));
    }
    return out;
  }
  // A repeated key is left to the tree.
  static bool read(JSONTextReader &in, std::map<std::string, T> &out) requires TextReadable<T> {
    out.clear();
    return in.object([&](std::string_view key) {
      auto [member, added] = out.try_emplace(std::string(key));
      return added && JSONCodec<T>::read(in, member->second);
    });
  }
  static Json encode(const std::map<std::string, T> &values) {
    Json out = Json::object();
    for (const auto &[key, value] : values) {
      out[key] = encodeMember(key, value);
    }
    return out;
  }
  // The map's order is the sorted key order of the text.
  static void write(const std::map<std::string, T> &values, JSONTextWriter &out) {
    out.beginObject();
    for (const auto &[key, value] : values) {
      out.key(key);
      writeJSONValue(value, out);
    }
    out.endObject();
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
  static bool read(JSONTextReader &in, std::optional<T> &out) requires TextReadable<T> {
    if (in.null()) {
      out.reset();
      return true;
    }
    return JSONCodec<T>::read(in, out.emplace());
  }
  static Json encode(const std::optional<T> &value) {
    return value ? JSONCodec<T>::encode(*value) : Json();
  }
  static void write(const std::optional<T> &value, JSONTextWriter &out) {
    if (value) {
      writeJSONValue(*value, out);
    } else {
      out.null();
    }
  }
};

// A raw JSON value, kept as it stands.
template <> struct JSONCodec<Json> {
  static Json decode(const JSONReader &reader) { return reader.value(); }
  static Json encode(const Json &value) { return value; }
  static void write(const Json &value, JSONTextWriter &out) { out.value(value); }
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
  // Records that read themselves straight from text (`static bool readJSON(JSONTextReader &,
  // T &)`, false where the tree must decide).
  static bool read(JSONTextReader &in, T &out) requires
      requires(JSONTextReader &reader, T &record) {
    { T::readJSON(reader, record) } -> std::same_as<bool>;
  }
  { return T::readJSON(in, out); }
  static Json encode(const T &value) { return value.toJSON(); }
  static void write(const T &value, JSONTextWriter &out) {
    if constexpr (requires { value.writeJSON(out); }) {
      value.writeJSON(out);
    } else {
      out.value(value.toJSON());
    }
  }
};

} // namespace kestro
