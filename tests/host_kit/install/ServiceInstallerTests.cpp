// The installer against temporary HOME and XDG folders with a scripted systemctl: the logon
// unit, the no-task fallback, the tray autostart, the uninstall and menu entries and the log
// rotation. No test reaches the real user manager.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host_kit/install/ServiceError.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/install/StartupFiles.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/fakes/FakeToolRunner.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::FakeToolRunner;
using testing::ToolCall;

struct Home {
  testing::TempDir dir{"kestro-installer"};
  Environment environment{{"HOME", dir.path().string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()}};
  HostPaths paths() const { return HostPaths(environment, dir.path(), "1000"); }
  ServiceInstaller installer(const FakeToolRunner &tools = FakeToolRunner(),
                             DetachedSpawner spawn = {}) const {
    if (!spawn) {
      spawn = [](const std::string &, const std::vector<std::string> &, const Environment &) {
        ADD_FAILURE() << "nothing should be started";
      };
    }
    return ServiceInstaller(paths(), environment, tools.runner(), spawn);
  }
};

// A file's identity: an atomic rewrite gives it a new inode.
ino_t inodeOf(const fs::path &file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_ino;
}

ServiceError serviceErrorOf(std::exception_ptr error) {
  auto serviceError = testing::errorAs<ServiceError>(error);
  EXPECT_TRUE(serviceError) << testing::describe(error);
  return serviceError.value_or(ServiceError(""));
}

TEST(ServiceInstaller, ModeFallsBackToDetachedWithoutAUserManager) {
  struct Case {
    std::optional<std::string> switchValue;
    int managerStatus;
    ServiceInstaller::Mode mode;
    std::vector<std::string> calls;
  } cases[] = {
      {std::nullopt,
       0,
       ServiceInstaller::Mode::scheduledTask,
       {"systemctl --user show-environment"}},
      {std::nullopt, 1, ServiceInstaller::Mode::detached, {"systemctl --user show-environment"}},
      {std::nullopt,
       ProcessResult::notStarted,
       ServiceInstaller::Mode::detached,
       {"systemctl --user show-environment"}},
      {"", 0, ServiceInstaller::Mode::detached, {}},
      {"0", 0, ServiceInstaller::Mode::detached, {}},
  };
  for (const auto &c : cases) {
    Home local;
    if (c.switchValue) {
      local.environment["KESTRO_NO_SCHEDULED_TASK"] = *c.switchValue;
    }
    FakeToolRunner tools([&](const ToolCall &) {
      return std::optional<ProcessResult>(ProcessResult{c.managerStatus, ""});
    });
    const auto installer = local.installer(tools);
    EXPECT_EQ(testing::runCoroutine([&] { return installer.mode(); }), c.mode);
    EXPECT_EQ(tools.lines(), c.calls);
  }
  EXPECT_EQ(ServiceInstaller::toWire(ServiceInstaller::Mode::scheduledTask), "scheduledTask");
  EXPECT_EQ(ServiceInstaller::toWire(ServiceInstaller::Mode::detached), "detached");
}

TEST(ServiceInstaller, TheDaemonIsHandedTheSetVariables) {
  struct Case {
    Environment environment;
    Environment handedOn;
  } cases[] = {
      {{}, {}},
      {{{"KESTRO_RELAY_URL", ""}, {"KESTRO_DOWNLOAD_BASE", "https://d.example"}},
       {{"KESTRO_DOWNLOAD_BASE", "https://d.example"}}},
      {{{"XDG_CONFIG_HOME", "/c"},
        {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"},
        {"KESTRO_RELAY_URL", "wss://r=1"},
        {"XDG_DATA_HOME", "/d"},
        {"OTHER", "x"}},
       {{"KESTRO_RELAY_URL", "wss://r=1"},
        {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c"}}},
  };
  for (const auto &c : cases) {
    ServiceInstaller installer(HostPaths(c.environment, "/home/ada", "1"), c.environment,
                               Clock::system());
    EXPECT_EQ(installer.daemonEnvironment(), c.handedOn);
  }
}

TEST(ServiceInstaller, InstallTaskWritesTheUnitThenReloadsAndEnablesIt) {
  Home home;
  home.environment["KESTRO_RELAY_URL"] = "https://relay.example/a b";
  FakeToolRunner tools;
  const auto installer = home.installer(tools);
  const std::string windowed = "/home/ada/.local/lib/kestro/kestrow";
  testing::runCoroutine([&] { return installer.installTask(windowed); });

  const fs::path unit = home.dir / "config" / "systemd" / "user" / "kestro.service";
  EXPECT_EQ(installer.serviceUnitFile(), unit);
  EXPECT_EQ(testing::readFile(unit),
            StartupFiles::serviceUnit(windowed, {"daemon"}, build::homePageURL,
                                      installer.serviceEnvironmentFile().string()));
  EXPECT_EQ(testing::readFile(installer.serviceEnvironmentFile()),
            "KESTRO_RELAY_URL=\"https://relay.example/a b\"\n"
            "XDG_DATA_HOME=\"" +
                (home.dir / "data").string() +
                "\"\n"
                "XDG_CONFIG_HOME=\"" +
                (home.dir / "config").string() + "\"\n");
  EXPECT_EQ(tools.lines(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                     "systemctl --user enable kestro.service"}));
}

// A relay login and a proxy password reach the daemon through its owner-only environment file or
// its environment, never through an argument, which `ps` shows every user of the computer.
TEST(ServiceInstaller, NoSecretIsEverAnArgumentOfTheDaemon) {
  Home home;
  home.environment["KESTRO_RELAY_URL"] = "http://ann:relay-secret@127.0.0.1:8080";
  home.environment["KESTRO_DOWNLOAD_BASE"] = "https://bob:download-secret@d.example";
  home.environment["https_proxy"] = "http://cy:proxy-secret@proxy.example:3128";
  std::vector<std::string> words;
  std::vector<Environment> settings;
  FakeToolRunner tools;
  const auto installer = home.installer(tools, [&](const std::string &program,
                                                   const std::vector<std::string> &arguments,
                                                   const Environment &handedOn) {
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    settings.push_back(handedOn);
  });
  testing::runCoroutine([&] { return installer.installTask("/opt/k/kestrow", true); });
  installer.startDetached("/opt/k/kestrow");
  installer.startTray("/opt/k/kestrow");
  for (const auto &call : tools.calls()) {
    words.insert(words.end(), call.arguments.begin(), call.arguments.end());
  }
  const std::string unit = testing::readFile(installer.serviceUnitFile());
  for (const std::string secret : {"relay-secret", "download-secret", "proxy-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(unit.find(secret), std::string::npos) << unit;
    for (const auto &word : words) {
      EXPECT_EQ(word.find(secret), std::string::npos) << word;
    }
    EXPECT_NE(testing::readFile(installer.serviceEnvironmentFile()).find(secret),
              std::string::npos);
  }
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0], installer.daemonEnvironment());
  EXPECT_EQ(settings[0].at("KESTRO_RELAY_URL"), "http://ann:relay-secret@127.0.0.1:8080");
  EXPECT_TRUE(settings[1].empty()) << "the tray needs none of them";
}

TEST(ServiceInstaller, ProxiesReachTheUnitOnlyThroughItsOwnerOnlyEnvironmentFile) {
  Home home;
  home.environment["https_proxy"] = "http://ann:pa$s\\\"`@proxy.example:3128";
  home.environment["NO_PROXY"] = "localhost,.corp";
  home.environment["all_proxy"] = "";
  home.environment["ALL_PROXY"] = "http://bad\nline";
  FakeToolRunner tools;
  const auto installer = home.installer(tools);
  testing::runCoroutine([&] { return installer.installTask("/opt/k/kestrow"); });

  const fs::path file = home.dir / "config" / "kestro" / "daemon.env";
  EXPECT_EQ(installer.serviceEnvironmentFile(), file);
  const std::string folders = "XDG_DATA_HOME=\"" + (home.dir / "data").string() +
                              "\"\nXDG_CONFIG_HOME=\"" + (home.dir / "config").string() + "\"\n";
  EXPECT_EQ(testing::readFile(file),
            folders + "https_proxy=\"http://ann:pa\\$s\\\\\\\"\\`@proxy.example:3128\"\n"
                      "NO_PROXY=\"localhost,.corp\"\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string unit = testing::readFile(installer.serviceUnitFile());
  EXPECT_NE(unit.find("\nEnvironmentFile=-" + file.string() + "\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("proxy"), std::string::npos) << unit;

  // `up` without proxies clears what an earlier one left; the uninstall's removal takes the file.
  home.environment.erase("https_proxy");
  home.environment.erase("NO_PROXY");
  const auto plain = home.installer(tools);
  testing::runCoroutine([&] { return plain.installTask("/opt/k/kestrow", true); });
  EXPECT_EQ(testing::readFile(file), folders);
  testing::runCoroutine([&] { return plain.removeTask(true); });
  EXPECT_FALSE(fs::exists(file));
}

// The settings window's switch runs in the desktop's environment, which often lacks the proxy
// that `kestro up` was given: turning the unit off and on keeps what `up` stored.
TEST(ServiceInstaller, TheLogonSwitchKeepsWhatUpStored) {
  Home home;
  home.environment["https_proxy"] = "http://proxy.example:3128";
  home.environment["KESTRO_RELAY_URL"] = "https://relay.example";
  FakeToolRunner tools;
  const auto up = home.installer(tools);
  testing::runCoroutine([&] { return up.installTask("/opt/k/kestrow", true); });
  const fs::path file = up.serviceEnvironmentFile();
  const std::string stored = testing::readFile(file);
  ASSERT_NE(stored.find("https_proxy="), std::string::npos) << stored;

  Home desktop;
  desktop.environment = home.environment;
  desktop.environment.erase("https_proxy");
  desktop.environment.erase("KESTRO_RELAY_URL");
  ServiceInstaller tray(
      home.paths(), desktop.environment, tools.runner(),
      [](const std::string &, const std::vector<std::string> &, const Environment &) {});
  for (int round = 0; round < 3; ++round) {
    testing::runCoroutine([&] { return tray.removeTask(); });
    EXPECT_EQ(testing::readFile(file), stored);
    testing::runCoroutine([&] { return tray.installTask("/opt/k/kestrow"); });
    EXPECT_EQ(testing::readFile(file), stored);
  }
  // With nothing stored the switch writes what it has.
  fs::remove(file);
  testing::runCoroutine([&] { return tray.installTask("/opt/k/kestrow"); });
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(testing::readFile(file).find("https_proxy"), std::string::npos);
}

TEST(ServiceInstaller, TaskToolFailuresCarryTheirLabelAndOutput) {
  Home home;
  FakeToolRunner tools([](const ToolCall &call) {
    const bool fails = call.arguments.at(1) == "daemon-reload" || call.arguments.at(1) == "start";
    return std::optional<ProcessResult>(
        fails ? ProcessResult{1, "\n  Failed to connect to bus: No medium found\n"}
              : ProcessResult{0, ""});
  });
  const auto installer = home.installer(tools);
  auto install = serviceErrorOf(testing::runCoroutine(
      [&] { return testing::failureOf(installer.installTask("/opt/k/kestrow")); }));
  EXPECT_EQ(install.message(), "systemctl --user daemon-reload 失败（退出码 1）：Failed to connect "
                               "to bus: No medium found");
  auto run = serviceErrorOf(
      testing::runCoroutine([&] { return testing::failureOf(installer.runTask()); }));
  EXPECT_EQ(run.message(), "systemctl --user start kestro.service 失败（退出码 1）：Failed to "
                           "connect to bus: No medium found");
  // The enable step never ran after the failed reload.
  EXPECT_EQ(tools.lines(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                     "systemctl --user start kestro.service"}));
  EXPECT_THROW(ServiceInstaller::check(ProcessResult{127, ""}, "x"), ServiceError);
  try {
    ServiceInstaller::check(ProcessResult{127, " \n"}, "tar");
  } catch (const ServiceError &error) {
    EXPECT_EQ(error.message(), "tar 失败（退出码 127）");
  }
  EXPECT_NO_THROW(ServiceInstaller::check(ProcessResult{0, "noise"}, "x"));
}

TEST(ServiceInstaller, AUnitThatCannotBeWrittenRunsNoTool) {
  Home home;
  FakeToolRunner tools;
  const auto installer = home.installer(tools);
  auto quoted = serviceErrorOf(testing::runCoroutine(
      [&] { return testing::failureOf(installer.installTask("/opt/\"k\"/kestrow")); }));
  EXPECT_EQ(quoted.message(), "程序路径 /opt/\"k\"/kestrow 里有 systemd "
                              "不接受的字符（引号、反斜杠或控制字符），登记不了登录任务");
  EXPECT_FALSE(fs::exists(installer.serviceUnitFile()));

  home.dir.write("config", "a file where the folder should be");
  auto unwritable = serviceErrorOf(testing::runCoroutine(
      [&] { return testing::failureOf(installer.installTask("/opt/k/kestrow")); }));
  EXPECT_TRUE(unwritable.message().starts_with("写不了 " + (home.dir / "config").string() + "/"))
      << unwritable.message();
  EXPECT_TRUE(tools.calls().empty());
}

TEST(ServiceInstaller, QueryStopAndRemoveOfTheTask) {
  Home home;
  FakeToolRunner tools([](const ToolCall &call) {
    return std::optional<ProcessResult>(
        ProcessResult{call.arguments.at(1) == "is-enabled" ? 0 : 1, "ignored failure"});
  });
  const auto installer = home.installer(tools);
  const fs::path unit = home.dir.write("config/systemd/user/kestro.service", "[Unit]\n");
  const fs::path wants = home.dir / "config/systemd/user/default.target.wants/kestro.service";
  fs::create_directories(wants.parent_path());
  fs::create_symlink(unit, wants);

  EXPECT_TRUE(testing::runCoroutine([&] { return installer.taskInstalled(); }));
  testing::runCoroutine([&] { return installer.endTask(); });
  testing::runCoroutine([&] { return installer.removeTask(); });
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
  EXPECT_EQ(tools.lines(),
            (std::vector<std::string>{"systemctl --user is-enabled --quiet kestro.service",
                                      "systemctl --user stop kestro.service",
                                      "systemctl --user disable kestro.service",
                                      "systemctl --user daemon-reload"}));
}

TEST(ServiceInstaller, DetachedStartsOfTheDaemonAndTheTray) {
  Home home;
  home.environment["KESTRO_DOWNLOAD_BASE"] = "https://d.example";
  std::vector<std::vector<std::string>> started;
  bool fail = false;
  std::vector<Environment> handedOn;
  const auto installer = home.installer(
      FakeToolRunner(), [&](const std::string &program, const std::vector<std::string> &arguments,
                            const Environment &settings) {
        if (fail) {
          throw DetachedSpawn::Failure("起不来 " + program + "：No such file or directory（2）");
        }
        std::vector<std::string> line = {program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        started.push_back(line);
        handedOn.push_back(settings);
      });
  installer.startDetached("/opt/k/kestrow");
  installer.startTray("/opt/k/kestrow");
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/opt/k/kestrow", "daemon"},
                                                            {"/opt/k/kestrow", "tray"}}));
  EXPECT_EQ(handedOn,
            (std::vector<Environment>{{{"KESTRO_DOWNLOAD_BASE", "https://d.example"},
                                       {"XDG_DATA_HOME", (home.dir / "data").string()},
                                       {"XDG_CONFIG_HOME", (home.dir / "config").string()}},
                                      {}}));
  fail = true;
  EXPECT_THROW(installer.startDetached("/opt/k/kestrow"), DetachedSpawn::Failure);
  EXPECT_NO_THROW(installer.startTray("/opt/k/kestrow"));
}

TEST(ServiceInstaller, TrayAutostartIsWrittenOnlyWhenItDiffers) {
  Home home;
  const auto installer = home.installer();
  const fs::path entry = home.dir / "config" / "autostart" / "kestro-tray.desktop";
  EXPECT_EQ(installer.trayAutostartFile(), entry);
  EXPECT_FALSE(installer.trayAutostartInstalled());

  const std::string windowed = (home.dir / "my lib" / "kestrow").string();
  installer.installTrayAutostart(windowed);
  EXPECT_EQ(installer.readTrayAutostart(), StartupFiles::trayAutostartEntry(windowed));
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const ino_t first = inodeOf(entry);
  installer.installTrayAutostart(windowed);
  EXPECT_EQ(inodeOf(entry), first) << "an entry holding the wanted text is not rewritten";

  // The same path without the quotes it needs is rewritten.
  std::string unquoted = StartupFiles::trayAutostartEntry(windowed);
  unquoted.replace(unquoted.find("\"" + windowed + "\""), windowed.size() + 2, windowed);
  home.dir.write("config/autostart/kestro-tray.desktop", unquoted);
  installer.installTrayAutostart(windowed);
  EXPECT_EQ(installer.readTrayAutostart(), StartupFiles::trayAutostartEntry(windowed));

  installer.removeTrayAutostart();
  EXPECT_FALSE(installer.trayAutostartInstalled());
  EXPECT_NO_THROW(installer.removeTrayAutostart());
}

TEST(ServiceInstaller, OnlyTheProgramFolderRegistersAnAppEntry) {
  struct Case {
    std::optional<std::string> noAppEntry;
    std::string binary;
    bool registers;
  } cases[] = {
      {std::nullopt, "/home/ada/.local/lib/kestro/kestro", true},
      {std::nullopt, "/home/ada/build/kestro", false},
      {"1", "/home/ada/.local/lib/kestro/kestro", false},
      {"true", "/home/ada/.local/lib/kestro/kestro", true},
      {"0", "/home/ada/.local/lib/kestro/kestro", true},
  };
  for (const auto &c : cases) {
    Environment environment;
    if (c.noAppEntry) {
      environment["KESTRO_NO_APP_ENTRY"] = *c.noAppEntry;
    }
    ServiceInstaller installer(HostPaths(environment, "/home/ada", "1"), environment,
                               Clock::system());
    EXPECT_EQ(installer.shouldRegisterApp(c.binary), c.registers)
        << c.binary << " " << c.noAppEntry.value_or("-");
  }
}

TEST(ServiceInstaller, AppEntryRecordsTheInstallationAndKeepsItsFirstDate) {
  Home home;
  const auto installer = home.installer();
  const fs::path folder = home.paths().binDirectory;
  fs::create_directories(folder);
  const auto program = [&](const std::string &name, std::uintmax_t size, bool executable) {
    const fs::path file = home.dir.write(folder.lexically_relative(home.dir.path()) / name, "");
    fs::resize_file(file, size);
    fs::permissions(file, executable ? fs::perms::owner_all
                                     : fs::perms::owner_read | fs::perms::owner_write);
  };
  program("kestro", 2'000'000, true);
  program("libhelper.so.1", 1'000'000, false);
  program("notes.txt", 5'000'000, false);
  program("kestro.0A1B2C3D.old", 7'000'000, true);

  installer.installAppEntry("1.0.5");
  const fs::path file = installer.appEntryFile();
  EXPECT_EQ(file, home.dir / "config" / "kestro" / "uninstall-entry.json");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  Json entry = ProtocolJSON::parse(testing::readFile(file));
  const std::string today = entry.at("InstallDate").get<std::string>();
  EXPECT_EQ(today.size(), 8u);
  const Json expected = {
      {"DisplayName", "Kestro"},
      {"DisplayVersion", "1.0.5"},
      {"Publisher", "Kestro"},
      {"DisplayIcon", (folder / "kestrow").string()},
      {"InstallLocation", folder.string()},
      {"UninstallCommand", {(folder / "kestro").string(), "uninstall"}},
      {"URLInfoAbout", build::homePageURL},
      {"HelpLink", std::string(build::homePageURL) + "/docs/install-linux"},
      {"InstallDate", today},
      {"NoModify", 1},
      {"NoRepair", 1},
      // kestro and the library; neither the text file nor the old copy counts.
      {"EstimatedSize", 2929},
  };
  EXPECT_EQ(entry, expected);
  const fs::path menu = home.dir / "data" / "applications" / "kestro.desktop";
  EXPECT_EQ(installer.startMenuShortcut(), menu);
  EXPECT_EQ(testing::readFile(menu),
            StartupFiles::applicationEntry((folder / "kestrow").string(), folder.string()));

  // The same version with a menu entry in place leaves the menu entry alone; a missing one is
  // made again.
  home.dir.write(menu.lexically_relative(home.dir.path()), "edited by the user");
  installer.installAppEntry("1.0.5");
  EXPECT_EQ(testing::readFile(menu), "edited by the user");
  fs::remove(menu);
  installer.installAppEntry("1.0.5");
  EXPECT_TRUE(fs::exists(menu));

  // A new version rewrites the menu entry and keeps the first install date.
  entry["InstallDate"] = "20200101";
  home.dir.write(file.lexically_relative(home.dir.path()), entry.dump());
  home.dir.write(menu.lexically_relative(home.dir.path()), "edited by the user");
  installer.installAppEntry("1.0.6");
  EXPECT_EQ(installer.readAppEntryString("InstallDate"), "20200101");
  EXPECT_EQ(installer.readAppEntryString("DisplayVersion"), "1.0.6");
  EXPECT_NE(testing::readFile(menu), "edited by the user");
}

TEST(ServiceInstaller, RemoveAppEntryTouchesOnlyThisProgramFoldersEntry) {
  enum class Location { ours, oursWithSlash, other, none };
  struct Case {
    Location location;
    bool noAppEntry;
    bool entryStays;
    bool menuStays;
  } cases[] = {
      {Location::ours, false, false, false}, {Location::oursWithSlash, false, false, false},
      {Location::other, false, true, true},  {Location::none, false, true, false},
      {Location::ours, true, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.location));
    Home home;
    if (c.noAppEntry) {
      home.environment["KESTRO_NO_APP_ENTRY"] = "1";
    }
    const auto installer = home.installer();
    const std::string ours = home.paths().binDirectory.string();
    Json entry = {{"DisplayName", "Kestro"}};
    switch (c.location) {
    case Location::ours:
      entry["InstallLocation"] = ours;
      break;
    case Location::oursWithSlash:
      entry["InstallLocation"] = ours + "/";
      break;
    case Location::other:
      entry["InstallLocation"] = "/opt/other/kestro";
      break;
    case Location::none:
      break;
    }
    home.dir.write(installer.appEntryFile().lexically_relative(home.dir.path()), entry.dump());
    home.dir.write(installer.startMenuShortcut().lexically_relative(home.dir.path()), "menu");
    installer.removeAppEntry();
    EXPECT_EQ(fs::exists(installer.appEntryFile()), c.entryStays);
    EXPECT_EQ(fs::exists(installer.startMenuShortcut()), c.menuStays);
  }
}

TEST(ServiceInstaller, TheLogRotatesOnlyAboveItsLimit) {
  testing::TempDir dir("kestro-log");
  const fs::path log = dir / "daemon.log";
  const fs::path rotated = dir / "daemon.log.1";
  dir.write("daemon.log", "");
  fs::resize_file(log, ServiceInstaller::daemonLogLimit);
  ServiceInstaller::rotateLog(log, ServiceInstaller::daemonLogLimit);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(rotated));

  dir.write("daemon.log.1", "older generation");
  fs::resize_file(log, 10'485'761);
  ServiceInstaller::rotateLog(log, 10'485'760);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(rotated), 10'485'761u);
  EXPECT_NO_THROW(ServiceInstaller::rotateLog(log, 10'485'760));
}

} // namespace
} // namespace kestro
