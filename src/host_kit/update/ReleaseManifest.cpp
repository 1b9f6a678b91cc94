/*
 * Maps release JSON onto plain structs, with decode as the entry point from text; the linux and
 * windows entries share one type.
 */
#include "host_kit/update/ReleaseManifest.hpp"

namespace kestro {

LinuxRelease::Artifact LinuxRelease::Artifact::fromJSON(const JSONReader &reader) {
  Artifact artifact;
  artifact.file = reader.required<std::string>("file");
  artifact.size = reader.required<std::int64_t>("size");
  artifact.sha256 = reader.required<std::string>("sha256");
  // Unlike the three fields above, a missing signature still yields an artifact, so callers must
  // handle its absence.
  artifact.signature = reader.optional<std::string>("signature");
  return artifact;
}

LinuxRelease LinuxRelease::fromJSON(const JSONReader &reader) {
  LinuxRelease release;
  // The only required field: a release marked available can still lack its version or artifacts,
  // so test both before use.
  release.available = reader.required<bool>("available");
  release.note = reader.optional<std::string>("note");
  release.version = reader.optional<std::string>("version");
  release.artifacts = reader.optional<std::map<std::string, Artifact>>("artifacts");
  return release;
}

ReleaseManifest ReleaseManifest::fromJSON(const JSONReader &reader) {
  ReleaseManifest manifest;
  manifest.linuxEntry = reader.optional<LinuxRelease>("linux");
  manifest.windowsEntry = reader.optional<LinuxRelease>("windows");
  return manifest;
}

ReleaseManifest ReleaseManifest::decode(std::string_view text) {
  return ProtocolJSON::decode<ReleaseManifest>(text);
}

} // namespace kestro
