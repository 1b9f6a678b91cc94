// The command words that work on this computer itself: down, uninstall and logs.

#include <fstream>

#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "host_kit/daemon/FileCredentialStore.hpp"
#include "host_kit/install/ProgramFolder.hpp"
#include "host_kit/install/UserPath.hpp"
#include "host_kit/tray/TrayControl.hpp"
#include "platform/FileRemoval.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

constexpr std::uint64_t logWindow = 262144;
constexpr std::size_t logLines = 200;
// A line without its line feed that `logs -f` shows anyway once it is this long.
constexpr std::size_t heldLineLimit = 64 * 1024;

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

// Whether the Claude Code settings hold any hook entry of ours, also one of an older version or
// an incomplete set: those would keep calling a script that uninstalling deletes. A settings file
// that cannot be read is left alone.
bool hasClaudeHooks(const ClaudePaths &claude) {
  try {
    return ClaudeHookInstaller::hasAnyOfOurs(
        ClaudeHookInstaller::loadSettings(claude.settingsFile()));
  } catch (const std::exception &) {
    return false;
  }
}

} // namespace

Awaitable<int> Commands::down() {
  DaemonControl control = this->control();
  // The tray leaves a daemon stopped on purpose stopped until it is started again.
  const auto markStopped = [this] {
    try {
      HostPaths::makePrivateDirectory(paths_.dataDirectory);
      System::writePrivateFile("\n", paths_.stoppedMarkerURL());
    } catch (...) {
      // Without the mark an open tray may start the daemon again; the stop itself stands.
    }
  };
  if (!control.lockState().held) {
    markStopped();
    output_.ok("后台本来就没有在运行");
    co_return 0;
  }
  ServiceInstaller installer(paths_, environment_, clock_);
  bool taskInstalled = false;
  if (!environment_.contains("KESTRO_NO_SCHEDULED_TASK")) {
    taskInstalled = co_await installer.taskInstalled();
  }
  if (taskInstalled) {
    // Stopped through the unit, so its restart policy does not bring the daemon back.
    co_await installer.endTask();
  }
  // Marked first, so that a tray which sees the daemon gone never starts it in between.
  markStopped();
  const bool stopped = co_await control.stop(std::chrono::seconds(10));
  if (!stopped) {
    std::error_code ignored;
    std::filesystem::remove(paths_.stoppedMarkerURL(), ignored);
    output_.error("后台进程没有退出（" + paths_.lockFileURL().string() + " 仍被占用）");
    co_return 1;
  }
  output_.ok(taskInstalled ? PlatformTexts::downWithLogonTask : "已停止后台");
  co_return 0;
}

Awaitable<int> Commands::uninstall(bool purge, bool confirmed) {
  if (purge && !confirmed &&
      !output_.confirm("--purge 会删除配对凭据与数据，之后要重新配对。确定吗？")) {
    co_return 1;
  }
  DaemonControl control = this->control();
  ServiceInstaller installer(paths_, environment_, clock_);
  // The logon unit counts as there when the user manager has it enabled or its file exists (it
  // is deleted also when no user manager answers now).
  bool logonTask = false;
  if (!environment_.contains("KESTRO_NO_SCHEDULED_TASK")) {
    std::error_code ec;
    logonTask = std::filesystem::exists(installer.serviceUnitFile(), ec);
    if (!logonTask) {
      logonTask = co_await installer.taskInstalled();
    }
  }

  if (control.lockState().held) {
    if (logonTask) {
      // Stopped through the unit, so its restart policy cannot bring the daemon back.
      co_await installer.endTask();
    }
    const bool stopped = co_await control.stop(std::chrono::seconds(10));
    if (!stopped) {
      output_.error("后台进程没有退出（" + paths_.lockFileURL().string() +
                    " 仍被占用），先运行 kestro down 再卸载");
      co_return 1;
    }
  }
  // From here on every step is best effort.
  if (logonTask) {
    co_await installer.removeTask(true);
  }
  if (!environment_.contains("KESTRO_NO_TRAY")) {
    installer.removeTrayAutostart();
    TrayControl::closeRunningTray(paths_);
  }
  installer.removeAppEntry();

  const AgentBinary::Context context{paths_.home.string(), environment_};
  const ClaudePaths claude(ClaudePaths::defaultClaudeHome(context), std::nullopt, context);
  if (hasClaudeHooks(claude)) {
    std::string problem;
    try {
      ClaudeHookInstaller::uninstall(claude, paths_.dataDirectory);
    } catch (...) {
      problem = describeForUser(std::current_exception());
    }
    if (problem.empty()) {
      output_.ok("已从 " + claude.settingsFile().string() + " 移除 Kestro 的 hooks");
    } else {
      output_.note("没能移除 Claude Code hooks：" + problem);
    }
  }

  if (UserPath::remove(UserPath::commandFolder(paths_.home), paths_.binDirectory)) {
    output_.ok("已把 " + paths_.binDirectory.string() + " 从用户的 PATH 里去掉（新开的终端生效）");
  }

  if (purge) {
    FileRemoval::removeTree(paths_.configDirectory);
    FileRemoval::removeTree(paths_.dataDirectory);
    // The credentials' key lives apart from them; its folder goes when nothing else is in it.
    const std::filesystem::path key =
        FileCredentialStore::defaultKeyFile(environment_, paths_.home);
    const std::string keyName = key.filename().string();
    FileRemoval::removeFilesIn(key.parent_path(),
                               [&](std::string_view name) { return name == keyName; });
    // ~/.kestro holds the ACP agents' manifests and the ACP socket's folder: only those go, and
    // each folder only when nothing else is left in it.
    const std::filesystem::path dotFolder = paths_.home / ".kestro";
    FileRemoval::removeFilesIn(dotFolder / "run",
                               [](std::string_view name) { return name == "acp.sock"; });
    FileRemoval::removeFilesIn(dotFolder / "agents",
                               [](std::string_view name) { return name.ends_with(".json"); });
    FileRemoval::removeFilesIn(dotFolder, [](std::string_view) { return false; });
  }
  ProgramFolder::remove(paths_.binDirectory);
  if (purge) {
    output_.ok("已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。");
  } else {
    output_.ok("已卸载。凭据留在 " + paths_.configDirectory.string() +
               "，重新安装后不用再配对；彻底删除用 kestro uninstall --purge");
  }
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
  // The log holds text from outside (a relay's words, a program's output on standard error):
  // shown, no part of it steers the terminal.
  output_.write(Output::displayText(tail(bytes)));
  if (!follow || output_.outputClosed()) {
    co_return 0;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(start) + bytes.size();
  // What came after the last line feed, shown with the rest of its line, so that a line written
  // in pieces (or a character cut between two reads) is shown whole.
  std::string held;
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
      held.clear();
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
    held += added;
    const std::size_t lineEnd = held.rfind('\n');
    if (lineEnd == std::string::npos && held.size() < heldLineLimit) {
      continue;
    }
    const std::size_t shown = lineEnd == std::string::npos ? held.size() : lineEnd + 1;
    output_.write(Output::displayText(std::string_view(held).substr(0, shown)));
    held.erase(0, shown);
    if (output_.outputClosed()) {
      // Nobody reads any more (the other end of a pipe has ended): following would go on for
      // ever without showing anything.
      co_return 0;
    }
  }
}

} // namespace kestro
