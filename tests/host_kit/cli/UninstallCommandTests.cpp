// `kestro uninstall` on a made-up installation in a temporary home, without a daemon: the purge
// question, what stays with and without --purge, and the switches that keep parts in place.
// The logon unit stays out of reach here (KESTRO_NO_SCHEDULED_TASK); the end-to-end test in
// apps_tests takes a running daemon and a logon unit apart.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path &path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

class UninstallWord : public ::testing::Test {
protected:
  UninstallWord()
      : environment{{"HOME", (dir / "home").string()},
                    {"XDG_DATA_HOME", (dir / "data").string()},
                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"KESTRO_NO_SCHEDULED_TASK", ""}},
        paths(environment, dir / "home", "0"), claude(dir / "home" / ".claude") {
    // What `up` and pairing leave behind.
    dir.write("data/Kestro/credentials.dat", "sealed");
    dir.write("data/Kestro/daemon.log", "log\n");
    dir.write("config/kestro/credentials.key", "key");
    dir.write("home/.local/lib/kestro/kestro", "program");
    dir.write("home/.local/lib/kestro/kestrow", "program");
    fs::create_directories(dir / "home" / ".local" / "bin");
    fs::create_symlink(paths.binDirectory / "kestro", dir / "home" / ".local" / "bin" / "kestro");
    ServiceInstaller installer(paths, environment, Clock::system());
    dir.write(installer.serviceUnitFile().lexically_relative(dir.path()), "[Unit]\n");
    installer.installTrayAutostart(paths.windowedBinaryURL().string());
    installer.installAppEntry("1.0.5");
    dir.write("home/.claude/settings.json", R"({"model":"opus"})");
    ClaudeHookInstaller::install(claude, paths.dataDirectory);
  }

  int uninstall(bool purge, bool confirmed, bool terminal = false) {
    Commands commands(paths, environment, console.output(terminal));
    boost::asio::io_context context;
    return runMain(context, commands.uninstall(purge, confirmed));
  }

  testing::TempDir dir{"kestro-uninstall"};
  Environment environment;
  HostPaths paths;
  ClaudePaths claude;
  testing::CapturedConsole console;
};

TEST_F(UninstallWord, PurgeAsksFirstAndARefusalChangesNothing) {
  const std::string question = "--purge 会删除配对凭据与数据，之后要重新配对。确定吗？";
  console.streams->input = {"no"};
  EXPECT_EQ(uninstall(true, false, true), 1);
  EXPECT_EQ(console.out(), question + " 输入 yes 确认：");
  // Off a terminal nothing is read: --yes is the only way.
  EXPECT_EQ(uninstall(true, false, false), 1);
  EXPECT_EQ(console.err(), "kestro：" + question + " 不在终端里，加 --yes 确认\n");
  EXPECT_EQ(console.streams->reads, 1);

  ServiceInstaller installer(paths, environment, Clock::system());
  for (const auto &kept : {paths.credentialsURL(), paths.binaryURL(), installer.trayAutostartFile(),
                           installer.appEntryFile(), installer.startMenuShortcut(),
                           ClaudeHookInstaller::scriptPath(paths.dataDirectory),
                           dir / "home" / ".local" / "bin" / "kestro"}) {
    EXPECT_TRUE(present(kept)) << kept;
  }
  EXPECT_TRUE(ClaudeHookInstaller::isInstalled(claude, paths.dataDirectory));
}

TEST_F(UninstallWord, WithoutPurgeNothingIsAskedAndTheCredentialsStay) {
  EXPECT_EQ(uninstall(false, false, true), 0);
  EXPECT_EQ(console.streams->reads, 0);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.out(), "✓ 已从 " + claude.settingsFile().string() +
                               " 移除 Kestro 的 hooks\n"
                               "✓ 已把 " +
                               paths.binDirectory.string() +
                               " 从用户的 PATH 里去掉（新开的终端生效）\n"
                               "✓ 已卸载。凭据留在 " +
                               paths.configDirectory.string() +
                               "，重新安装后不用再配对；彻底删除用 kestro uninstall --purge\n");

  ServiceInstaller installer(paths, environment, Clock::system());
  for (const auto &gone :
       {installer.trayAutostartFile(), installer.appEntryFile(), installer.startMenuShortcut(),
        ClaudeHookInstaller::scriptPath(paths.dataDirectory),
        dir / "home" / ".local" / "bin" / "kestro", paths.binDirectory}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  // The user's other Claude settings are kept; KESTRO_NO_SCHEDULED_TASK keeps the unit out of it.
  EXPECT_EQ(ClaudeHookInstaller::loadSettings(claude.settingsFile()), Json({{"model", "opus"}}));
  EXPECT_TRUE(present(installer.serviceUnitFile()));
  EXPECT_TRUE(present(paths.credentialsURL()));
  EXPECT_TRUE(present(dir / "config" / "kestro" / "credentials.key"));

  // A second run finds nothing left to report but its last line.
  const std::size_t before = console.out().size();
  EXPECT_EQ(uninstall(false, true), 0);
  EXPECT_EQ(console.out().substr(before), "✓ 已卸载。凭据留在 " + paths.configDirectory.string() +
                                              "，重新安装后不用再配对；彻底删除用 kestro "
                                              "uninstall --purge\n");
}

TEST_F(UninstallWord, PurgeConfirmedOnATerminalDeletesTheDataAndTheKey) {
  // Something of the user's beside the key keeps its folder; a link in the data folder is removed
  // without touching what it names.
  dir.write("config/kestro/notes.txt", "mine");
  dir.write("elsewhere/precious.txt", "mine");
  fs::create_directory_symlink(dir / "elsewhere", paths.dataDirectory / "linked");
  // The ACP manifests and socket folder go; another file there is the user's and keeps its
  // folder.
  dir.write("home/.kestro/agents/gemini.json", "{}");
  dir.write("home/.kestro/agents/README.txt", "mine");
  dir.write("home/.kestro/run/acp.sock", "");
  console.streams->input = {"  YES\t"};
  EXPECT_EQ(uninstall(true, false, true), 0);
  EXPECT_FALSE(present(dir / "home" / ".kestro" / "run"));
  EXPECT_FALSE(present(dir / "home" / ".kestro" / "agents" / "gemini.json"));
  EXPECT_EQ(testing::readFile(dir / "home" / ".kestro" / "agents" / "README.txt"), "mine");
  EXPECT_TRUE(console.out().ends_with(
      "✓ 已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。\n"))
      << console.out();
  EXPECT_FALSE(present(paths.dataDirectory));
  EXPECT_FALSE(present(dir / "config" / "kestro" / "credentials.key"));
  EXPECT_TRUE(present(dir / "config" / "kestro" / "notes.txt"));
  EXPECT_EQ(testing::readFile(dir / "elsewhere" / "precious.txt"), "mine");
  EXPECT_FALSE(present(paths.binDirectory));

  // The user's note gone, the key folder goes with the next purge; --yes asks nothing.
  fs::remove(dir / "config" / "kestro" / "notes.txt");
  fs::remove(dir / "home" / ".kestro" / "agents" / "README.txt");
  EXPECT_EQ(uninstall(true, true, true), 0);
  EXPECT_FALSE(present(dir / "config" / "kestro"));
  EXPECT_FALSE(present(dir / "home" / ".kestro"));
  EXPECT_EQ(console.streams->reads, 1);
}

TEST_F(UninstallWord, KeepsTheTrayStartWithNoTrayAndAnotherFoldersEntry) {
  environment["KESTRO_NO_TRAY"] = "";
  ServiceInstaller installer(paths, environment, Clock::system());
  // The program entry of an installation in another folder is not this one's to remove.
  HostPaths other = paths;
  other.binDirectory = dir / "other";
  ServiceInstaller(other, environment, Clock::system()).installAppEntry("1.0.5");
  // Files of the user's in the program folder keep it; a link there goes, not what it names.
  dir.write("home/.local/lib/kestro/notes.txt", "mine");
  dir.write("elsewhere/libfoo.so.1", "library");
  fs::create_symlink(dir / "elsewhere" / "libfoo.so.1", paths.binDirectory / "libfoo.so.1");

  EXPECT_EQ(uninstall(false, true), 0);
  EXPECT_TRUE(present(installer.trayAutostartFile()));
  EXPECT_EQ(installer.readAppEntryString("InstallLocation"), other.binDirectory.string());
  EXPECT_TRUE(present(installer.startMenuShortcut()));
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(paths.binDirectory)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(testing::readFile(dir / "elsewhere" / "libfoo.so.1"), "library");
}

TEST_F(UninstallWord, ADaemonThatDoesNotStopLeavesEverythingInPlace) {
  // The lock is held by this process, which the stop never ends: the daemon "does not exit".
  InstanceLock lock(paths.lockFileURL(), std::chrono::seconds(1));
  testing::VirtualTimeLoop loop;
  Commands commands(paths, environment, console.output(), loop.clock);
  int code = -1;
  auto outcome = loop.start([](Commands &commands, int &code) -> Awaitable<void> {
    code = co_await commands.uninstall(true, true);
  }(commands, code));
  while (!*outcome) {
    ASSERT_TRUE(loop.runUntil([&] { return *outcome || loop.clock->sleeperCount() > 0; }));
    loop.clock->advanceToNextDeadline();
  }
  ASSERT_FALSE(**outcome);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "kestro：后台进程没有退出（" + paths.lockFileURL().string() +
                               " 仍被占用），先运行 kestro down 再卸载\n");
  EXPECT_TRUE(present(paths.credentialsURL()));
  EXPECT_TRUE(present(paths.binaryURL()));
  EXPECT_TRUE(present(ServiceInstaller(paths, environment, Clock::system()).trayAutostartFile()));
  EXPECT_TRUE(ClaudeHookInstaller::isInstalled(claude, paths.dataDirectory));
}

} // namespace
} // namespace kestro
