/*
 * Describes Snapshot's fields for the shared RecordFields helpers, which do the hashing and
 * writing, while reading is spelled out field by field.
 */
#include "protocol/records/Snapshot.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(Snapshot, (),
                      (agents, tasks, projects, recentResults, recentMessages, seq, generatedAt))

std::size_t Snapshot::hashValue() const { return RecordFields::hash(*this); }

Json Snapshot::toJSON() const { return RecordFields::toJSON(*this); }

void Snapshot::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

// Read by hand: a snapshot without "recentMessages" (an older writer) reads as having none.
Snapshot Snapshot::fromJSON(const JSONReader &in) {
  // A new field has to be added here as well as to the described list, since this reader does not
  // go through RecordFields. Otherwise it would be left at its default, as a `seq` not read here
  // would stay 0.
  Snapshot snapshot;
  snapshot.agents = in.required<std::vector<AgentInfo>>("agents");
  snapshot.tasks = in.required<std::vector<TaskRecord>>("tasks");
  snapshot.projects = in.required<std::vector<Project>>("projects");
  snapshot.recentResults = in.required<std::vector<CommandResult>>("recentResults");
  snapshot.recentMessages = in.optional<std::vector<TaskMessages>>("recentMessages")
                                .value_or(std::vector<TaskMessages>{});
  snapshot.seq = in.required<std::int64_t>("seq");
  snapshot.generatedAt = in.required<std::string>("generatedAt");
  return snapshot;
}

} // namespace kestro
