#pragma once

// MIME types by file-name extension, from built-in tables that are the same everywhere: the
// portable one for files an agent or the phone names, and the web one a preview's folder serves
// by.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::MediaType {

// The portable table's type for the extension (without its dot, any letter case); absent when
// unknown.
std::optional<std::string> portableContentType(std::string_view pathExtension);

// The web table's type for the extension (without its dot, ASCII letter case ignored), with
// "charset=utf-8" for text; absent when unknown.
std::optional<std::string> webContentType(std::string_view pathExtension);

// The table's type, or "application/octet-stream" for an empty or unknown extension.
std::string contentType(std::string_view pathExtension);

// The type an agent is told for an image file: the table's type when the extension is one of
// `accepted` (lower case; the extension in any letter case), "image/jpeg" for any other.
std::string imageType(std::string_view pathExtension,
                      std::initializer_list<std::string_view> accepted);

// Whether two extensions name the same kind of file: equal ignoring letter case (known or not),
// or both known with one type. False when either is empty.
bool isSameType(std::string_view a, std::string_view b);

} // namespace kestro::MediaType
