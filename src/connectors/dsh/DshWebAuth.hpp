#pragma once

// Signing in to the harness's local web service: the browser-session key read from the harness's
// own credentials file, strict unpadded base64url, and the signed cookie bound to one service
// address. Pure functions; nothing here stores, logs or writes the key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/dsh/DshPaths.hpp"

namespace kestro::dsh {

// The 32-byte symmetric key that signs the web service's cookies. Copies are plain values.
using DshBrowserSecret = std::vector<std::uint8_t>;

namespace DshWebCredentials {

inline constexpr std::string_view recordKey = "client-connection/browser-session";
inline constexpr std::size_t secretBytes = 32;

// The key of `<home>/.credentials.yaml`; nothing when the file is missing or unreadable, or holds
// no well-formed key. Never throws.
std::optional<DshBrowserSecret> loadBrowserSessionSecret(const DshPaths &paths);
// The key from the file's text: `secret:` inside `payload:` inside the record.
std::optional<DshBrowserSecret> browserSessionSecret(std::string_view yaml);

} // namespace DshWebCredentials

namespace DshBase64URL {
// Canonical unpadded base64url only: no padding, no other alphabet, no stray trailing bits.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
} // namespace DshBase64URL

namespace DshWebCookie {

inline constexpr std::int64_t defaultLifetime = 3600; // seconds

// "dsh-auth-" and the base64url SHA-256 of the authority ("127.0.0.1:<port>").
std::string name(std::string_view authority);
// The base64url of {"version":1,"authority":…,"issuedAt":…,"expiresAt":…}.
std::string body(std::string_view authority, std::int64_t issuedAtMs, std::int64_t expiresAtMs);
// "v1.<body>.<HMAC-SHA-256 of the body text>".
std::string value(const DshBrowserSecret &secret, std::string_view authority,
                  std::int64_t issuedAtMs, std::int64_t expiresAtMs);
// "<name>=<value>", issued 5 s before `now` and valid for `lifetime` seconds.
std::string header(const DshBrowserSecret &secret, std::string_view authority, WallTime now,
                   double lifetime = static_cast<double>(defaultLifetime));

} // namespace DshWebCookie

} // namespace kestro::dsh
