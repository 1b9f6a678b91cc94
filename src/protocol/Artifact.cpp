/*
 * Converts an artifact to JSON and back and folds its fields into one hash. The three functions
 * walk the same fields in the same order, so a new field has to be added to each of them: left out
 * of hashValue, it no longer influences the hash; left out of toJSON or fromJSON, it is lost on a
 * round trip.
 */
#include "protocol/Artifact.hpp"

namespace kestro {

std::size_t Artifact::hashValue() const {
  return WireHasher()
      .add(id)
      .add(kind)
      .add(title)
      .add(createdAt)
      .add(contentType)
      .add(size)
      .add(url)
      .add(port)
      .add(expiresAt)
      .add(posterId)
      .add(duration)
      .add(remoteControl)
      .value();
}

Json Artifact::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("kind", kind)
      .set("title", title)
      .set("createdAt", createdAt)
      .set("contentType", contentType)
      .set("size", size)
      .set("url", url)
      .set("port", port)
      .set("expiresAt", expiresAt)
      .set("posterId", posterId)
      .set("duration", duration)
      .set("remoteControl", remoteControl)
      .take();
}

Artifact Artifact::fromJSON(const JSONReader &in) {
  Artifact artifact;
  // The fields down to createdAt are read as required, the later ones as optional.
  artifact.id = in.required<std::string>("id");
  artifact.kind = in.required<ArtifactKind>("kind");
  artifact.title = in.required<std::string>("title");
  artifact.createdAt = in.required<std::string>("createdAt");
  artifact.contentType = in.optional<std::string>("contentType");
  artifact.size = in.optional<std::int64_t>("size");
  artifact.url = in.optional<std::string>("url");
  artifact.port = in.optional<std::int64_t>("port");
  artifact.expiresAt = in.optional<std::string>("expiresAt");
  artifact.posterId = in.optional<std::string>("posterId");
  artifact.duration = in.optional<double>("duration");
  artifact.remoteControl = in.optional<bool>("remoteControl");
  return artifact;
}

} // namespace kestro
