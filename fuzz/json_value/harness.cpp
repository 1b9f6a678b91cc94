// The dynamic JSON value of the agent protocols: whatever parses writes one line that parses
// back to an equal value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector_kit/rpc/JSONValue.hpp"
#include "fuzz/FuzzSupport.hpp"

KESTRO_FUZZ_TARGET(json_value) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<kestro::JSONValue> value;
  try {
    value.emplace(kestro::JSONValue::parse(text));
  } catch (const kestro::DecodingError &) {
    return 0;
  }
  std::string line;
  try {
    line = value->acpLineOrThrow();
  } catch (const kestro::EncodingError &) {
    return 0; // a number too large for a double reads as infinity and cannot be written back
  }
  if (line.find('\n') != std::string::npos ||
      !(kestro::JSONValue::parse(line).acpLineOrThrow() == line)) {
    kestro::fuzz::fail();
  }
  return 0;
}
