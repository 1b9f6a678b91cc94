/*
 * Implements the read position over a parsed JSON tree, and the conversions between tree, text and
 * timestamp. Decoding goes from parse to a JSONReader, which holds a pointer into the tree and the
 * coding path down to that value; member and child step deeper by making a new reader with a
 * longer path. The tree is not copied, so it has to outlive its readers.
 */
#include "protocol/ProtocolJSON.hpp"

#include <array>
#include <cstdio>

#include "protocol/JSONText.hpp"

namespace kestro {

// Object members are found by the key as it is given: the library's object compares keys with
// std::less<>, so no string is made for a lookup.
bool JSONReader::contains(std::string_view key) const {
  const auto &members = object();
  auto it = members.find(key);
  return it != members.end() && !it->second.is_null();
}

// Precondition: contains(key) is true, as optional checks first. The iterator is dereferenced
// without a test for the end.
JSONReader JSONReader::memberUnchecked(std::string_view key) const {
  const auto &members = object();
  return child(std::string(key), members.find(key)->second);
}

JSONReader JSONReader::member(std::string_view key) const {
  const auto &members = object();
  auto it = members.find(key);
  if (it == members.end()) {
    CodingPath where = path_;
    where.emplace_back(std::string(key));
    throw DecodingError(DecodingError::Kind::keyNotFound, std::move(where),
                        "No value associated with key \"" + std::string(key) + "\"");
  }
  // This test runs before the codec sees the value, so even required<std::optional<int>> fails on
  // null instead of giving an empty optional.
  if (it->second.is_null()) {
    CodingPath where = path_;
    where.emplace_back(std::string(key));
    throw DecodingError(DecodingError::Kind::valueNotFound, std::move(where),
                        "Expected a value for key \"" + std::string(key) + "\" but found null");
  }
  return child(std::string(key), it->second);
}

const Json::object_t &JSONReader::object() const {
  // get_ref would throw a library exception for another type; checking first gives a DecodingError
  // that carries the path.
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

// The key is only added to the path and not looked up, so a rule about an absent member can be
// reported against it too.
void JSONReader::fail(std::string_view key, std::string message) const {
  CodingPath where = path_;
  where.emplace_back(std::string(key));
  throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(where), std::move(message));
}

void JSONReader::failHere(DecodingError::Kind kind, std::string message) const {
  throw DecodingError(kind, path_, std::move(message));
}

JSONReader JSONReader::child(CodingKey key, const Json &value) const {
  // Sized once: a copy of the path and then one more key would allocate twice.
  CodingPath where;
  where.reserve(path_.size() + 1);
  where.insert(where.end(), path_.begin(), path_.end());
  where.push_back(std::move(key));
  return JSONReader(value, std::move(where));
}

namespace detail {

void throwTypeMismatch(const JSONReader &reader, const char *expected) {
  const char *found = reader.value().is_null() ? "null" : reader.value().type_name();
  // Null gets its own kind, in line with member(): reading [1, null] as a vector of int fails with
  // value-not-found at index 1, while [1, "a"] fails there with type-mismatch.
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

namespace ProtocolJSON {
namespace {

// Walks the tree depth first and throws at the first non-finite number. The whole walk shares one
// path: each key or index is popped after its recursive call, so at the throw the path holds just
// the way down. For an object whose member a is the list [1.0, NaN], that is a, then index 1.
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
  // The tree is walked for a path only after write has returned false. When checkFinite throws,
  // the partial text in out is dropped with it.
  if (!JSONText::write(value, out)) {
    CodingPath path;
    checkFinite(value, path);
  }
  return out;
}

Json parse(std::string_view text) {
  try {
    // No value from readCommon is not yet an error: the same text then goes to readWithLibrary.
    // Exceptions of the two handled types become data-corrupted errors with an empty path.
    if (auto value = JSONText::readCommon(text)) {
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
  // floor rounds towards the past before 1970 too, where a plain duration_cast would round towards
  // zero: half a second before the epoch gives 1969-12-31T23:59:59Z.
  const auto seconds = floor<std::chrono::seconds>(instant);
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day date{days};
  // As days was floored as well, the difference lies between 0 and 86399 seconds, also for
  // instants before the epoch.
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
