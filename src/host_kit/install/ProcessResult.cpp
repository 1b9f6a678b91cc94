/*
 * Runs one tool and folds every ordinary outcome into a status and a text. The name is resolved to
 * a path, the child is started, and its output is collected under the time limit. On expiry the
 * child is terminated first, and the text gathered so far is returned with a closing line about
 * the limit.
 */
#include "host_kit/install/ProcessResult.hpp"

#include <array>
#include <filesystem>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/PlatformPath.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// Caps what is stored from standard output, not what is read.
constexpr std::size_t maxKeptOutput = 1024 * 1024;

std::optional<std::string> resolveTool(const std::string &name) {
  if (name.empty()) {
    return std::nullopt;
  }
  if (PlatformPath::isAbsolute(name)) {
    std::error_code error;
    const bool present =
        std::filesystem::exists(name, error) && !std::filesystem::is_directory(name, error);
    return present ? std::optional<std::string>(name) : std::nullopt;
  }
  // Without a PATH variable the usual system folders are searched.
  const std::string path =
      System::environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  return PlatformPath::findExecutable(name, PlatformPath::splitSearchPath(path));
}

// Standard output and standard error are decoded separately, so a character cut off at the end of
// one is repaired there and cannot merge with the other's first bytes.
std::string decoded(std::string_view bytes) {
  return text::isValidUTF8(bytes) ? std::string(bytes) : text::repairedUTF8(bytes);
}

// Reads standard output to its end (keeping the first part) and waits for the tool.
Awaitable<ExitStatus> collect(ChildProcess &child, std::string &output) {
  std::array<char, 4096> buffer{};
  while (true) {
    std::size_t got = 0;
    try {
      got = co_await child.readSome(buffer);
    } catch (const boost::system::system_error &error) {
      // Cancellation must travel on so that the time limit can end this coroutine; other read
      // errors count as the end of the output.
      rethrowIfCancelled(error);
      break;
    }
    if (got == 0) {
      break;
    }
    // With 1,048,000 bytes kept, 576 remain, so a full 4096-byte chunk adds just 576. Reading goes
    // on at zero room, because a tool facing a full pipe would block and never exit.
    const std::size_t room = maxKeptOutput - std::min(maxKeptOutput, output.size());
    output.append(buffer.data(), std::min(got, room));
  }
  ExitStatus status = co_await child.wait();
  co_return status;
}

// Fractions are dropped: 1500 ms gives "1".
std::string secondsText(Duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

} // namespace

Awaitable<ProcessResult> ProcessResult::run(std::string executable,
                                            std::vector<std::string> arguments, Duration timeLimit,
                                            std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "ProcessResult");
  const std::optional<std::string> path = resolveTool(executable);
  if (!path) {
    co_return ProcessResult{notStarted, "找不到 " + executable};
  }
  ChildProcess::Options options;
  // The resolved path goes first as the program's own argument, followed by the caller's.
  options.arguments.push_back(*path);
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.pipeStandardInput = false;
  options.clock = clock;
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, std::move(options));
  } catch (const std::exception &error) {
    co_return ProcessResult{notStarted, "起不来 " + *path + "：" + error.what()};
  }

  // Belongs to this frame rather than to collect, so the partial output survives when the limit
  // cuts the collecting short.
  std::string output;
  std::optional<ExitStatus> status =
      co_await withTimeout(*clock, collect(*child, output), timeLimit);
  if (!status) {
    co_await child->terminate();
    std::string text = decoded(output) + decoded(child->standardErrorTail());
    // Puts the message about the limit on a line of its own when the tool's last line was
    // unfinished.
    if (!text.empty() && text.back() != '\n') {
      text += '\n';
    }
    text += std::filesystem::path(*path).filename().string() + " 在 " + secondsText(timeLimit) +
            " 秒内没有结束，已停止";
    co_return ProcessResult{timedOut, std::move(text)};
  }
  // A tool ended by signal 9 gives 137, following the shell's convention.
  const int code = status->kind == ExitStatus::Kind::exited ? status->code : 128 + status->code;
  co_return ProcessResult{code, decoded(output) + decoded(child->standardErrorTail())};
}

ToolRunner systemToolRunner(std::shared_ptr<Clock> clock, Duration timeLimit) {
  clock = Clock::required(std::move(clock), "systemToolRunner");
  // The closure holds its own clock and limit, so the runner can be stored and called repeatedly.
  return [timeLimit, clock](std::string executable, std::vector<std::string> arguments) {
    return ProcessResult::run(std::move(executable), std::move(arguments), timeLimit, clock);
  };
}

} // namespace kestro
