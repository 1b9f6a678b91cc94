#pragma once

// Reads the standard output of one `pi --mode json` run: one JSON event per line. It reports the
// run's session id (the "session" line) as soon as it is known and, at the first of an
// "agent_settled" line or the process exit, the run's result: the last assistant text, whether
// the run failed or was aborted, and the last error text.
//
// Used on one executor (the turn process delivers output and exit there), so it needs no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::pi {

class PiJSONStreamReader {
public:
  struct Result {
    std::optional<std::string> sessionId{};
    std::optional<std::string> lastText{};
    bool failed = false;
    bool aborted = false;
    std::optional<std::string> errorMessage{};

    bool operator==(const Result &) const = default;
  };

  // An unfinished line longer than this is dropped whole.
  static constexpr std::size_t maxPendingBytes = 4 * 1024 * 1024;

  // Called once with the first session id.
  std::function<void(const std::string &)> onSessionId;
  // Called once with the run's result.
  std::function<void(const Result &)> onFinished;

  // Takes a chunk of output and handles every line it completes.
  void consume(std::string_view chunk);
  // Produces the result unless it was produced already. With an exit status (the process ended)
  // an unfinished last line is read first, and a status other than 0 fails the run.
  void finish(std::optional<std::int32_t> exitStatus);

  bool finished() const { return finished_; }

private:
  void handle(std::string_view line);

  std::string buffer_;
  std::optional<std::string> sessionId_;
  std::optional<std::string> lastText_;
  std::optional<std::string> lastStopReason_;
  std::optional<std::string> errorMessage_;
  bool finished_ = false;
};

} // namespace kestro::pi
