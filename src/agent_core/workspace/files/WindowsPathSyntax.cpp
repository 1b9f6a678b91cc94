#include "agent_core/workspace/files/WindowsPathSyntax.hpp"

#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "protocol/workspace/WorkspaceReply.hpp"
#include "util/Text.hpp"

namespace kestro::WindowsPathSyntax {
namespace {

[[noreturn]] void refuse() { throw WorkspaceFailure(WorkspaceFailure::Code::invalid); }

const std::set<std::string> &reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out{"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
                              "COM¹", "COM²", "COM³", "LPT¹", "LPT²",   "LPT³"};
    for (char digit = '0'; digit <= '9'; ++digit) {
      out.insert(std::string("COM") + digit);
      out.insert(std::string("LPT") + digit);
    }
    return out;
  }();
  return names;
}

bool isForbidden(char32_t scalar) {
  if (scalar < 0x20) {
    return true;
  }
  switch (scalar) {
  case U'<':
  case U'>':
  case U':':
  case U'"':
  case U'/':
  case U'\\':
  case U'|':
  case U'?':
  case U'*':
    return true;
  default:
    return false;
  }
}

std::string upperCased(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::vector<std::string> splitAtSeparators(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (isSeparator(c)) {
      if (!current.empty()) {
        parts.push_back(std::move(current));
        current.clear();
      }
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    parts.push_back(std::move(current));
  }
  return parts;
}

std::string assemble(const std::string &root, const std::vector<std::string> &components) {
  std::string out = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0 || (out.empty() || out.back() != '\\')) {
      out.push_back('\\');
    }
    out += components[i];
  }
  return out;
}

bool startsWithTwoBackslashes(std::string_view path) { return path.starts_with("\\\\"); }

std::size_t piecesAfterTwoBackslashes(std::string_view path) {
  return text::splitDroppingEmpty(path.substr(2), "\\").size();
}

} // namespace

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isValidComponent(std::string_view name) {
  if (name.empty() || !text::isValidUTF8(name)) {
    return false;
  }
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    auto point = text::codePointAt(name, at);
    if (!point || isForbidden(point->value)) {
      return false;
    }
    units += point->value > 0xFFFF ? 2 : 1;
    at += point->length;
  }
  if (units > 255 || name.back() == ' ' || name.back() == '.') {
    return false;
  }
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  return !reservedNames().contains(upperCased(stem));
}

std::optional<std::string> driveLetter(std::string_view path) {
  // The first three scalars: an ASCII letter, ":" and a separator (all single bytes).
  if (path.size() < 3) {
    return std::nullopt;
  }
  unsigned char letter = static_cast<unsigned char>(path[0]);
  bool ascii = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii || path[1] != ':' || !isSeparator(path[2])) {
    return std::nullopt;
  }
  return std::string(1, text::asciiUpper(path[0]));
}

std::string canonical(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.starts_with("\\??\\")) {
    refuse();
  }
  auto parts = splitAtSeparators(path);
  std::string root;
  std::size_t next = 0;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (parts.size() < 2 || parts[0] == "?" || parts[0] == "." || !isValidComponent(parts[0]) ||
        !isValidComponent(parts[1])) {
      refuse();
    }
    root = "\\\\" + parts[0] + "\\" + parts[1];
    next = 2;
  } else {
    auto letter = driveLetter(path);
    if (!letter) {
      refuse();
    }
    root = *letter + ":\\";
    next = 1;
  }
  std::vector<std::string> kept;
  for (std::size_t i = next; i < parts.size(); ++i) {
    const auto &part = parts[i];
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    if (!isValidComponent(part)) {
      refuse();
    }
    kept.push_back(part);
  }
  return assemble(root, kept);
}

std::string extended(std::string_view path) {
  if (startsWithTwoBackslashes(path)) {
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  return "\\\\?\\" + std::string(path);
}

bool isRoot(std::string_view path) {
  if (driveLetter(path)) {
    return path.size() == 3;
  }
  if (startsWithTwoBackslashes(path)) {
    return piecesAfterTwoBackslashes(path) < 3;
  }
  return false;
}

std::optional<std::string> parent(std::string_view path) {
  if (driveLetter(path) && path.size() == 3) {
    return std::nullopt;
  }
  if (startsWithTwoBackslashes(path) && piecesAfterTwoBackslashes(path) < 3) {
    return std::nullopt;
  }
  auto slash = path.rfind('\\');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(path.substr(0, slash));
  if (out.size() == 2 && out.back() == ':') {
    out.push_back('\\');
  }
  return out;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '\\') {
    out.push_back('\\');
  }
  out += name;
  return out;
}

} // namespace kestro::WindowsPathSyntax
