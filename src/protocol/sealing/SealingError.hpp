#pragma once

#include <cstdint>
#include <string>

#include "util/Error.hpp"

namespace kestro {

// The error of sealing, opening and key handling. Values compare by case and carried value; the
// callers turn them into their own messages.
class SealingError : public Error {
public:
  enum class Case { unsupportedVersion, mismatch, malformed, cannotOpen, badKey };

  static SealingError unsupportedVersion(std::uint8_t version);
  // `field` names what differed between a sealed copy and its clear fields.
  static SealingError mismatch(std::string field);
  static SealingError malformed();
  static SealingError cannotOpen();
  static SealingError badKey();

  Case errorCase() const { return case_; }
  // The version byte found, for `unsupportedVersion`; 0 otherwise.
  std::uint8_t version() const { return version_; }
  // The differing field, for `mismatch`; empty otherwise.
  const std::string &field() const { return field_; }

  bool operator==(const SealingError &other) const {
    return case_ == other.case_ && version_ == other.version_ && field_ == other.field_;
  }

private:
  SealingError(Case errorCase, std::uint8_t version, std::string field);

  Case case_;
  std::uint8_t version_ = 0;
  std::string field_;
};

} // namespace kestro
