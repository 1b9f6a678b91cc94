/*
 * Gives CommandResult its hash, JSON and text output by passing the whole struct to the shared
 * RecordFields templates.
 */
#include "protocol/records/CommandResult.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

// A field added to the struct must be listed here too, or reflection over the struct does not see
// it.
BOOST_DESCRIBE_STRUCT(CommandResult, (),
                      (commandId, ok, error, taskId, finishedAt, systemPermission, artifactId,
                       diagnosis))

std::size_t CommandResult::hashValue() const { return RecordFields::hash(*this); }

Json CommandResult::toJSON() const { return RecordFields::toJSON(*this); }

void CommandResult::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

CommandResult CommandResult::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<CommandResult>(in);
}

} // namespace kestro
