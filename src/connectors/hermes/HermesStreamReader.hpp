#pragma once

// Reads the standard output of one `hermes chat --format stream-json` run: one JSON object per
// line. It learns the run's Hermes session id as early as possible, collects the answer text,
// notices the final "result" line with its failure marks and, once the process has ended, gives
// the turn's result.
//
// A plain value without locking; its owner uses it from one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::hermes {

class HermesStreamReader {
public:
  // The outcome of a run.
  struct Result {
    std::optional<std::string> sessionId{};
    // Trimmed, never blank.
    std::optional<std::string> lastText{};
    bool failed = false;
    std::optional<std::string> errorMessage{};

    bool operator==(const Result &) const = default;
  };

  // An unfinished line longer than this is dropped whole.
  static constexpr std::size_t maxPendingBytes = 8 * 1024 * 1024;

  // Takes a chunk of output; returns the session id when a complete line of this chunk made it
  // known. Ignored after `finish`.
  std::optional<std::string> consume(std::string_view chunk);

  // Ends the run with the process's exit status (call once, after the last chunk): an unfinished
  // last line is still read.
  Result finish(std::int32_t exitStatus);

  // Value readers for one field: an integer from a number (fraction dropped) or a decimal text
  // with an optional sign; an error text from a text or an object's "message".
  static std::optional<std::int64_t> integer(const Json *value);
  static std::optional<std::string> errorText(const Json *value);

private:
  std::optional<std::string> handle(std::string_view line);

  std::string buffer_;
  std::optional<std::string> sessionId_;
  std::string streamedText_;
  std::optional<std::string> resultText_;
  bool sawResult_ = false;
  bool resultFailed_ = false;
  std::optional<std::string> errorMessage_;
  bool finished_ = false;
};

} // namespace kestro::hermes
