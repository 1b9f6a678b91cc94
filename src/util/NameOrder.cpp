#include "util/NameOrder.hpp"

#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>

namespace kestro::text {

namespace {

// The C/POSIX locale orders letters by code point (every capital before every small letter), so
// it is read as the root locale.
std::unique_ptr<icu::Collator> makeCollator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  if (std::string_view(locale.getName()) == "en_US_POSIX") {
    locale = icu::Locale::getRoot();
  }
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status)) {
    return nullptr;
  }
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  return U_FAILURE(status) ? nullptr : std::move(collator);
}

} // namespace

int compareDisplayNames(const std::string &a, const std::string &b) {
  // Comparing through a const collator is safe from several threads.
  static const std::unique_ptr<const icu::Collator> collator = makeCollator();
  if (!collator) {
    return a.compare(b);
  }
  UErrorCode status = U_ZERO_ERROR;
  auto result = collator->compareUTF8(a, b, status);
  if (U_FAILURE(status)) {
    return a.compare(b);
  }
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

} // namespace kestro::text
