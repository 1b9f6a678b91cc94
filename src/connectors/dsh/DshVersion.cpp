/*
 * Parses version text into three numbers and pre-release identifiers, prints it back, and orders
 * versions. Parsing is strict and gives nothing on any malformed piece, while the comparison
 * decides anew for each pair of identifiers whether they are numbers or text.
 */
#include "connectors/dsh/DshVersion.hpp"

#include <charconv>

namespace kestro::dsh {

namespace {

// Empty pieces are kept so that `parse` can reject them: "1..3" gives "1", "" and "3".
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A non-empty run of decimal digits that fits a signed 64-bit integer.
std::optional<std::int64_t> coreNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // The digits are checked first because from_chars would accept a leading minus sign. A number
  // that overflows is rejected after it.
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A signed decimal 64-bit integer, for comparing pre-release identifiers.
std::optional<std::int64_t> signedNumber(std::string_view text) {
  // from_chars does not accept a plus sign, so it is removed by hand; the second check keeps "+-5"
  // from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<DshVersion> DshVersion::parse(std::string_view text) {
  // Build metadata goes first because it may contain a dash itself: in "1.2.3+a-b" the dash must
  // not start a pre-release.
  text = text.substr(0, text.find('+'));
  // Only the first dash separates, so "1.2.3-rc-1" has the single identifier "rc-1".
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  auto numbers = splitKeepingEmpty(core, '.');
  if (numbers.size() != 3) {
    return std::nullopt;
  }
  DshVersion version;
  std::int64_t *fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = coreNumber(numbers[i]);
    if (!value) {
      return std::nullopt;
    }
    *fields[i] = *value;
  }
  if (dash != std::string_view::npos) {
    // "1.2.3-" yields one empty identifier here and is rejected, as is "1.2.3-rc..1".
    for (auto identifier : splitKeepingEmpty(text.substr(dash + 1), '.')) {
      if (identifier.empty()) {
        return std::nullopt;
      }
      version.prerelease.emplace_back(identifier);
    }
  }
  return version;
}

std::string DshVersion::description() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) {
    text += (i == 0 ? "-" : ".") + prerelease[i];
  }
  return text;
}

bool operator<(const DshVersion &left, const DshVersion &right) {
  if (left.major != right.major) {
    return left.major < right.major;
  }
  if (left.minor != right.minor) {
    return left.minor < right.minor;
  }
  if (left.patch != right.patch) {
    return left.patch < right.patch;
  }
  // With equal numbers a release is not below anything, not even another release, which keeps the
  // ordering strict.
  if (left.prerelease.empty()) {
    return false;
  }
  if (right.prerelease.empty()) {
    return true;
  }
  std::size_t count = std::min(left.prerelease.size(), right.prerelease.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto &a = left.prerelease[i];
    const auto &b = right.prerelease[i];
    if (a == b) {
      continue;
    }
    // Numbers compare by value, so "rc.2" is below "rc.10", although as text "10" would come
    // first. Digits too long for 64 bits count as text.
    auto numberA = signedNumber(a);
    auto numberB = signedNumber(b);
    if (numberA && numberB) {
      if (*numberA == *numberB) {
        continue;
      }
      return *numberA < *numberB;
    }
    // Exactly one of the two is a number, and that one is the lower.
    if (numberA || numberB) {
      return numberA.has_value();
    }
    return a < b;
  }
  // All shared identifiers are equal, so the shorter list is lower: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  return left.prerelease.size() < right.prerelease.size();
}

} // namespace kestro::dsh
