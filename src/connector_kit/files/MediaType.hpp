#pragma once

// MIME types by file-name extension, from one built-in table that is the same everywhere.

#include <optional>
#include <string>
#include <string_view>

namespace kestro::MediaType {

// The table's type for the extension (without its dot, any letter case); absent when unknown.
std::optional<std::string> portableContentType(std::string_view pathExtension);

// The table's type, or "application/octet-stream" for an empty or unknown extension.
std::string contentType(std::string_view pathExtension);

// Whether two extensions name the same kind of file: equal ignoring letter case (known or not),
// or both known with one type. False when either is empty.
bool isSameType(std::string_view a, std::string_view b);

} // namespace kestro::MediaType
