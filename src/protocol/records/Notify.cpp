/*
 * Builds one notification per category and leaves hashing and JSON to RecordFields. The factories
 * fix the category, so a caller cannot combine a title with the wrong one, and approval() alone
 * sets a requestId.
 */
#include "protocol/records/Notify.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

Notify Notify::approval(std::string taskId, std::string requestId, std::string title,
                        std::string body, std::optional<std::string> agentName) {
  // Aggregate initialisation follows the field order of the struct, not the parameter order:
  // requestId is the second parameter but the fifth field. Most fields are strings, so a swap
  // would still compile.
  return Notify{std::move(taskId), Category::taskApproval, std::move(title),
                std::move(body),   std::move(requestId),   std::move(agentName)};
}

Notify Notify::input(std::string taskId, std::string title, std::string body,
                     std::optional<std::string> agentName) {
  // The nullopt takes the requestId position; leaving it out would put the agent name there.
  return Notify{std::move(taskId), Category::taskInput, std::move(title),
                std::move(body),   std::nullopt,        std::move(agentName)};
}

Notify Notify::done(std::string taskId, std::string title, std::string body,
                    std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskDone, std::move(title),
                std::move(body),   std::nullopt,       std::move(agentName)};
}

Notify Notify::failed(std::string taskId, std::string title, std::string body,
                      std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskFailed, std::move(title),
                std::move(body),   std::nullopt,         std::move(agentName)};
}

// Reflection sees just the members named here, so a new field belongs in this list too.
BOOST_DESCRIBE_STRUCT(Notify, (), (taskId, category, title, body, requestId, agentName))

std::size_t Notify::hashValue() const { return RecordFields::hash(*this); }

Json Notify::toJSON() const { return RecordFields::toJSON(*this); }

void Notify::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Notify Notify::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Notify>(in); }

} // namespace kestro
