// The admin socket's lines: requests a local process sends the daemon, and the answers the
// console and the tray read back. The first byte picks the side; the rest is the line. Whatever
// decodes writes a line that decodes to an equal value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"

namespace {

template <typename T> void linesRoundTrip(std::string_view line) {
  std::optional<T> value;
  try {
    value.emplace(T::decodeLine(line));
  } catch (const kestro::DecodingError &) {
    return;
  }
  std::string written;
  try {
    written = value->encodeLine();
  } catch (const kestro::EncodingError &) {
    return; // a number too large for a double reads as infinity and cannot be written back
  }
  if (written.find('\n') != std::string::npos || !(T::decodeLine(written) == *value)) {
    kestro::fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(admin) {
  const kestro::fuzz::Input input(data, size);
  if (input.selector % 2 == 0) {
    linesRoundTrip<kestro::AdminRequest>(input.rest);
  } else {
    linesRoundTrip<kestro::AdminResponse>(input.rest);
  }
  return 0;
}
