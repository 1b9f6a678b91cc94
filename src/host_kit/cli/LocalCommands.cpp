// The command words that work on this computer itself: down and logs.

#include <fstream>

#include "host_kit/cli/Commands.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "platform/PlatformTexts.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

constexpr std::uint64_t logWindow = 262144;
constexpr std::size_t logLines = 200;

// The last 200 lines of the text (and the piece after its final line feed).
std::string tail(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t first = pieces.size() > logLines + 1 ? pieces.size() - (logLines + 1) : 0;
  std::string shown;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) {
      shown += '\n';
    }
    shown += pieces[i];
  }
  return shown;
}

} // namespace

Awaitable<int> Commands::down() {
  DaemonControl control = this->control();
  if (!control.lockState().held) {
    output_.ok("后台本来就没有在运行");
    co_return 0;
  }
  ServiceInstaller installer(paths_, environment_);
  bool taskInstalled = false;
  if (!environment_.contains("KESTRO_NO_SCHEDULED_TASK")) {
    taskInstalled = co_await installer.taskInstalled();
  }
  if (taskInstalled) {
    // Stopped through the unit, so its restart policy does not bring the daemon back.
    co_await installer.endTask();
  }
  const bool stopped = co_await control.stop(10);
  if (!stopped) {
    output_.error("后台进程没有退出（" + paths_.lockFileURL().string() + " 仍被占用）");
    co_return 1;
  }
  output_.ok(taskInstalled ? PlatformTexts::downWithLogonTask : "已停止后台");
  co_return 0;
}

Awaitable<int> Commands::logs(bool follow) {
  const std::filesystem::path file = paths_.logFileURL();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    output_.note("还没有日志（" + file.string() + "）");
    co_return 0;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  const std::streamoff start = size > static_cast<std::streamoff>(logWindow)
                                   ? size - static_cast<std::streamoff>(logWindow)
                                   : 0;
  in.clear();
  in.seekg(start);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  output_.write(tail(text::repairedUTF8(bytes)));
  if (!follow) {
    co_return 0;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(start) + bytes.size();
  while (true) {
    co_await clock_->sleepFor(std::chrono::milliseconds(500));
    std::error_code ec;
    const auto current = std::filesystem::file_size(file, ec);
    if (ec) {
      continue;
    }
    if (current < offset) {
      // Replaced or cut (a rotation): start again from its beginning.
      offset = 0;
      if (current == 0) {
        continue;
      }
    }
    if (current == offset) {
      continue;
    }
    std::ifstream more(file, std::ios::binary);
    if (!more) {
      continue;
    }
    more.seekg(static_cast<std::streamoff>(offset));
    std::string added((std::istreambuf_iterator<char>(more)), std::istreambuf_iterator<char>());
    if (!more.eof() && more.fail()) {
      continue;
    }
    offset += added.size();
    output_.write(added);
  }
}

} // namespace kestro
