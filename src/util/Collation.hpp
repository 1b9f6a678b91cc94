#pragma once

// The collator of the user's locale, for the orders and comparisons of names shown to the user.
// The C/POSIX locale orders letters by code point (every capital before every small letter), so
// it is read as the root locale.

#include <memory>

#include <unicode/coll.h>

namespace kestro::text {

// A new collator of the user's locale with ICU's defaults; null when ICU cannot make one.
std::unique_ptr<icu::Collator> makeLocaleCollator();

} // namespace kestro::text
