/*
 * Converts a page of task messages and the records nested in it to and from JSON. TaskMessages
 * holds Message values, and those hold the attachment and file records, so reading a page reaches
 * down through the nested readers. Times stay text and sizes are 64-bit integers, and the readers
 * here add no range or format checks of their own.
 */
#include "protocol/TaskMessages.hpp"

namespace kestro {

Json MessageAttachment::toJSON() const {
  return JSONObjectWriter()
      .set("artifactId", artifactId)
      .set("contentType", contentType)
      .set("size", size)
      .set("width", width)
      .set("height", height)
      .take();
}

MessageAttachment MessageAttachment::fromJSON(const JSONReader &in) {
  MessageAttachment attachment;
  attachment.artifactId = in.required<std::string>("artifactId");
  attachment.contentType = in.required<std::string>("contentType");
  attachment.size = in.required<std::int64_t>("size");
  // Width and height are read independently, so an attachment may carry one without the other.
  attachment.width = in.optional<std::int64_t>("width");
  attachment.height = in.optional<std::int64_t>("height");
  return attachment;
}

Json MessageFileRef::toJSON() const {
  return JSONObjectWriter()
      .set("path", path)
      .set("name", name)
      .set("contentType", contentType)
      .set("size", size)
      .set("artifactId", artifactId)
      .take();
}

MessageFileRef MessageFileRef::fromJSON(const JSONReader &in) {
  MessageFileRef file;
  file.path = in.required<std::string>("path");
  file.name = in.required<std::string>("name");
  file.contentType = in.required<std::string>("contentType");
  file.size = in.required<std::int64_t>("size");
  // A reference without an artifactId is accepted, but path, name, contentType and size must still
  // be there.
  file.artifactId = in.optional<std::string>("artifactId");
  return file;
}

// The hash takes the same six members that toJSON writes, so a member added to one normally
// belongs in the other. Each hashed member must also count in equality, or equal messages could
// hash differently.
std::size_t Message::hashValue() const {
  return WireHasher()
      .add(id)
      .add(role)
      .add(text)
      .add(createdAt)
      .add(attachments)
      .add(files)
      .value();
}

Json Message::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("role", role)
      .set("text", text)
      .set("createdAt", createdAt)
      .set("attachments", attachments)
      .set("files", files)
      .take();
}

Message Message::fromJSON(const JSONReader &in) {
  Message message;
  message.id = in.required<std::string>("id");
  message.role = in.required<Role>("role");
  message.text = in.required<std::string>("text");
  message.createdAt = in.required<std::string>("createdAt");
  // The optional itself is stored, so an absent list stays distinct from an empty one.
  message.attachments = in.optional<std::vector<MessageAttachment>>("attachments");
  message.files = in.optional<std::vector<MessageFileRef>>("files");
  return message;
}

Json TaskMessages::toJSON() const {
  return JSONObjectWriter()
      .set("taskId", taskId)
      .set("agentId", agentId)
      .set("messages", messages)
      .set("hasMore", hasMore)
      .set("fetchedAt", fetchedAt)
      .take();
}

TaskMessages TaskMessages::fromJSON(const JSONReader &in) {
  TaskMessages page;
  page.taskId = in.required<std::string>("taskId");
  page.agentId = in.required<std::string>("agentId");
  page.messages = in.required<std::vector<Message>>("messages");
  page.hasMore = in.required<bool>("hasMore");
  page.fetchedAt = in.required<std::string>("fetchedAt");
  return page;
}

} // namespace kestro
