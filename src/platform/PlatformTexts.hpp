#pragma once

// User-facing texts that name this operating system. They are kept together so that a port to
// another system finds every such wording in one place.

#include <string_view>

namespace kestro::PlatformTexts {

// Start of the text for a system error code that has no description of its own.
inline constexpr std::string_view unknownErrorPrefix = "Linux 错误 ";

} // namespace kestro::PlatformTexts
