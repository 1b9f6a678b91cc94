/*
 * Cuts a byte stream into lines, parses each as JSON and folds the records into the state of one
 * run. `start` wires the handle to `consume` for bytes and to `finish` for the empty chunk that
 * marks the end; an owner without a handle calls both itself. The run's state and the callbacks
 * sit under one mutex. `consume` and `finish` copy the callbacks they need while holding it and
 * call them after releasing it, so a callback may call back into the reader.
 */
#include "connector_kit/rpc/StreamJSONReader.hpp"

#include <utility>
#include <vector>

#include "protocol/codec/LaxJSON.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

using LaxJSON::member;
using LaxJSON::textMember;

// The assistant text of a record: its message's content (or its own), a text or the text
// blocks of a list of objects, trimmed.
std::optional<std::string> assistantText(const Json &record) {
  // The content nested in `message` wins; the record's own is looked at only when that gives
  // nothing.
  const Json *content = nullptr;
  if (const Json *message = member(record, "message"); message && message->is_object()) {
    content = member(*message, "content");
  }
  if (content == nullptr) {
    content = member(record, "content");
  }
  if (content == nullptr) {
    return std::nullopt;
  }
  if (content->is_string()) {
    return text::trimmed(content->get_ref<const std::string &>());
  }
  if (!content->is_array()) {
    return std::nullopt;
  }
  std::string joined;
  bool first = true;
  for (const Json &block : *content) {
    // One element that is no object rejects the whole list, while an object without a "text"
    // string is merely passed over: texts "a" and "b" with such a block between them give "a\nb".
    if (!block.is_object()) {
      return std::nullopt;
    }
    if (const std::string *text = textMember(block, "text")) {
      if (!first) {
        joined += '\n';
      }
      joined += *text;
      first = false;
    }
  }
  // A list without any text gives an empty string here, not none; the caller's check for empty
  // text covers it.
  return text::trimmed(joined);
}

} // namespace

StreamJSONReader::StreamJSONReader(std::optional<ReadableHandle> handle)
    : handle_(std::move(handle)) {}

std::shared_ptr<StreamJSONReader> StreamJSONReader::create(std::optional<ReadableHandle> handle) {
  return std::make_shared<StreamJSONReader>(std::move(handle));
}

void StreamJSONReader::setOnSessionId(SessionIdCallback callback) {
  std::lock_guard lock(mutex_);
  sessionIdCallback_ = std::move(callback);
}
void StreamJSONReader::setOnControl(ControlCallback callback) {
  std::lock_guard lock(mutex_);
  controlCallback_ = std::move(callback);
}
void StreamJSONReader::setOnResult(ResultCallback callback) {
  std::lock_guard lock(mutex_);
  resultCallback_ = std::move(callback);
}
void StreamJSONReader::setOnFinished(FinishedCallback callback) {
  std::lock_guard lock(mutex_);
  finishedCallback_ = std::move(callback);
}
StreamJSONReader::SessionIdCallback StreamJSONReader::onSessionId() const {
  std::lock_guard lock(mutex_);
  return sessionIdCallback_;
}
StreamJSONReader::ControlCallback StreamJSONReader::onControl() const {
  std::lock_guard lock(mutex_);
  return controlCallback_;
}
StreamJSONReader::ResultCallback StreamJSONReader::onResult() const {
  std::lock_guard lock(mutex_);
  return resultCallback_;
}
StreamJSONReader::FinishedCallback StreamJSONReader::onFinished() const {
  std::lock_guard lock(mutex_);
  return finishedCallback_;
}

void StreamJSONReader::start() {
  if (!handle_) {
    return;
  }
  // The handler is stored inside the handle that this reader owns, so a strong pointer here would
  // keep the reader alive through its own handle. The captured copy of the handle lets the handler
  // close it when the reader is gone; `finishReading` also clears the handler, which releases that
  // copy.
  std::weak_ptr<StreamJSONReader> weak = weak_from_this();
  ReadableHandle handle = *handle_;
  handle_->setReadabilityHandler([weak, handle](std::string_view bytes) {
    auto self = weak.lock();
    if (!self) {
      handle.finishReading();
      return;
    }
    if (bytes.empty()) {
      self->finish();
    } else {
      self->consume(bytes);
    }
  });
}

void StreamJSONReader::consume(std::string_view chunk) {
  std::optional<std::string> newSessionId;
  SessionIdCallback sessionCallback;
  std::vector<std::pair<std::string, std::optional<std::string>>> controls;
  ControlCallback controlCallback;
  bool resultArrived = false;
  ResultCallback resultCallback;
  {
    std::lock_guard lock(mutex_);
    // The result has already been reported, so late bytes must not change the state behind it.
    if (finished_) {
      return;
    }
    if (discardingLine_) {
      // The rest of a line that went over the limit, up to its line feed, is dropped too.
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        return;
      }
      chunk.remove_prefix(newline + 1);
      discardingLine_ = false;
    }
    // Bytes searched by earlier chunks hold no line feed: only the new ones are searched.
    std::size_t searchFrom = buffer_.size();
    buffer_.append(chunk);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The search starts at the new bytes but the first line starts at 0: with "ab" held and "c\nd"
    // arriving, the search begins at 2, finds the line feed at 3, yields "abc" and leaves "d".
    for (std::size_t newline; (newline = buffer_.find('\n', searchFrom)) != std::string::npos;
         start = searchFrom = newline + 1) {
      lines.push_back(buffer_.substr(start, newline - start));
    }
    buffer_.erase(0, start);
    // Measured after the complete lines are taken out, so a longer line whose line feed is already
    // here is still read. A rest of exactly the limit is kept.
    if (buffer_.size() > maxPendingBytes) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      discardingLine_ = true;
    }

    for (const std::string &line : lines) {
      // A line cut inside a character or an escaped surrogate pair still reads.
      std::optional<Json> parsed = LaxJSON::parse(line);
      if (!parsed) {
        continue;
      }
      const Json &record = *parsed;
      const std::string *type = textMember(record, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "system") {
        // The first usable id stays for the whole run; a system record that is not "init" or has
        // an empty id leaves the way open for a later one.
        if (sessionId_) {
          continue;
        }
        const std::string *subtype = textMember(record, "subtype");
        const std::string *id = textMember(record, "session_id");
        if (subtype && *subtype == "init" && id && !id->empty()) {
          sessionId_ = *id;
          newSessionId = *id;
          sessionCallback = sessionIdCallback_;
        }
      } else if (*type == "assistant") {
        // A message without text, or with blank text only, keeps the text of an earlier one.
        if (auto text = assistantText(record); text && !text->empty()) {
          lastText_ = std::move(*text);
        }
      } else if (*type == "result") {
        sawResult_ = true;
        const Json *errorFlag = member(record, "is_error");
        const bool isError = errorFlag && errorFlag->is_boolean() && errorFlag->get<bool>();
        const std::string *subtype = textMember(record, "subtype");
        // Either sign marks the failure, and nothing resets it. A subtype other than "success"
        // without `is_error` fails the run but sets no error text; a missing subtype counts as no
        // failure.
        if (isError || (subtype != nullptr && *subtype != "success")) {
          failed_ = true;
        }
        if (const std::string *result = textMember(record, "result"); result && !result->empty()) {
          lastText_ = *result;
          if (isError) {
            errorText_ = *result;
          }
        }
        resultArrived = true;
      } else if (*type == "control_request" || *type == "control_cancel_request") {
        // Pairs the line with the id known at this point: a request that precedes the init record
        // in the same chunk goes out with none, although the session callback runs first.
        controls.emplace_back(line, sessionId_);
      }
    }
    if (!controls.empty()) {
      controlCallback = controlCallback_;
    }
    if (resultArrived) {
      resultCallback = resultCallback_;
    }
  }
  // Whatever the order of the records in the chunk, the session id is told first, then the
  // controls in line order, then the result, once even if several arrived.
  if (newSessionId && sessionCallback) {
    sessionCallback(*newSessionId);
  }
  if (controlCallback) {
    for (const auto &[line, sessionId] : controls) {
      controlCallback(line, sessionId);
    }
  }
  if (resultCallback) {
    resultCallback();
  }
}

void StreamJSONReader::finish() {
  Result result;
  FinishedCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (finished_) {
      return;
    }
    // Set under the lock, so when the end of the stream and the end of the process meet, one
    // caller reports and the other returns above.
    finished_ = true;
    result = Result{sessionId_, lastText_, failed_ || !sawResult_, errorText_};
    callback = finishedCallback_;
  }
  if (handle_) {
    handle_->finishReading();
  }
  if (callback) {
    callback(result);
  }
}

} // namespace kestro
