/*
 * Converts connector identities between their text form and the kind and id pair, and checks the
 * characters of ids. Parsing goes through the id check, while the constructor and acp() take the
 * id as given.
 */
#include "protocol/records/ConnectorRef.hpp"

#include <algorithm>

#include "util/Text.hpp"

namespace kestro {

namespace detail {

// True for empty text, since all_of finds no offending character; callers that need a non-empty id
// must test that themselves.
bool isLowerCaseIdText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isModelIdText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '/' || c == '-';
  });
}

} // namespace detail

// Dropping the id for other kinds keeps equality and hash consistent: codex built with a stray id
// equals plain codex.
ConnectorRef::ConnectorRef(ConnectorKind kind, std::optional<std::string> id)
    : kind_(kind), id_(kind == ConnectorKind::acp ? std::move(id) : std::nullopt) {}

ConnectorRef ConnectorRef::acp(std::string id) {
  return ConnectorRef(ConnectorKind::acp, std::move(id));
}

std::optional<ConnectorRef> ConnectorRef::parse(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text, so "codex" is looked up as
  // it stands. For "acp:my-agent" the colon is at 3, the kind is "acp" and the id "my-agent".
  const auto kind = fromWire<ConnectorKind>(text.substr(0, colon));
  if (!kind) {
    return std::nullopt;
  }
  if (*kind != ConnectorKind::acp) {
    if (colon != std::string_view::npos) {
      return std::nullopt;
    }
    return ConnectorRef(*kind);
  }
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto id = text.substr(colon + 1);
  if (!isValidAcpId(id)) {
    return std::nullopt;
  }
  return acp(std::string(id));
}

bool ConnectorRef::isValidAcpId(std::string_view text) {
  // Every character is ASCII once the class test passes, so the count is exact.
  return detail::isLowerCaseIdText(text) && !text.empty() &&
         text::characterCount(text) <= maxAcpIdLength;
}

std::string ConnectorRef::description() const {
  std::string text(toWire(kind_));
  if (id_) {
    text += ':';
    text += *id_;
  }
  return text;
}

// Sorts by text and not by enum position, so claude comes before codex although codex is declared
// first.
std::strong_ordering ConnectorRef::operator<=>(const ConnectorRef &other) const {
  // UTF-8 byte order is Unicode code-point order.
  return description() <=> other.description();
}

} // namespace kestro
