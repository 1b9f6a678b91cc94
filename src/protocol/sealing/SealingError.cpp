/*
 * Turns each sealing failure into an error value with a message and the detail that belongs to its
 * case. The factories fill in only that detail and leave the others at 0 or empty, which keeps
 * comparison by value meaningful.
 */
#include "protocol/sealing/SealingError.hpp"

namespace kestro {
namespace {

std::string describe(SealingError::Case errorCase, std::uint8_t version, const std::string &field) {
  switch (errorCase) {
  case SealingError::Case::unsupportedVersion:
    return "unsupported sealed format version " + std::to_string(version);
  case SealingError::Case::mismatch:
    return "sealed copy disagrees with its clear fields: " + field;
  case SealingError::Case::malformed:
    return "malformed sealed data";
  case SealingError::Case::cannotOpen:
    return "sealed data cannot be opened";
  case SealingError::Case::badKey:
    return "a key must be 32 bytes";
  }
  // The switch has no default label, so a compiler can warn about a case without a message; only a
  // value outside the enum gets here.
  return "sealing error";
}

} // namespace

// The base is initialized before the members, so describe reads the field before it is moved into
// field_.
SealingError::SealingError(Case errorCase, std::uint8_t version, std::string field)
    : Error(describe(errorCase, version, field)), case_(errorCase), version_(version),
      field_(std::move(field)) {}

SealingError SealingError::unsupportedVersion(std::uint8_t version) {
  return SealingError(Case::unsupportedVersion, version, {});
}
SealingError SealingError::mismatch(std::string field) {
  return SealingError(Case::mismatch, 0, std::move(field));
}
SealingError SealingError::malformed() { return SealingError(Case::malformed, 0, {}); }
SealingError SealingError::cannotOpen() { return SealingError(Case::cannotOpen, 0, {}); }
SealingError SealingError::badKey() { return SealingError(Case::badKey, 0, {}); }

} // namespace kestro
