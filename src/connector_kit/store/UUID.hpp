#pragma once

// A random 128-bit identifier (version 4), used where a run or a background job needs a name
// that no other can share: live-ownership tokens, inspection ids.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace kestro {

class UUID {
public:
  // Fresh bytes from the system's secure random source.
  static UUID random();

  // The usual 36-character lower-case form.
  std::string text() const;

  bool operator==(const UUID &) const = default;
  std::strong_ordering operator<=>(const UUID &) const = default;

private:
  std::array<std::uint8_t, 16> bytes_{};
};

} // namespace kestro
