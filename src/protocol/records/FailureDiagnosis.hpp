/*
 * Describes why something failed as a kind, an optional folder and an optional reset time. Two
 * enum tables pair the listed enumerators with their wire texts, and OpenWireEnum wraps both enums
 * so that texts outside the tables survive. The static factories build the usual combinations,
 * filling just the fields that matter for their kind.
 */
#pragma once

// The machine-readable class of a failure that the phone explains to the user. Kind and folder
// are open sets: unlisted texts are carried and written back unchanged.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec/OpenWireEnum.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

// A new kind needs an enumerator here and a row in the table below, with the array size raised to
// match.
enum class FailureKind {
  unknown,
  folderAccessDenied,
  agentNotInstalled,
  notSignedIn,
  signInExpired,
  usageLimit,
  projectMissing
};

template <> struct WireEnumTable<FailureKind> {
  static constexpr std::string_view name = "FailureDiagnosis.Kind";
  // The enumerator that stands for any text without a row.
  static constexpr FailureKind unlisted = FailureKind::unknown;
  // Six rows for seven enumerators: unknown has no row because it has no fixed text of its own.
  static constexpr std::array<std::pair<FailureKind, std::string_view>, 6> cases{{
      {FailureKind::folderAccessDenied, "folderAccessDenied"},
      {FailureKind::agentNotInstalled, "agentNotInstalled"},
      {FailureKind::notSignedIn, "notSignedIn"},
      {FailureKind::signInExpired, "signInExpired"},
      {FailureKind::usageLimit, "usageLimit"},
      {FailureKind::projectMissing, "projectMissing"},
  }};
};

// Where an affected project folder lies.
enum class FailureFolder {
  // Differs from other, which is a listed value with its own wire text, while unknown marks a text
  // that the table does not hold.
  unknown,
  desktop,
  documents,
  downloads,
  iCloudDrive,
  removableVolume,
  networkVolume,
  other
};

template <> struct WireEnumTable<FailureFolder> {
  static constexpr std::string_view name = "FailureDiagnosis.Folder";
  static constexpr FailureFolder unlisted = FailureFolder::unknown;
  static constexpr std::array<std::pair<FailureFolder, std::string_view>, 7> cases{{
      {FailureFolder::desktop, "desktop"},
      {FailureFolder::documents, "documents"},
      {FailureFolder::downloads, "downloads"},
      {FailureFolder::iCloudDrive, "iCloudDrive"},
      {FailureFolder::removableVolume, "removableVolume"},
      {FailureFolder::networkVolume, "networkVolume"},
      {FailureFolder::other, "other"},
  }};
};

// Every combination of the three fields is valid.
struct FailureDiagnosis {
  using Kind = OpenWireEnum<FailureKind>;
  using Folder = OpenWireEnum<FailureFolder>;

  // A default-constructed diagnosis is of kind unknown with no folder and no reset time.
  Kind kind = FailureKind::unknown;
  std::optional<Folder> folder{};
  // When a usage limit ends; carried as text, never parsed.
  std::optional<std::string> resetsAt{};

  // Initialises by position in the order kind, folder, resetsAt, as do the factories below;
  // reordering the fields means changing them all.
  static FailureDiagnosis folderAccessDenied(Folder folder) {
    return {FailureKind::folderAccessDenied, std::move(folder), std::nullopt};
  }
  // Passing nullopt is allowed, for a limit whose end is not known.
  static FailureDiagnosis usageLimit(std::optional<std::string> resetsAt) {
    return {FailureKind::usageLimit, std::nullopt, std::move(resetsAt)};
  }
  static FailureDiagnosis agentNotInstalled() {
    return {FailureKind::agentNotInstalled, std::nullopt, std::nullopt};
  }
  static FailureDiagnosis notSignedIn() {
    return {FailureKind::notSignedIn, std::nullopt, std::nullopt};
  }
  static FailureDiagnosis signInExpired() {
    return {FailureKind::signInExpired, std::nullopt, std::nullopt};
  }
  static FailureDiagnosis projectMissing() {
    return {FailureKind::projectMissing, std::nullopt, std::nullopt};
  }

  bool operator==(const FailureDiagnosis &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static FailureDiagnosis fromJSON(const JSONReader &in);
};

} // namespace kestro
