#pragma once

// What the harnesses share: views of the input, and the check that whatever a decoder accepts
// writes and reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/codec/DecodingError.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::fuzz {

// The input split into a selector byte (0 when empty) and the rest.
struct Input {
  Input(const std::uint8_t *data, std::size_t size)
      : selector(size > 0 ? data[0] : 0),
        rest(reinterpret_cast<const char *>(data) + (size > 0), size > 0 ? size - 1 : 0) {}
  std::uint8_t selector;
  std::string_view rest;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t *>(rest.data()), rest.size()};
  }
};

// A failed property: stop here so that the fuzzer keeps the input.
[[noreturn]] inline void fail() { std::abort(); }

// Reads `text` as T; when it reads, writing it must work and reading the written text back must
// write the same text again.
template <typename T> void decodesAndRoundTrips(std::string_view text) {
  std::optional<T> value;
  try {
    value.emplace(ProtocolJSON::decode<T>(text));
  } catch (const DecodingError &) {
    return;
  }
  const std::string written = ProtocolJSON::encode(*value);
  const std::string again = ProtocolJSON::encode(ProtocolJSON::decode<T>(written));
  if (again != written) {
    fail();
  }
}

} // namespace kestro::fuzz
