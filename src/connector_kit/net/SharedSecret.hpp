#pragma once

// The shared secret of a loopback server: made fresh at every start, published in an
// owner-only file in curl's configuration syntax, and required (or checked when present) in a
// request header before a route handler sees the request.

#include <string>
#include <string_view>

namespace kestro {

struct SharedSecret {
  enum class Enforcement {
    required,    // a request without the header is refused
    whenPresent, // a request without the header is let through; a wrong one is refused
  };

  static constexpr std::string_view headerName = "X-Kestro-Hook-Secret";
  static constexpr std::string_view defaultFileName = "agent-secret.curlrc";

  // The name of the secret file inside the server's support folder.
  std::string fileName{defaultFileName};
  Enforcement enforcement = Enforcement::required;

  bool operator==(const SharedSecret &) const = default;

  // What the hooks server uses: the default file, the header required.
  static SharedSecret platformDefault() { return {}; }

  // 64 lower-case hexadecimal characters encoding 32 bytes of the system's random generator.
  static std::string makeSecret();

  // Compares two texts byte by byte in a time that depends only on their lengths.
  static bool constantTimeEquals(std::string_view a, std::string_view b);

  // The secret file's content: one curl configuration line that adds the header.
  static std::string fileText(std::string_view secret);
};

} // namespace kestro
