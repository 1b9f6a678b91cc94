#include "protocol/records/Artifact.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(Artifact, (),
                      (id, kind, title, createdAt, contentType, size, url, port, expiresAt,
                       posterId, duration, remoteControl))

std::size_t Artifact::hashValue() const { return RecordFields::hash(*this); }

Json Artifact::toJSON() const { return RecordFields::toJSON(*this); }

void Artifact::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Artifact Artifact::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Artifact>(in); }

} // namespace kestro
