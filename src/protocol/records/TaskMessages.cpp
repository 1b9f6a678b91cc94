/*
 * Connects a transcript page and the records nested in it to the shared RecordFields helpers. Each
 * struct is described to Boost.Describe, and its hash, write and read methods are thin calls that
 * pass the struct on. The nesting runs from a page to its messages and from a message to its
 * attachments and file references. No count or text is checked here.
 */
#include "protocol/records/TaskMessages.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(MessageAttachment, (), (artifactId, contentType, size, width, height))

std::size_t MessageAttachment::hashValue() const { return RecordFields::hash(*this); }

Json MessageAttachment::toJSON() const { return RecordFields::toJSON(*this); }

void MessageAttachment::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

MessageAttachment MessageAttachment::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<MessageAttachment>(in);
}

BOOST_DESCRIBE_STRUCT(MessageFileRef, (), (path, name, contentType, size, artifactId))

std::size_t MessageFileRef::hashValue() const { return RecordFields::hash(*this); }

Json MessageFileRef::toJSON() const { return RecordFields::toJSON(*this); }

void MessageFileRef::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

MessageFileRef MessageFileRef::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<MessageFileRef>(in);
}

// `attachments` and `files` are optional lists, so an absent list and an empty one are different
// values: two messages that differ only in this way compare unequal.
BOOST_DESCRIBE_STRUCT(Message, (), (id, role, text, createdAt, attachments, files))

std::size_t Message::hashValue() const { return RecordFields::hash(*this); }

Json Message::toJSON() const { return RecordFields::toJSON(*this); }

void Message::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Message Message::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Message>(in); }

BOOST_DESCRIBE_STRUCT(TaskMessages, (), (taskId, agentId, messages, hasMore, fetchedAt))

std::size_t TaskMessages::hashValue() const { return RecordFields::hash(*this); }

Json TaskMessages::toJSON() const { return RecordFields::toJSON(*this); }

void TaskMessages::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

TaskMessages TaskMessages::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<TaskMessages>(in);
}

} // namespace kestro
