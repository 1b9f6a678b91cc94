/*
 * Describes the fields of Project to Boost.Describe and hands hashing, writing and reading to the
 * RecordFields helpers, adding no check of its own on any value.
 */
#include "protocol/records/Project.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(Project, (), (agentId, path, name, lastUsedAt, pinned, autoApprove))

std::size_t Project::hashValue() const { return RecordFields::hash(*this); }

Json Project::toJSON() const { return RecordFields::toJSON(*this); }

void Project::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Project Project::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Project>(in); }

} // namespace kestro
