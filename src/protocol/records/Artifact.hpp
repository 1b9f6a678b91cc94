#pragma once

// One output of a task that the phone shows: a shared image, file, video, preview or link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

enum class ArtifactKind { image, file, video, preview, link };

template <> struct WireEnumTable<ArtifactKind> {
  static constexpr std::string_view name = "ArtifactKind";
  static constexpr std::array<std::pair<ArtifactKind, std::string_view>, 5> cases{{
      {ArtifactKind::image, "image"},
      {ArtifactKind::file, "file"},
      {ArtifactKind::video, "video"},
      {ArtifactKind::preview, "preview"},
      {ArtifactKind::link, "link"},
  }};
};

// Decoding checks only presence and types; no field has a length, range or format rule.
struct Artifact {
  // The longest title, in characters, that the host gives an artifact.
  static constexpr std::size_t maxTitleLength = 80;

  std::string id{};
  ArtifactKind kind = ArtifactKind::file;
  std::string title{};
  std::string createdAt{};
  std::optional<std::string> contentType{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> url{};
  std::optional<std::int64_t> port{};
  std::optional<std::string> expiresAt{};
  std::optional<std::string> posterId{};
  std::optional<double> duration{};
  std::optional<bool> remoteControl{};

  bool operator==(const Artifact &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static Artifact fromJSON(const JSONReader &in);
};

} // namespace kestro
