/*
 * Builds notification records for four task events, and hashes, writes and reads them. Each
 * factory fixes the category and moves its arguments into a braced list that is matched by
 * position. Task id, title and body are all strings, so swapping two of them would still compile
 * and put the text in the wrong place.
 */
#include "protocol/Notify.hpp"

namespace kestro {

// The one factory that fills requestId; the other three pass nullopt, so toJSON leaves that key
// out for them.
Notify Notify::approval(std::string taskId, std::string requestId, std::string title,
                        std::string body, std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskApproval, std::move(title),
                std::move(body),   std::move(requestId),   std::move(agentName)};
}

Notify Notify::input(std::string taskId, std::string title, std::string body,
                     std::optional<std::string> agentName) {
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

// Covers the same six fields as toJSON. With category among them, an input and a done notification
// with equal texts feed different data to the hasher.
std::size_t Notify::hashValue() const {
  return WireHasher()
      .add(taskId)
      .add(category)
      .add(title)
      .add(body)
      .add(requestId)
      .add(agentName)
      .value();
}

Json Notify::toJSON() const {
  return JSONObjectWriter()
      .set("taskId", taskId)
      .set("category", category)
      .set("title", title)
      .set("body", body)
      .set("requestId", requestId)
      .set("agentName", agentName)
      .take();
}

// The first failing read throws, so an object lacking both taskId and title is reported against
// taskId.
Notify Notify::fromJSON(const JSONReader &in) {
  Notify notify;
  notify.taskId = in.required<std::string>("taskId");
  notify.category = in.required<Category>("category");
  notify.title = in.required<std::string>("title");
  notify.body = in.required<std::string>("body");
  notify.requestId = in.optional<std::string>("requestId");
  notify.agentName = in.optional<std::string>("agentName");
  return notify;
}

} // namespace kestro
