#pragma once

// A harness session's log: which file of its folder is the log, and reading it into its header
// and the events of its newest part. Plain logs (".jsonl") are read here from the end; compressed
// logs (".jsonl.zstd", a sequence of Zstandard frames) are decoded by node 22.15 or newer running
// a small decoder program that the host carries as text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"

namespace kestro::dsh {

struct DshSessionLog {
  // Absent when the first line is not a readable header record.
  std::optional<DshSessionHeader> header{};
  // The events of the part that was read, in file order.
  std::vector<DshSessionEvent> events{};
  // The beginning of the log was not read.
  bool truncated = false;

  bool operator==(const DshSessionLog &) const = default;
};

namespace DshSessionFiles {

// The log of a session folder: "session.jsonl" or "session.v<N>.jsonl" (N ≥ 1), optionally
// followed by ".zstd"; the highest version wins, and of one version the compressed file.
std::optional<std::filesystem::path> logFile(const std::filesystem::path &folder);

} // namespace DshSessionFiles

class DshTranscriptDecoder {
public:
  // Runs a program with arguments and a time-out and gives its standard output; throws
  // ConnectorError "起不了 node：…", "解会话记录超时" (killed at the deadline or by
  // cancellation, which then rethrows the cancellation) or "解不开 DeepSeek Harness 的会话记录"
  // (non-zero exit).
  using Runner = std::function<Awaitable<std::string>(
      std::string executable, std::vector<std::string> arguments, Duration timeout)>;

  static constexpr std::chrono::seconds defaultTimeout{10};
  static constexpr std::int64_t defaultTailBytes = 4 * 1024 * 1024;
  // The decoder program node runs with "-e".
  static const std::string_view script;

  DshTranscriptDecoder(std::optional<std::string> node, Runner runner,
                       Duration timeout = defaultTimeout);

  // The runner the host uses: the program started with its own folders first on PATH, its whole
  // process group terminated at the deadline or on cancellation.
  static Runner processRunner(std::shared_ptr<Clock> clock);

  // The header and the newest events, at least `tailBytes` of them (0 or less: none for plain
  // logs, the whole log for compressed ones).
  Awaitable<DshSessionLog> read(std::filesystem::path file, std::int64_t tailBytes) const;
  // The headers of many logs; compressed ones in one node run. Logs without a header are absent.
  Awaitable<std::map<std::filesystem::path, DshSessionHeader>>
  headers(std::vector<std::filesystem::path> files) const;

  // Reads a plain log from the end; throws ConnectorError "读不到会话记录文件" when it cannot be
  // opened, and passes a later read failure on.
  static DshSessionLog readPlain(const std::filesystem::path &file, std::int64_t tailBytes);
  // The lines that are event records, in order; others are skipped.
  static std::vector<DshSessionEvent> parseEvents(const std::vector<std::string_view> &lines);
  // What the decoder program prints in decode mode; throws ConnectorError "解不开 DeepSeek
  // Harness 的会话记录" when its first line is not {"truncated": <boolean>}.
  static DshSessionLog parseDecoderOutput(std::string_view output);

private:
  std::optional<std::string> node_;
  Runner runner_;
  Duration timeout_;
};

} // namespace kestro::dsh
