#pragma once

// The Unicode environment block a Windows process is created with: "name=value" entries as
// UTF-16, each ended by a zero unit, in the order Windows expects, and a final zero unit.

#include <vector>

#include "platform/Environment.hpp"

namespace kestro::WindowsEnvironment {

// Entries with an empty name, or a name or value holding U+0000, are left out. Entries are
// ordered by their names' full Unicode upper-case forms, code point by code point, then by the
// names themselves. An empty environment gives two zero units.
std::vector<char16_t> block(const Environment &environment);

} // namespace kestro::WindowsEnvironment
