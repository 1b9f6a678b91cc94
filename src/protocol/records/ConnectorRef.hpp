#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec/WireHasher.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

// The agent families this host has connectors for.
enum class ConnectorKind { codex, claude, hermes, pi, openclaw, acp, dsh };

template <> struct WireEnumTable<ConnectorKind> {
  static constexpr std::string_view name = "ConnectorKind";
  static constexpr std::array<std::pair<ConnectorKind, std::string_view>, 7> cases{{
      {ConnectorKind::codex, "codex"},
      {ConnectorKind::claude, "claude"},
      {ConnectorKind::hermes, "hermes"},
      {ConnectorKind::pi, "pi"},
      {ConnectorKind::openclaw, "openclaw"},
      {ConnectorKind::acp, "acp"},
      {ConnectorKind::dsh, "dsh"},
  }};
};

// The identity of one connector: its kind and, for ACP agents only, the connector id. Text form
// "codex" or "acp:<id>"; ordered by that text. Used as the key of per-connector state.
class ConnectorRef {
public:
  static constexpr std::size_t maxAcpIdLength = 32;

  // Keeps `id` only for kind acp; not validated.
  explicit ConnectorRef(ConnectorKind kind, std::optional<std::string> id = std::nullopt);
  // Kind acp with that id; not validated.
  static ConnectorRef acp(std::string id);
  // Reads the text form; nothing for anything else.
  static std::optional<ConnectorRef> parse(std::string_view text);

  // 1 to 32 characters, each a-z, 0-9 or "-" (a leading "-" is allowed).
  static bool isValidAcpId(std::string_view text);

  ConnectorKind kind() const { return kind_; }
  const std::optional<std::string> &id() const { return id_; }

  // "codex", "acp:my-agent".
  std::string description() const;

  bool operator==(const ConnectorRef &) const = default;
  std::strong_ordering operator<=>(const ConnectorRef &other) const;
  std::size_t hashValue() const { return WireHasher().add(kind_).add(id_).value(); }

private:
  ConnectorKind kind_;
  std::optional<std::string> id_;
};

namespace detail {
// The character classes of identifiers: lower case (a-z, 0-9, "-") and model ids
// (A-Z, a-z, 0-9 and "._:/-"). Anything else, non-ASCII included, is outside.
bool isLowerCaseIdText(std::string_view text);
bool isModelIdText(std::string_view text);
} // namespace detail

} // namespace kestro
