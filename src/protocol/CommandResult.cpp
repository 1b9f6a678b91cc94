/*
 * Converts the outcome of a command to JSON and back, with both functions covering the same
 * fields.
 */
#include "protocol/CommandResult.hpp"

namespace kestro {

Json CommandResult::toJSON() const {
  return JSONObjectWriter()
      .set("commandId", commandId)
      .set("ok", ok)
      .set("error", error)
      .set("taskId", taskId)
      .set("finishedAt", finishedAt)
      .set("systemPermission", systemPermission)
      .set("artifactId", artifactId)
      .set("diagnosis", diagnosis)
      .take();
}

CommandResult CommandResult::fromJSON(const JSONReader &in) {
  CommandResult result;
  // The fields commandId, ok and finishedAt are required, the others optional. Nothing here ties
  // error to ok, so each is read on its own and code that uses a failed result has to allow for an
  // absent error.
  result.commandId = in.required<std::string>("commandId");
  result.ok = in.required<bool>("ok");
  result.error = in.optional<std::string>("error");
  result.taskId = in.optional<std::string>("taskId");
  result.finishedAt = in.required<std::string>("finishedAt");
  result.systemPermission = in.optional<SystemPermissionNotice>("systemPermission");
  result.artifactId = in.optional<std::string>("artifactId");
  result.diagnosis = in.optional<FailureDiagnosis>("diagnosis");
  return result;
}

} // namespace kestro
