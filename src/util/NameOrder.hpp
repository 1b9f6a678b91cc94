#pragma once

// Orders display names the way file managers do, in the user's locale: letter case and width
// weigh less than letters, digit runs compare by value ("Agent 2" before "Agent 10"), and names
// that differ only in case still get a fixed order.

#include <string>

namespace kestro::text {

// Negative, zero or positive like strcmp. Plain byte order when no collator can be had.
int compareDisplayNames(const std::string &a, const std::string &b);

} // namespace kestro::text
