/*
 * Cuts the output into lines and gathers state from three kinds of event: "session", "message_end"
 * and "agent_settled". Lines that are not JSON objects, or have another type, are skipped, and
 * finish turns the gathered state into one result.
 */
#include "connectors/pi/PiJSONStreamReader.hpp"

#include <utility>
#include <vector>

#include "connectors/pi/PiSessionFile.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/Text.hpp"

namespace kestro::pi {

void PiJSONStreamReader::consume(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<std::string> complete;
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n'); end != std::string::npos;
       end = buffer_.find('\n', start)) {
    complete.push_back(buffer_.substr(start, end - start));
    start = end + 1;
  }
  // Only the unfinished tail stays, and the size limit applies to that alone. After the chunk
  // "A\nB", line A is handled and B waits for its line feed.
  buffer_.erase(0, start);
  if (buffer_.size() > maxPendingBytes) {
    buffer_.clear();
  }
  for (const auto &line : complete) {
    handle(line);
  }
}

void PiJSONStreamReader::handle(std::string_view line) {
  if (line.empty()) {
    return;
  }
  auto parsed = LaxJSON::parse(line);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) {
    return;
  }
  const std::string &name = type->get_ref<const std::string &>();
  if (name == "session") {
    auto id = parsed->find("id");
    if (sessionId_ || id == parsed->end() || !id->is_string() ||
        id->get_ref<const std::string &>().empty()) {
      return;
    }
    sessionId_ = id->get<std::string>();
    if (onSessionId) {
      onSessionId(*sessionId_);
    }
  } else if (name == "message_end") {
    auto object = parsed->find("message");
    if (object == parsed->end() || !object->is_object()) {
      return;
    }
    auto message = PiMessage::fromObject(*object);
    if (!message || message->role != PiMessage::Role::assistant) {
      return;
    }
    // Overwritten by each assistant message, even with nothing, while text and error text keep
    // their last non-empty value. An "error" followed by a message that ends in "stop" is
    // therefore not a failure.
    lastStopReason_ = message->stopReason;
    if (!text::isBlank(message->text)) {
      lastText_ = message->text;
    }
    auto error = object->find("errorMessage");
    if (error != object->end() && error->is_string() &&
        !error->get_ref<const std::string &>().empty()) {
      errorMessage_ = error->get<std::string>();
    }
  } else if (name == "agent_settled") {
    finish(std::nullopt);
  }
}

void PiJSONStreamReader::finish(std::optional<std::int32_t> exitStatus) {
  if (exitStatus) {
    // The last line may itself be "agent_settled", which calls finish again from inside handle.
    // The check of finished_ comes after it so that the result is still reported once.
    std::string last = std::exchange(buffer_, {});
    if (!last.empty()) {
      handle(last);
    }
  }
  if (finished_) {
    return;
  }
  finished_ = true;
  Result result;
  result.sessionId = sessionId_;
  result.lastText = lastText_;
  result.failed = (exitStatus && *exitStatus != 0) || lastStopReason_ == "error";
  result.aborted = lastStopReason_ == "aborted";
  result.errorMessage = errorMessage_;
  if (onFinished) {
    onFinished(result);
  }
}

} // namespace kestro::pi
