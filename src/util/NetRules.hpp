#pragma once

// Which hosts and peers count as this computer. One rule for the whole program, so that what the
// settings accept as a relay is exactly what the transport will then connect to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

// A URL host that can only mean this computer, and so the only kind a plain http or ws URL may
// name: "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 in its standard dotted
// form (four decimal groups 0 to 255, no leading zeros), or the IPv6 loopback address "::1"
// (brackets optional). Other spellings of these addresses ("127.000.000.001", "0x7f.1",
// "0:0:0:0:0:0:0:1") are not recognised, and so never pass as loopback.
bool isLoopbackHost(std::string_view host);

// The numeric address of an accepted connection's peer, as the socket layer prints it, when it is
// this computer: a loopback host as above, also mapped into IPv6 ("::ffff:127.0.0.1"); a zone
// suffix ("::1%3") plays no part.
bool isLoopbackPeerAddress(std::string_view address);

// The number a URL's port names, from the text between the host's ":" and the path: one to five
// decimal digits for 1 to 65535 (leading zeros count as nothing); nothing otherwise.
std::optional<std::uint16_t> portNumber(std::string_view digits);

// Why a URL with a host cannot be used as an address, from the parts a URL parser gives it: the
// port text (when the URL has a ":" after its host; empty means the scheme's default) and the
// path as written. English, naming the port: "the port 99727 is outside 1 to 65535", or, for a
// path that does not start with "/" (a parser takes "host:8443abc" as port 8443 and the path
// "abc"), "the port 8443 runs into \"abc\": a port is digits only and a path starts with
// \"/\"". Nothing when both are sound.
std::optional<std::string> addressProblem(std::optional<std::string_view> port,
                                          std::string_view path);

} // namespace kestro::net
