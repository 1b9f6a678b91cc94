#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "support/TempDir.hpp"

namespace kestro::codex {
namespace {

using Time = std::filesystem::file_time_type;

// A made-up disk: files, folders with their listings in order, and modification times.
struct Disk {
  std::map<std::string, std::vector<std::string>> folders;
  std::vector<std::string> files;
  std::map<std::string, Time> times;

  CodexPaths::Files access() const {
    auto disk = *this;
    return CodexPaths::Files{
        FileSystemAccess{[disk](const std::string &path) {
                           if (disk.folders.contains(path)) {
                             return EntryKind::directory;
                           }
                           return std::find(disk.files.begin(), disk.files.end(), path) !=
                                          disk.files.end()
                                      ? EntryKind::file
                                      : EntryKind::none;
                         },
                         [](const std::string &) { return true; }},
        [disk](const std::string &folder) -> std::optional<std::vector<std::string>> {
          auto found = disk.folders.find(folder);
          if (found == disk.folders.end()) {
            return std::nullopt;
          }
          return found->second;
        },
        [disk](const std::string &path) -> std::optional<Time> {
          auto found = disk.times.find(path);
          if (found == disk.times.end()) {
            return std::nullopt;
          }
          return found->second;
        }};
  }
};

TEST(CodexPaths, PicksTheHighestNumberedDatabaseOfEachKind) {
  const struct {
    std::vector<std::string> names;
    std::optional<std::string> state;
  } cases[] = {
      {{"state_3.sqlite", "state_10.sqlite", "state_9.sqlite"}, "state_10.sqlite"},
      {{"state_.sqlite", "state_x.sqlite", "state_3.sqlite-wal", "State_4.sqlite",
        "thread_history_7.sqlite", "state_3a.sqlite", "state_+-1.sqlite"},
       std::nullopt},
      {{"state_-1.sqlite"}, "state_-1.sqlite"},
      {{"state_-1.sqlite", "state_0.sqlite"}, "state_0.sqlite"},
      {{"state_+2.sqlite", "state_1.sqlite"}, "state_+2.sqlite"},
      {{"state_9223372036854775808.sqlite", "state_1.sqlite"}, "state_1.sqlite"},
      // Equal numbers: the one listed first.
      {{"state_05.sqlite", "state_5.sqlite"}, "state_05.sqlite"},
      {{"state_5.sqlite", "state_05.sqlite"}, "state_5.sqlite"},
  };
  const CodexPaths paths{"/h/.codex"};
  for (const auto &c : cases) {
    Disk disk;
    disk.folders["/h/.codex"] = c.names;
    auto expected = c.state ? std::optional(paths.codexHome / *c.state) : std::nullopt;
    EXPECT_EQ(paths.stateDatabase(disk.access()), expected) << c.names.front();
  }

  Disk disk;
  disk.folders["/h/.codex"] = {"thread_history_9.sqlite", "thread_history_12.sqlite",
                               "state_1.sqlite"};
  EXPECT_EQ(paths.historyDatabase(disk.access()), paths.codexHome / "thread_history_12.sqlite");
  EXPECT_EQ(CodexPaths{"/missing"}.stateDatabase(disk.access()), std::nullopt);
}

TEST(CodexPaths, ListsARealHomeFolder) {
  ::kestro::testing::TempDir home;
  home.write("state_2.sqlite", "");
  home.write("state_11.sqlite", "");
  EXPECT_EQ(CodexPaths{home.path()}.stateDatabase(), home / "state_11.sqlite");
  EXPECT_EQ(CodexPaths{home / "missing"}.historyDatabase(), std::nullopt);
}

TEST(CodexPaths, SearchesWindowsInstallsInTheirOrder) {
  const std::string vendor = "\\npm\\node_modules\\@openai\\codex\\vendor\\"
                             "x86_64-pc-windows-msvc\\codex\\codex.exe";
  const std::string bin = "C:\\L\\OpenAI\\Codex\\bin";
  const Time early = Time::clock::now(), late = early + std::chrono::hours(1);
  const Environment withFolders{{"APPDATA", "C:\\R"}, {"LOCALAPPDATA", "C:\\L"}};
  struct Case {
    const char *label;
    Environment environment;
    Disk disk;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"vendored, under the home folder without APPDATA",
       {{"LOCALAPPDATA", "C:\\L"}},
       {{{bin, {"1.0"}}}, {"C:\\U\\AppData\\Roaming" + vendor, bin + "\\1.0\\codex.exe"}, {}},
       "C:\\U\\AppData\\Roaming" + vendor},
      {"vendored wins over a newer desktop copy",
       withFolders,
       {{{bin, {"9.0"}}},
        {"C:\\R" + vendor, bin + "\\9.0\\codex.exe"},
        {{bin + "\\9.0\\codex.exe", late}}},
       "C:\\R" + vendor},
      {"the agent search before the desktop copies",
       withFolders,
       {{{bin, {"1.0"}}}, {"C:\\R\\npm\\codex.cmd", bin + "\\1.0\\codex.exe"}, {}},
       "C:\\R\\npm\\codex.cmd"},
      {"the newest desktop copy; on equal times the later path",
       withFolders,
       {{{bin, {"b", "a", "c", "file", "empty"}}, {bin + "\\empty", {}}},
        {bin + "\\a\\codex.exe", bin + "\\b\\codex.exe", bin + "\\c\\codex.exe", bin + "\\file"},
        {{bin + "\\a\\codex.exe", late}, {bin + "\\b\\codex.exe", late}}},
       bin + "\\b\\codex.exe"},
      {"a copy with a readable time beats one without",
       withFolders,
       {{{bin, {"z", "a"}}},
        {bin + "\\z\\codex.exe", bin + "\\a\\codex.exe"},
        {{bin + "\\a\\codex.exe", early}}},
       bin + "\\a\\codex.exe"},
      {"nothing installed", withFolders, {}, std::nullopt},
  };
  for (const auto &c : cases) {
    AgentBinary::Context context{"C:\\U", c.environment};
    EXPECT_EQ(CodexPaths::detectWindowsCodexBinary(c.disk.access(), context), c.expected)
        << c.label;
  }
}

TEST(AgentSubprocessLauncher, DetectsTheProgramAndGivesTheChildTheHostsCodexHome) {
  ::kestro::testing::TempDir folder;
  const auto home = folder / "home";
  const auto bin = folder / "bin";
  std::filesystem::create_directories(home);
  auto program = folder.write("bin/codex", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const Environment base{{"PATH", bin.string()}, {"CODEX_HOME", "/elsewhere"}};
  const AgentBinary::Context context{home.string(), base};

  EXPECT_FALSE(detectedAppServerLauncher(
      Clock::system(), std::nullopt, CodexPaths::Files::live(),
      AgentBinary::Context{home.string(), {{"PATH", (folder / "empty").string()}}}));

  auto plain =
      detectedAppServerLauncher(Clock::system(), std::nullopt, CodexPaths::Files::live(), context);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->executablePath, program.string());
  EXPECT_EQ(plain->arguments, std::vector<std::string>{"app-server"});
  EXPECT_EQ(plain->environment, std::nullopt);
  EXPECT_EQ(plain->currentDirectory, std::nullopt);
  EXPECT_FALSE(plain->forwardStderr);

  const auto defaultHome = home / ".codex";
  const struct {
    const char *label;
    std::filesystem::path codexHome;
    bool create;
    std::optional<std::string> expected;
  } cases[] = {
      {"a home of its own", folder / "chosen", true, (folder / "chosen").string()},
      {"a missing home of its own fails visibly", folder / "gone", false,
       (folder / "gone").string()},
      {"the default home", defaultHome, true, defaultHome.string()},
      {"a missing default home is the program's to create", defaultHome, false, std::nullopt},
  };
  for (const auto &c : cases) {
    std::filesystem::remove_all(c.codexHome);
    if (c.create) {
      std::filesystem::create_directories(c.codexHome);
    }
    auto launcher =
        detectedAppServerLauncher(Clock::system(), c.codexHome, CodexPaths::Files::live(), context);
    ASSERT_TRUE(launcher && launcher->environment) << c.label;
    auto found = launcher->environment->find("CODEX_HOME");
    auto value =
        found == launcher->environment->end() ? std::nullopt : std::optional(found->second);
    EXPECT_EQ(value, c.expected) << c.label;
    EXPECT_EQ(launcher->environment->at("PATH"), bin.string()) << c.label;
  }
}

} // namespace
} // namespace kestro::codex
