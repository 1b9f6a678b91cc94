#pragma once

// Reads the standard output of a Claude Code run in its "stream-json" mode (one JSON object per
// line, each with a "type") and keeps what the host needs of the run: the session id, the last
// assistant text, whether the run failed and its error text. Reports through callbacks the
// session id as soon as it is known, every control record (the agent's permission and
// cancellation requests), the arrival of the result record, and the end of the run.
//
//   auto reader = StreamJSONReader::create(ReadableHandle(executor, std::move(stdoutPipe)));
//   reader->setOnSessionId(...); reader->setOnControl(...); reader->setOnResult(...);
//   reader->setOnFinished(...);
//   reader->start();      // reads as bytes arrive; the end of the stream finishes the run
//   ...
//   reader->finish();     // when the process ends; runs once whoever comes first
//
// Callbacks run without the reader's lock held: the first three on the handle's executor,
// `onFinished` wherever the run was finished.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connector_kit/rpc/ReadableHandle.hpp"

namespace kestro {

class StreamJSONReader : public std::enable_shared_from_this<StreamJSONReader> {
public:
  struct Result {
    std::optional<std::string> sessionId;
    std::optional<std::string> lastText;
    bool failed = false;
    std::optional<std::string> errorText;
    bool operator==(const Result &) const = default;
  };

  using SessionIdCallback = std::function<void(const std::string &sessionId)>;
  // The control record's line as read (without its line feed) and the session id known then.
  using ControlCallback =
      std::function<void(const std::string &line, const std::optional<std::string> &sessionId)>;
  using ResultCallback = std::function<void()>;
  using FinishedCallback = std::function<void(const Result &result)>;

  // An unfinished line longer than this is discarded.
  static constexpr std::size_t maxPendingBytes = 1024 * 1024;

  static std::shared_ptr<StreamJSONReader> create(std::optional<ReadableHandle> handle);

  void setOnSessionId(SessionIdCallback callback);
  void setOnControl(ControlCallback callback);
  void setOnResult(ResultCallback callback);
  void setOnFinished(FinishedCallback callback);
  SessionIdCallback onSessionId() const;
  ControlCallback onControl() const;
  ResultCallback onResult() const;
  FinishedCallback onFinished() const;

  // Starts reading the handle. The reading holds the reader weakly: once the reader is gone,
  // the handle is closed.
  void start();

  // Ends the run once: stops the reading, closes the handle and reports the result (failed
  // when no result record arrived). Later calls do nothing.
  void finish();

  // Takes the next bytes of the stream; for owners that read the stream themselves.
  void consume(std::string_view chunk);

  explicit StreamJSONReader(std::optional<ReadableHandle> handle);

private:
  std::optional<ReadableHandle> handle_;
  mutable std::mutex mutex_;
  // The bytes after the last line feed, none of which is a line feed.
  std::string buffer_;
  // A line went over the limit: what follows up to its line feed is dropped.
  bool discardingLine_ = false;
  std::optional<std::string> sessionId_;
  std::optional<std::string> lastText_;
  std::optional<std::string> errorText_;
  bool sawResult_ = false;
  bool failed_ = false;
  bool finished_ = false;
  SessionIdCallback sessionIdCallback_;
  FinishedCallback finishedCallback_;
  ControlCallback controlCallback_;
  ResultCallback resultCallback_;
};

} // namespace kestro
