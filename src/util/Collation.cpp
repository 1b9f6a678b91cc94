/*
 * Creates an ICU collator for the default locale, replacing en_US_POSIX with the root locale
 * first.
 */
#include "util/Collation.hpp"

#include <string_view>

#include <unicode/locid.h>

namespace kestro::text {

std::unique_ptr<icu::Collator> makeLocaleCollator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  if (std::string_view(locale.getName()) == "en_US_POSIX") {
    locale = icu::Locale::getRoot();
  }
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  // ICU's fallback warnings are not failures, so such a collator is still returned.
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return collator;
}

} // namespace kestro::text
