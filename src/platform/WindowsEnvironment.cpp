/*
 * Turns an environment map into one UTF-16 block by filtering the entries, sorting them by
 * upper-cased name and writing them out zero-terminated.
 */
#include "platform/WindowsEnvironment.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestro::WindowsEnvironment {

namespace {

std::u16string utf16(const std::string &utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  return std::u16string(reinterpret_cast<const char16_t *>(text.getBuffer()),
                        static_cast<std::size_t>(text.length()));
}

// The full upper-case form in UTF-8, whose byte order is the code-point order.
std::string upperCased(const std::string &utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  text.toUpper(icu::Locale::getRoot());
  std::string result;
  text.toUTF8String(result);
  return result;
}

} // namespace

std::vector<char16_t> block(const Environment &environment) {
  // The pointers refer into the caller's map, which must stay unchanged until the block is
  // written; only the sort key is a new string.
  struct Entry {
    std::string key; // the upper-cased name
    const std::string *name;
    const std::string *value;
  };
  std::vector<Entry> entries;
  for (const auto &[name, value] : environment) {
    // A zero unit ends an entry, so one inside a name or value would cut the entry short.
    if (name.empty() || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    entries.push_back({upperCased(name), &name, &value});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    return std::tie(a.key, *a.name) < std::tie(b.key, *b.name);
  });
  std::vector<char16_t> units;
  for (const auto &entry : entries) {
    std::u16string text = utf16(*entry.name + "=" + *entry.value);
    units.insert(units.end(), text.begin(), text.end());
    units.push_back(0);
  }
  // Tests the kept entries, not the map, so a map whose entries were all skipped also gives two
  // zero units.
  if (entries.empty()) {
    units.push_back(0);
  }
  units.push_back(0);
  return units;
}

} // namespace kestro::WindowsEnvironment
