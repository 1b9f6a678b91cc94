#include "util/NameOrder.hpp"

#include <memory>

#include <unicode/coll.h>

#include "util/Collation.hpp"

namespace kestro::text {

namespace {

// Digit runs compare by value.
std::unique_ptr<icu::Collator> makeCollator() {
  std::unique_ptr<icu::Collator> collator = makeLocaleCollator();
  if (!collator) {
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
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
