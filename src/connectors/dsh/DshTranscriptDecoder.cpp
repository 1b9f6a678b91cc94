/*
 * Picks the log of a session folder and turns it into a header and events. A plain log is read
 * through a stream, while a compressed one is handed to a node child process whose printed lines
 * are parsed here. The runner is injected, so reading a compressed log does not depend on how the
 * process is started; processRunner supplies the variant that starts one and enforces the
 * deadline. Both ways end in the same line splitting and event parsing, which skips lines it
 * cannot use.
 */
#include "connectors/dsh/DshTranscriptDecoder.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::dsh {

namespace fs = std::filesystem;

namespace {

const std::string unreadableLog = "读不到会话记录文件";
const std::string undecodableLog = "解不开 DeepSeek Harness 的会话记录";
const std::string decoderTimedOut = "解会话记录超时";
const std::string missingNode = "没找到能解 DeepSeek Harness 会话记录的 node（需要 22.15 以上）";

ConnectorError plainError(const std::string &message) { return ConnectorError::refusal(message); }

// The pieces are views into `bytes`, which must outlive them. The result is never empty: "" gives
// one empty piece and "a\n" gives "a" and "", so parseDecoderOutput may take front() without a
// check.
std::vector<std::string_view> splitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto at = bytes.find('\n', start);
    if (at == std::string_view::npos) {
      lines.push_back(bytes.substr(start));
      return lines;
    }
    lines.push_back(bytes.substr(start, at - start));
    start = at + 1;
  }
}

// Turns a parse exception into an absent value, so one malformed line costs only itself and not
// the whole log.
std::optional<JSONValue> parseJSON(std::string_view text) {
  try {
    return JSONValue::parse(text);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

std::optional<DshSessionHeader> headerOf(std::string_view line) {
  auto json = parseJSON(line);
  return json ? DshSessionHeader::fromJSON(*json) : std::nullopt;
}

// extension() gives only the last suffix, so "session.v2.jsonl.zstd" yields ".zstd" and
// "session.v2.jsonl" yields ".jsonl".
bool isCompressed(const fs::path &file) { return file.extension() == ".zstd"; }

Awaitable<std::string> runProgram(std::shared_ptr<Clock> clock, std::string executable,
                                  std::vector<std::string> arguments, Duration timeout) {
  // A caller that is already cancelled is turned away before a process exists that would then have
  // to be killed.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  ChildProcess::Options options;
  // The program's own name goes first, as argv[0]; the real arguments follow it.
  options.arguments = {executable};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = AgentBinary::environment(executable, {}, System::currentEnvironment());
  options.pipeStandardInput = false;
  options.pipeStandardError = false;
  options.clock = clock;
  std::shared_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, std::move(options));
  } catch (const std::exception &failure) {
    throw ConnectorError::refusal("起不了 node：" + std::string(failure.what()));
  }
  std::optional<ChildProcess::Run> run;
  try {
    // `child` is kept beside the running operation, because both the handler and the time-out
    // branch still need it after `running` has been moved away.
    auto running = ChildProcess::runToEnd(child, std::numeric_limits<std::size_t>::max());
    run = co_await withTimeout(*clock, std::move(running), timeout);
  } catch (...) {
    // Only a cancelled caller gets here: end the child's group at once and pass it on.
    child->kill();
    throw;
  }
  // An absent result means the deadline passed. This branch lies outside the handler, where
  // co_await is allowed, so the child's termination can be awaited before the error is thrown.
  if (!run) {
    co_await child->terminate();
    throw plainError(decoderTimedOut);
  }
  // A child ended by a signal is reported as timed out, whoever sent the signal; the exit code is
  // looked at only for the other endings.
  if (run->status.kind == ExitStatus::Kind::signaled) {
    throw plainError(decoderTimedOut);
  }
  if (run->status.code != 0) {
    throw plainError(undecodableLog);
  }
  co_return std::move(run->output);
}

} // namespace

// Makes one pass over the folder and keeps the best candidate so far, so the listing order does
// not decide between versions. A folder that cannot be opened counts as one without a log.
std::optional<fs::path> DshSessionFiles::logFile(const fs::path &folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    return std::nullopt;
  }
  std::optional<std::string> kept;
  std::int64_t keptVersion = 0;
  bool keptCompressed = false;
  for (const auto &entry : it) {
    std::string name = entry.path().filename().string();
    const std::string full = name;
    bool compressed = false;
    if (name.ends_with(".jsonl.zstd")) {
      compressed = true;
      // Drops the five characters of ".zstd", so both forms pass the same name checks below;
      // `full` keeps the real name for the result.
      name.resize(name.size() - 5);
    }
    if (!name.starts_with("session.") || !name.ends_with(".jsonl")) {
      continue;
    }
    std::int64_t version = 0;
    if (name != "session.jsonl") {
      // "session." has 8 characters and ".jsonl" has 6, so a name with something between them has
      // at least 14. The subtraction below relies on this to stay non-negative.
      if (name.size() < 14) {
        continue;
      }
      std::string_view middle(name);
      // "session.v12.jsonl" has 17 characters, which leaves the 3 of "v12" here and the digits
      // "12" after the prefix is removed.
      middle = middle.substr(8, middle.size() - 8 - 6);
      if (!middle.starts_with('v') || middle.size() < 2) {
        continue;
      }
      middle.remove_prefix(1);
      if (!std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      // A number too large for 64 bits is reported as a failure and the file is skipped. Version 0
      // is refused because 0 already stands for the unversioned "session.jsonl".
      auto [end, failure] = std::from_chars(middle.data(), middle.data() + middle.size(), version);
      if (failure != std::errc() || version < 1) {
        continue;
      }
    }
    // Given "session.jsonl", "session.v2.jsonl" and "session.v2.jsonl.zstd", the versions are 0, 2
    // and 2, and the compressed file is kept.
    if (!kept || version > keptVersion ||
        (version == keptVersion && compressed && !keptCompressed)) {
      kept = full;
      keptVersion = version;
      keptCompressed = compressed;
    }
  }
  if (!kept) {
    return std::nullopt;
  }
  return folder / *kept;
}

DshTranscriptDecoder::DshTranscriptDecoder(std::optional<std::string> node, Runner runner,
                                           Duration timeout)
    : node_(std::move(node)), runner_(std::move(runner)), timeout_(timeout) {}

DshTranscriptDecoder::Runner DshTranscriptDecoder::processRunner(std::shared_ptr<Clock> clock) {
  return [clock](std::string executable, std::vector<std::string> arguments,
                 Duration timeout) -> Awaitable<std::string> {
    return runProgram(clock, std::move(executable), std::move(arguments), timeout);
  };
}

Awaitable<DshSessionLog> DshTranscriptDecoder::read(fs::path file, std::int64_t tailBytes) const {
  if (!isCompressed(file)) {
    co_return readPlain(file, tailBytes);
  }
  if (!node_) {
    throw plainError(missingNode);
  }
  // What follows "--" is meant for the decoder program and not for node. A negative tail size is
  // sent as 0.
  std::vector<std::string> arguments = {
      "-e",     std::string(script), "--",
      "decode", file.string(),       std::to_string(std::max<std::int64_t>(tailBytes, 0))};
  std::string output = co_await runner_(*node_, std::move(arguments), timeout_);
  co_return parseDecoderOutput(output);
}

// Plain logs are read one by one and a failing one is left out. An exception from the single node
// run is not caught here and ends the whole call.
Awaitable<std::map<fs::path, DshSessionHeader>>
DshTranscriptDecoder::headers(std::vector<fs::path> files) const {
  std::map<fs::path, DshSessionHeader> found;
  std::vector<fs::path> compressed;
  for (const auto &file : files) {
    if (isCompressed(file)) {
      compressed.push_back(file);
      continue;
    }
    try {
      if (auto header = readPlain(file, 0).header) {
        found.emplace(file, std::move(*header));
      }
    } catch (const std::exception &) {
      // an unreadable log has no header
    }
  }
  if (compressed.empty() || !node_) {
    co_return found;
  }
  std::vector<std::string> arguments = {"-e", std::string(script), "--", "headers"};
  for (const auto &file : compressed) {
    arguments.push_back(file.string());
  }
  std::string output = co_await runner_(*node_, std::move(arguments), timeout_);
  // Results are matched by the file name printed in each line, so the decoder may answer in
  // another order or leave files out.
  for (auto line : splitLines(output)) {
    if (line.empty()) {
      continue;
    }
    auto json = parseJSON(line);
    const JSONValue *file = json ? (*json)["file"] : nullptr;
    if (file == nullptr || file->stringValue() == nullptr) {
      continue;
    }
    auto requested = std::find_if(compressed.begin(), compressed.end(), [&](const fs::path &path) {
      return path.string() == *file->stringValue();
    });
    // Names that were not asked for are ignored, and the key is the caller's own path, so the
    // caller can look results up with the paths it passed.
    if (requested == compressed.end()) {
      continue;
    }
    if (const JSONValue *header = (*json)["header"]) {
      if (auto decoded = DshSessionHeader::fromJSON(*header)) {
        found.insert_or_assign(*requested, std::move(*decoded));
      }
    }
  }
  co_return found;
}

// Reads the header from the start of the file and the events from its last `tailBytes` bytes, so
// the cost of a long log is bounded by the tail and not by its size.
DshSessionLog DshTranscriptDecoder::readPlain(const fs::path &file, std::int64_t tailBytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw plainError(unreadableLog);
  }
  // Reading up to the end of the file sets the eof and fail bits, and later reads would then give
  // nothing. They are cleared here, and only a real I/O error is thrown.
  auto failed = [&in] {
    if (in.bad()) {
      throw plainError(unreadableLog);
    }
    in.clear();
  };
  in.seekg(0, std::ios::end);
  std::streamoff end = in.tellg();
  std::int64_t size = end < 0 ? 0 : static_cast<std::int64_t>(end);
  in.clear();
  in.seekg(0);
  // The header must fit into the first 65536 bytes; a first line cut off there does not parse and
  // leaves the header absent.
  std::string first(65536, '\0');
  in.read(first.data(), static_cast<std::streamsize>(first.size()));
  first.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  failed();

  DshSessionLog log;
  log.header = headerOf(std::string_view(first).substr(0, first.find('\n')));
  // With no tail wanted, the events stay empty, and any non-empty file counts as truncated.
  // `headers` uses this with 0.
  if (tailBytes <= 0) {
    log.truncated = size > 0;
    return log;
  }
  const std::int64_t start = std::max<std::int64_t>(size - tailBytes, 0);
  bool beginsLine = true;
  // For a size of 100 and a tail of 30, start is 70 and byte 69 is examined. If it is a newline,
  // byte 70 begins a whole line that must be kept; otherwise the first line of the part is a
  // fragment.
  if (start > 0) {
    in.seekg(start - 1);
    char before = '\0';
    in.read(&before, 1);
    beginsLine = in.gcount() == 1 && before == '\n';
    failed();
  }
  in.seekg(start);
  std::string part(static_cast<std::size_t>(size - start), '\0');
  in.read(part.data(), static_cast<std::streamsize>(part.size()));
  // The file may have become shorter since its size was taken, so the buffer is cut to what was
  // really read.
  part.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  failed();
  std::string_view body(part);
  if (!beginsLine) {
    auto at = body.find('\n');
    // A part without any newline lies inside a single line and so gives no events.
    body = at == std::string_view::npos ? std::string_view() : body.substr(at + 1);
  }
  log.events = parseEvents(splitLines(body));
  log.truncated = start > 0;
  return log;
}

std::vector<DshSessionEvent>
DshTranscriptDecoder::parseEvents(const std::vector<std::string_view> &lines) {
  std::vector<DshSessionEvent> events;
  for (auto line : lines) {
    if (line.empty()) {
      continue;
    }
    auto json = parseJSON(line);
    if (!json) {
      continue;
    }
    if (auto event = DshSessionEvent::fromJSON(*json)) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

// The first line holds the status, the second the header and the rest the events. A missing or
// unreadable header leaves only that field absent, while a bad status line rejects the whole
// output.
DshSessionLog DshTranscriptDecoder::parseDecoderOutput(std::string_view output) {
  auto lines = splitLines(output);
  auto status = parseJSON(lines.front());
  const JSONValue *truncated = status ? (*status)["truncated"] : nullptr;
  // This asks whether a boolean is present and not whether it is true; {"truncated": false} is
  // accepted.
  if (truncated == nullptr || !truncated->boolValue()) {
    throw plainError(undecodableLog);
  }
  DshSessionLog log;
  log.truncated = *truncated->boolValue();
  log.header = headerOf(lines.size() > 1 ? lines[1] : std::string_view());
  if (lines.size() > 2) {
    log.events = parseEvents(std::vector<std::string_view>(lines.begin() + 2, lines.end()));
  }
  return log;
}

} // namespace kestro::dsh
