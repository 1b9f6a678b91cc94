#pragma once

// The protocol's JSON text, written and read in one pass over long runs of plain characters.
// Internal to the protocol library: ProtocolJSON::encode and ProtocolJSON::parse are the entry
// points everyone else uses.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::JSONText {

// Nesting deeper than ProtocolJSON::maxDepth, met while reading.
struct NestedTooDeep {};

// Appends the value's compact text to `out`, byte for byte as the JSON library's dump with
// sorted keys and U+FFFD for ill-formed UTF-8 writes it. False at a non-finite number (`out` is
// then incomplete).
bool write(const Json &value, std::string &out);

// Appends the text as a JSON string, as `write` writes a string value.
void writeString(std::string_view text, std::string &out);

// The value of the text when it holds only the common shapes; nothing where it holds anything
// else (a \u escape, a number beyond double range, a byte-order mark) or is not JSON, so that the
// library's parser decides. Throws NestedTooDeep.
std::optional<Json> readCommon(std::string_view text);

// The library's parser, throwing NestedTooDeep as soon as nesting passes the limit and the
// library's own exceptions for text that is not JSON.
Json readWithLibrary(std::string_view text);

} // namespace kestro::JSONText
