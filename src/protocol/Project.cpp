/*
 * Converts a project record to and from a JSON object; five keys are required and only autoApprove
 * may be missing or null.
 */
#include "protocol/Project.hpp"

namespace kestro {

Json Project::toJSON() const {
  return JSONObjectWriter()
      .set("agentId", agentId)
      .set("path", path)
      .set("name", name)
      .set("lastUsedAt", lastUsedAt)
      .set("pinned", pinned)
      .set("autoApprove", autoApprove)
      .take();
}

Project Project::fromJSON(const JSONReader &in) {
  Project project;
  project.agentId = in.required<std::string>("agentId");
  project.path = in.required<std::string>("path");
  project.name = in.required<std::string>("name");
  project.lastUsedAt = in.required<std::string>("lastUsedAt");
  project.pinned = in.required<bool>("pinned");
  // Absent and null both leave this without a value, which stays distinct from an explicit false.
  project.autoApprove = in.optional<bool>("autoApprove");
  return project;
}

} // namespace kestro
