/*
 * Writes a Snapshot as one JSON object, its lists side by side with seq and generatedAt, and reads
 * it back member by member.
 */
#include "protocol/Snapshot.hpp"

namespace kestro {

Json Snapshot::toJSON() const {
  return JSONObjectWriter()
      .set("agents", agents)
      .set("tasks", tasks)
      .set("projects", projects)
      .set("recentResults", recentResults)
      .set("recentMessages", recentMessages)
      .set("seq", seq)
      .set("generatedAt", generatedAt)
      .take();
}

Snapshot Snapshot::fromJSON(const JSONReader &in) {
  Snapshot snapshot;
  snapshot.agents = in.required<std::vector<AgentInfo>>("agents");
  snapshot.tasks = in.required<std::vector<TaskRecord>>("tasks");
  snapshot.projects = in.required<std::vector<Project>>("projects");
  snapshot.recentResults = in.required<std::vector<CommandResult>>("recentResults");
  // The only member that may be absent; it then becomes an empty list, so after reading, absent
  // and empty look the same.
  snapshot.recentMessages = in.optional<std::vector<TaskMessages>>("recentMessages")
                                .value_or(std::vector<TaskMessages>{});
  snapshot.seq = in.required<std::int64_t>("seq");
  snapshot.generatedAt = in.required<std::string>("generatedAt");
  return snapshot;
}

} // namespace kestro
