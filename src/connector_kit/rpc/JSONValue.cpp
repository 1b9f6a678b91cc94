/*
 * Holds a JSON value as one of seven variant alternatives and converts it to and from the Json
 * tree that the text readers and writers use. Text comes in through `parse`, which reads it into a
 * Json tree that `fromJSON` copies node by node; it goes out through `toJSON`, which copies the
 * tree back for encoding or printing. Arrays and objects sit behind shared pointers to const, so
 * values may share one subtree. Accessors report a wrong kind with an empty optional or a null
 * pointer, and `hash` must keep agreeing with `==`.
 */
#include "connector_kit/rpc/JSONValue.hpp"

#include <bit>
#include <cmath>

#include "protocol/codec/LaxJSON.hpp"

namespace kestro {

namespace {

// Two exact powers of two bound the 64-bit integers: -2^63 <= x < 2^63.
constexpr double twoToThe63 = 9223372036854775808.0;

// Converts only when nothing is lost: 3.0 gives 3, while 2.5, NaN and the infinities give nothing.
// The upper bound is exclusive because 2^63 itself does not fit, and casting a double outside the
// range is undefined behaviour, so the checks must come before the cast.
std::optional<std::int64_t> wholeInt64(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value || value < -twoToThe63 ||
      value >= twoToThe63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Depends on the order of its arguments, so a chain of calls gives [1,2] and [2,1] different
// seeds.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
  return mix(seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)));
}

} // namespace

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string_view, JSONValue>> members) {
  Object object;
  for (const auto &[key, value] : members) {
    // A key given twice keeps its last value.
    object.insert_or_assign(std::string(key), value);
  }
  return object;
}

JSONValue::Kind JSONValue::kind() const {
  // The numbers are positions in the variant `storage_`; reordering its alternatives means
  // changing these cases too.
  switch (storage_.index()) {
  case 0:
    return Kind::null;
  case 1:
    return Kind::boolean;
  case 2:
    return Kind::integer;
  case 3:
    return Kind::floating;
  case 4:
    return Kind::string;
  case 5:
    return Kind::array;
  default:
    return Kind::object;
  }
}

std::optional<bool> JSONValue::boolValue() const {
  if (const bool *value = std::get_if<bool>(&storage_)) {
    return *value;
  }
  return std::nullopt;
}

// Accepts a floating value that is whole and in range, so 4.0 reads as 4 but 4.5 as nothing.
// Booleans and numeric texts are not converted.
std::optional<std::int64_t> JSONValue::intValue() const {
  if (const auto *value = std::get_if<std::int64_t>(&storage_)) {
    return *value;
  }
  if (const auto *value = std::get_if<double>(&storage_)) {
    return wholeInt64(*value);
  }
  return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
  if (const auto *value = std::get_if<double>(&storage_)) {
    return *value;
  }
  if (const auto *value = std::get_if<std::int64_t>(&storage_)) {
    // Integers beyond 2^53 in size may be rounded here: 9007199254740993 becomes 9007199254740992.
    return static_cast<double>(*value);
  }
  return std::nullopt;
}

const std::string *JSONValue::stringValue() const { return std::get_if<std::string>(&storage_); }

const JSONValue::Array *JSONValue::arrayValue() const {
  if (const auto *array = std::get_if<std::shared_ptr<const Array>>(&storage_)) {
    return array->get();
  }
  return nullptr;
}

const JSONValue::Object *JSONValue::objectValue() const {
  if (const auto *object = std::get_if<std::shared_ptr<const Object>>(&storage_)) {
    return object->get();
  }
  return nullptr;
}

// Null means either that this is not an object or that the key is absent. A member whose value is
// JSON null still gives a non-null pointer.
const JSONValue *JSONValue::operator[](std::string_view key) const {
  const Object *object = objectValue();
  if (object == nullptr) {
    return nullptr;
  }
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

const std::string *JSONValue::stringMember(std::string_view key) const {
  const JSONValue *member = (*this)[key];
  return member == nullptr ? nullptr : member->stringValue();
}

const JSONValue *JSONValue::element(std::uint64_t index) const {
  const Array *array = arrayValue();
  if (array == nullptr || index >= array->size()) {
    return nullptr;
  }
  return &(*array)[index];
}

// Stops at the first key that is missing or met on something other than an object. With no keys it
// returns this value itself.
const JSONValue *JSONValue::pathOf(std::initializer_list<std::string_view> keys) const {
  const JSONValue *current = this;
  for (std::string_view key : keys) {
    current = (*current)[key];
    if (current == nullptr) {
      return nullptr;
    }
  }
  return current;
}

bool JSONValue::operator==(const JSONValue &other) const {
  // Kinds are compared before contents, so an integer 1 and a floating 1.0 are unequal.
  if (storage_.index() != other.storage_.index()) {
    return false;
  }
  switch (kind()) {
  case Kind::null:
    return true;
  case Kind::boolean:
    return std::get<bool>(storage_) == std::get<bool>(other.storage_);
  case Kind::integer:
    return std::get<std::int64_t>(storage_) == std::get<std::int64_t>(other.storage_);
  case Kind::floating:
    return std::get<double>(storage_) == std::get<double>(other.storage_);
  case Kind::string:
    return std::get<std::string>(storage_) == std::get<std::string>(other.storage_);
  case Kind::array: {
    const Array *mine = arrayValue();
    const Array *theirs = other.arrayValue();
    // The same shared array needs no walk; otherwise the elements are compared in depth.
    return mine == theirs || *mine == *theirs;
  }
  case Kind::object: {
    const Object *mine = objectValue();
    const Object *theirs = other.objectValue();
    return mine == theirs || *mine == *theirs;
  }
  }
  return false;
}

std::size_t JSONValue::hash() const {
  // Case numbers: null 0, bool 1, int 2, double 3, string 4, array 5, object 6.
  switch (kind()) {
  case Kind::null:
    return mix(0);
  case Kind::boolean:
    return combine(1, std::get<bool>(storage_) ? 1 : 0);
  case Kind::integer:
    return combine(2, static_cast<std::uint64_t>(std::get<std::int64_t>(storage_)));
  case Kind::floating: {
    double value = std::get<double>(storage_);
    // The two zeros compare equal but differ in their bits, so without this step equal values
    // would hash differently.
    if (value == 0.0) {
      value = 0.0; // -0.0 hashes as +0.0
    }
    return combine(3, std::bit_cast<std::uint64_t>(value));
  }
  case Kind::string:
    return combine(4, std::hash<std::string>()(std::get<std::string>(storage_)));
  case Kind::array: {
    const Array &array = *arrayValue();
    std::uint64_t seed = combine(5, array.size());
    for (const JSONValue &element : array) {
      seed = combine(seed, element.hash());
    }
    return seed;
  }
  case Kind::object: {
    // Members are hashed on their own and summed, so their order does not matter.
    std::uint64_t sum = 0;
    for (const auto &[key, value] : *objectValue()) {
      // Each member is mixed before the sum so that a key stays tied to its value; the unsigned
      // sum may wrap harmlessly.
      sum += mix(combine(std::hash<std::string>()(key), value.hash()));
    }
    return combine(6, sum);
  }
  }
  return 0;
}

Json JSONValue::toJSON() const {
  switch (kind()) {
  case Kind::null:
    return nullptr;
  case Kind::boolean:
    return std::get<bool>(storage_);
  case Kind::integer:
    return std::get<std::int64_t>(storage_);
  case Kind::floating:
    return std::get<double>(storage_);
  case Kind::string:
    return std::get<std::string>(storage_);
  case Kind::array: {
    Json out = Json::array();
    for (const JSONValue &element : *arrayValue()) {
      out.push_back(element.toJSON());
    }
    return out;
  }
  case Kind::object: {
    Json out = Json::object();
    for (const auto &[key, value] : *objectValue()) {
      out[key] = value.toJSON();
    }
    return out;
  }
  }
  return nullptr;
}

JSONValue JSONValue::fromJSON(const Json &json) {
  switch (json.type()) {
  case Json::value_t::null:
    return nullptr;
  case Json::value_t::boolean:
    return json.get<bool>();
  case Json::value_t::number_integer:
    return json.get<std::int64_t>();
  case Json::value_t::number_unsigned:
    return json.get<std::uint64_t>(); // beyond the signed range it becomes a double
  case Json::value_t::number_float: {
    double value = json.get<double>();
    // Whole numbers are stored as integers however they were written, so 1.0 and 1 read from text
    // are equal and hash alike.
    if (auto whole = wholeInt64(value)) {
      return *whole;
    }
    return value;
  }
  case Json::value_t::string:
    return json.get_ref<const std::string &>();
  case Json::value_t::array: {
    Array array;
    array.reserve(json.size());
    for (const Json &element : json) {
      array.push_back(fromJSON(element));
    }
    return array;
  }
  case Json::value_t::object: {
    Object object;
    for (const auto &[key, value] : json.items()) {
      object.emplace(key, fromJSON(value));
    }
    return object;
  }
  default:
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "无法识别的 JSON 值");
  }
}

JSONValue JSONValue::parse(std::string_view text) {
  try {
    // The strict reader goes first, so the lenient one sees only text that failed with a
    // DecodingError; other exceptions pass straight through.
    return fromJSON(ProtocolJSON::parse(text));
  } catch (const DecodingError &) {
    // Read as the lenient reader reads other programs' text, or the refusal stands.
    if (auto repaired = LaxJSON::parse(text)) {
      return fromJSON(*repaired);
    }
    // Rethrows the first reader's error, so the caller learns why the text was refused as strict
    // JSON.
    throw;
  }
}

std::string JSONValue::acpLineOrThrow() const { return ProtocolJSON::encode(toJSON()); }

std::ostream &operator<<(std::ostream &out, const JSONValue &value) {
  // Prints on one line. Invalid UTF-8 is replaced rather than thrown on, so the output can differ
  // from the stored text.
  return out << value.toJSON().dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace kestro
