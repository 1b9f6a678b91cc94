/*
 * Turns JSON trees and plain values into text and text back into trees, and gives decode errors
 * their coding path. A reader made for a member read in place keeps a pointer to its parent, and
 * the path is put together by walking those pointers only when an error or a copy needs it.
 * Writing appends to a string the caller owns and records failure in a flag; encoding a tree
 * searches for the offending number only after the write has failed. Parsing tries the fast reader
 * first and the library's parser second, and turns the failures of both into DecodingError.
 */
#include "protocol/codec/ProtocolJSON.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include "protocol/codec/JSONText.hpp"

namespace kestro {

// Object members are found by the key as it is given: the library's object compares keys with
// std::less<>, so no string is made for a lookup.
bool JSONReader::contains(std::string_view key) const {
  // object() throws a type mismatch when this value is not an object, so false here means absent
  // or null.
  const auto &members = object();
  auto it = members.find(key);
  return it != members.end() && !it->second.is_null();
}

Json::object_t::const_iterator JSONReader::requiredMember(std::string_view key) const {
  const auto &members = object();
  auto it = members.find(key);
  if (it == members.end()) {
    CodingPath where = path();
    where.emplace_back(std::string(key));
    throw DecodingError(DecodingError::Kind::keyNotFound, std::move(where),
                        "No value associated with key \"" + std::string(key) + "\"");
  }
  // Null is told apart from absent, so the two reach the caller as different error kinds.
  if (it->second.is_null()) {
    CodingPath where = path();
    where.emplace_back(std::string(key));
    throw DecodingError(DecodingError::Kind::valueNotFound, std::move(where),
                        "Expected a value for key \"" + std::string(key) + "\" but found null");
  }
  return it;
}

JSONReader JSONReader::member(std::string_view key) const {
  auto it = requiredMember(key);
  // The child holds its whole path and no parent pointer, so it may outlive this reader, though
  // not the document.
  return child(it->first, it->second);
}

CodingPath JSONReader::path() const {
  if (parent_ == nullptr) {
    return path_;
  }
  CodingPath out;
  appendPath(out);
  return out;
}

void JSONReader::appendPath(CodingPath &path) const {
  if (parent_ == nullptr) {
    path.insert(path.end(), path_.begin(), path_.end());
    return;
  }
  // The parent goes first, so keys come outermost first: a reader for "b" inside element 2 of "a"
  // yields a, 2, b.
  parent_->appendPath(path);
  if (isIndex_) {
    path.emplace_back(index_);
  } else {
    path.emplace_back(std::string(key_));
  }
}

const Json::object_t &JSONReader::object() const {
  if (!value_->is_object()) {
    detail::throwTypeMismatch(*this, "Dictionary");
  }
  return value_->get_ref<const Json::object_t &>();
}

const Json::array_t &JSONReader::array() const {
  if (!value_->is_array()) {
    detail::throwTypeMismatch(*this, "Array");
  }
  return value_->get_ref<const Json::array_t &>();
}

// The key is not looked up, so a rule about an absent member can be reported too.
void JSONReader::fail(std::string_view key, std::string message) const {
  CodingPath where = path();
  where.emplace_back(std::string(key));
  throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(where), std::move(message));
}

void JSONReader::failHere(DecodingError::Kind kind, std::string message) const {
  throw DecodingError(kind, path(), std::move(message));
}

JSONReader JSONReader::child(CodingKey key, const Json &value) const {
  // Sized once: a copy of the path and then one more key would allocate twice.
  CodingPath where = path();
  where.push_back(std::move(key));
  return JSONReader(value, std::move(where));
}

namespace detail {

void throwTypeMismatch(const JSONReader &reader, const char *expected) {
  const char *found = reader.value().is_null() ? "null" : reader.value().type_name();
  // Null is reported as a missing value, not as a wrong type.
  reader.failHere(reader.value().is_null() ? DecodingError::Kind::valueNotFound
                                           : DecodingError::Kind::typeMismatch,
                  std::string("Expected to decode ") + expected + " but found " + found +
                      " instead.");
}

void throwNotFit(const JSONReader &reader, const char *type) {
  reader.failHere(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" +
                                                          reader.value().dump() +
                                                          "> does not fit in " + type + ".");
}

} // namespace detail

// ---- JSONTextWriter -------------------------------------------------------------------------

void JSONTextWriter::key(std::string_view name) {
  // separate() looks at the last character written, so beginObject must have run before the first
  // key.
  separate();
  JSONText::writeString(name, out_);
  out_ += ':';
}

void JSONTextWriter::integer(std::int64_t value) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to `end`.
  std::array<char, 24> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out_.append(digits.data(), end);
}

void JSONTextWriter::integer(std::uint64_t value) {
  std::array<char, 24> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out_.append(digits.data(), end);
}

void JSONTextWriter::number(double value) {
  // The library would dump NaN or infinity as null, which would pass for a real value.
  if (!std::isfinite(value)) {
    failed_ = true;
    return;
  }
  // The library's own shortest round-trip form, as a tree's number is written.
  out_ += Json(value).dump();
}

void JSONTextWriter::string(std::string_view text) { JSONText::writeString(text, out_); }

void JSONTextWriter::value(const Json &value) {
  if (!JSONText::write(value, out_)) {
    failed_ = true;
  }
}

namespace ProtocolJSON {
namespace {

// Walks depth first with `path` naming the current value, and throws at the first non-finite
// number: {"a": [1, NaN]} fails at a, 1. Each key is popped after its value, so siblings start
// from the same path.
void checkFinite(const Json &value, CodingPath &path) {
  switch (value.type()) {
  case Json::value_t::number_float:
    if (!std::isfinite(value.get<double>())) {
      throw EncodingError(path, "Unable to encode " + std::to_string(value.get<double>()) +
                                    " directly in JSON.");
    }
    break;
  case Json::value_t::array:
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.emplace_back(i);
      checkFinite(value[i], path);
      path.pop_back();
    }
    break;
  case Json::value_t::object:
    for (const auto &[key, member] : value.items()) {
      path.emplace_back(key);
      checkFinite(member, path);
      path.pop_back();
    }
    break;
  default:
    break;
  }
}

} // namespace

std::string encode(const Json &value) {
  std::string out;
  if (!JSONText::write(value, out)) {
    CodingPath path;
    // The write fails only at a non-finite number, so this walk finds it and throws; the
    // incomplete text is never returned.
    checkFinite(value, path);
  }
  return out;
}

Json parse(std::string_view text) {
  try {
    if (auto value = JSONText::readCommon(text)) {
      // Moved, since returning *value would copy the whole tree.
      return std::move(*value);
    }
    return JSONText::readWithLibrary(text);
  } catch (const JSONText::NestedTooDeep &) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        "The given data was not valid JSON: nested too deeply.");
  } catch (const Json::exception &error) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        std::string("The given data was not valid JSON: ") + error.what());
  }
}

std::string timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970: half a second before the epoch gives 23:59:59
  // of the day before, where a plain cast would give 00:00:00.
  const auto seconds = floor<std::chrono::seconds>(instant);
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day date{days};
  // With days floored too, the remainder lies within 0 to 86399 seconds; 34200 gives 09:30:00.
  const hh_mm_ss<std::chrono::seconds> time{seconds - days};
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buffer.data();
}

} // namespace ProtocolJSON
} // namespace kestro
