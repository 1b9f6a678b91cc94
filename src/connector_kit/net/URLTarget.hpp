#pragma once

// Where an outgoing HTTP or WebSocket URL leads: the host to connect to, the port, the Host
// header and the request target. The one reading of such URLs for the host's network clients.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/Error.hpp"

namespace kestro {

// A URL a client refuses before any network activity; the text says why.
class InvalidURLTarget : public Error {
public:
  using Error::Error;
};

struct URLTarget {
  bool secure = false;
  std::string host; // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;
  std::string path; // path and query, never empty

  // Reads an absolute URL of scheme `plainScheme` or `secureScheme` (any letter case). The host
  // must be an address or a plain name (letters, digits, '-', '.', '_'), the port 1…65535 in
  // digits only (the scheme's default when absent) with the path starting with "/" right after
  // it (`net::addressProblem`), and the plain scheme is taken only for loopback hosts. Throws
  // InvalidURLTarget.
  static URLTarget parse(std::string_view url, std::string_view plainScheme,
                         std::string_view secureScheme);
};

} // namespace kestro
