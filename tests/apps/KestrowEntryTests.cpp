// The windowless program's entry as a real process: `kestrow daemon` beside a recording stand-in
// for the console program, and the tray and usage modes without a display.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/LocalSocket.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/PseudoTerminalSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// kestrow and a recording `kestro` side by side in a folder of the build tree (hard links, so
// that the launcher finds its console program beside itself).
struct EntryRig {
  testing::TempDir home{"kestrow-entry"};
  fs::path folder;
  fs::path record;
  Environment environment;
  // Where a started program's output and errors go instead of pipes, when set.
  std::optional<fs::path> outputFile;

  EntryRig() {
    folder = fs::path(KESTRO_BIN_DIR) / "kestrow-entry" / home.path().filename();
    fs::create_directories(folder);
    link("kestrow", "kestrow");
    link("recording_kestro", "kestro");
    record = home / "record.txt";
    environment = System::currentEnvironment();
    environment["HOME"] = home.path().string();
    environment["XDG_DATA_HOME"] = (home / "data").string();
    environment["RECORD_FILE"] = record.string();
    environment.erase("DISPLAY");
    environment.erase("WAYLAND_DISPLAY");
    environment.erase("QT_QPA_PLATFORM");
  }
  ~EntryRig() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  void link(const std::string &built, const std::string &name) {
    std::error_code ec;
    fs::create_hard_link(testing::builtProgram(built), folder / name, ec);
    if (ec) {
      fs::copy_file(testing::builtProgram(built), folder / name);
    }
  }

  SpawnedProcess start(std::vector<std::string> arguments, const std::string &program = "kestrow") {
    SpawnOptions options;
    options.arguments = {(folder / program).string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environment;
    options.standardInput = SpawnOptions::Stream::null;
    options.outputFile = outputFile;
    return System::spawnProcess(options);
  }

  // Runs to the end; the exit code and standard error.
  std::pair<int, std::string> run(std::vector<std::string> arguments,
                                  const std::string &program = "kestrow") {
    auto process = start(std::move(arguments), program);
    std::string error;
    while (auto line = System::readLine(process.standardError.get(), 4096, 60000)) {
      error += *line + "\n";
    }
    const auto status = System::collectExitStatus(process.processId, true);
    return {status && status->kind == ExitStatus::Kind::exited ? status->code : -1, error};
  }

  // Runs to the end; the exit code, standard output and standard error (each small enough for
  // its pipe).
  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run runAll(std::vector<std::string> arguments) {
    auto process = start(std::move(arguments));
    Run run;
    while (auto line = System::readLine(process.standardError.get(), 4096, 60000)) {
      run.err += *line + "\n";
    }
    while (auto line = System::readLine(process.standardOutput.get(), 4096, 60000)) {
      run.out += *line + "\n";
    }
    const auto status = System::collectExitStatus(process.processId, true);
    run.code = status && status->kind == ExitStatus::Kind::exited ? status->code : -1;
    return run;
  }

  std::string recorded() const {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string log() const {
    std::ifstream in(home / "data" / "Kestro" / "daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(KestrowEntry, DaemonPassesItsWordsOnAndEndsWithTheDaemonsCode) {
  EntryRig rig;
  EXPECT_EQ(rig.run({"daemon", "--env", "A=B"}).first, 0);
  EXPECT_EQ(rig.recorded(), "daemon --background --env A=B\n");

  rig.environment["RECORD_EXIT"] = "3";
  EXPECT_EQ(rig.run({"daemon"}).first, 3);
  EXPECT_NE(rig.log().find("kestro daemon 退出码 3（0x3）"), std::string::npos);
}

TEST(KestrowEntry, DaemonWithoutItsConsoleProgramExitsWithOneAndLogsNothing) {
  EntryRig rig;
  fs::remove(rig.folder / "kestro");
  const auto [code, error] = rig.run({"daemon"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(fs::exists(rig.home / "data" / "Kestro" / "daemon.log"));
}

std::pair<int, int> lingeringPids(EntryRig &rig) {
  int daemon = 0, leftover = 0;
  for (int round = 0; round < 6000 && leftover == 0; ++round) {
    std::istringstream lines(rig.recorded());
    std::string word;
    while (lines >> word) {
      if (word == "pids") {
        lines >> daemon >> leftover;
      }
    }
    if (leftover == 0) {
      // The stand-in writes its line right after it starts; poll the file for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {daemon, leftover};
}

TEST(KestrowEntry, EndingTheLauncherEndsTheDaemonAndWhatItLeftBehind) {
  EntryRig rig;
  rig.environment["RECORD_LINGER"] = "1";
  auto launcher = rig.start({"daemon"});
  const auto [daemon, leftover] = lingeringPids(rig);
  ASSERT_GT(leftover, 0);
  ASSERT_TRUE(System::processExists(daemon));
  System::signalProcess(launcher.processId, SIGTERM);
  const auto status = System::collectExitStatus(launcher.processId, true);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::exited, 128 + SIGTERM}));
  EXPECT_FALSE(System::processExists(daemon));
  EXPECT_FALSE(System::processExists(leftover));
}

// Orphans the daemon leaves while it runs are adopted by the launcher and reaped at once, not
// kept as zombies until the daemon ends.
TEST(KestrowEntry, OrphansOfTheRunningDaemonDoNotLingerAsZombies) {
  EntryRig rig;
  rig.environment["RECORD_ORPHAN"] = "1";
  auto launcher = rig.start({"daemon"});
  int orphan = 0;
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    std::istringstream lines(rig.recorded());
    std::string word;
    while (lines >> word) {
      if (word == "orphan") {
        lines >> orphan;
      }
    }
    return orphan > 0;
  }));
  // A zombie keeps its /proc entry; a reaped process has none.
  EXPECT_TRUE(
      testing::XSession::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(orphan)); }));
  System::signalProcess(launcher.processId, SIGTERM);
  System::collectExitStatus(launcher.processId, true);
}

TEST(KestrowEntry, AKilledLauncherTakesTheDaemonWithIt) {
  EntryRig rig;
  rig.environment["RECORD_LINGER"] = "1";
  auto launcher = rig.start({"daemon"});
  const auto [daemon, leftover] = lingeringPids(rig);
  ASSERT_GT(daemon, 0);
  System::signalProcess(launcher.processId, SIGKILL);
  System::collectExitStatus(launcher.processId, true);
  EXPECT_TRUE(testing::processEndsWithin(daemon, std::chrono::seconds(60)));
  // The leftover was adopted by init once its subreaper died; end it here.
  System::terminateProcessTree(leftover);
}

// `kestro tray`, `open` and `settings` start the windowless program beside the console program
// (a recording stand-in here) and return at once; without it they say why and exit 1.
TEST(KestrowEntry, TheConsoleWindowWordsStartTheWindowlessProgramBesideThem) {
  EntryRig rig;
  fs::remove(rig.folder / "kestro");
  fs::remove(rig.folder / "kestrow");
  rig.link("kestro", "kestro");
  rig.link("recording_kestro", "kestrow");
  // Without a display the console word says why instead of starting a program that cannot show
  // anything (its own complaint would be lost with its detached output).
  for (const std::string word : {"tray", "open", "settings"}) {
    const auto [code, error] = rig.run({word}, "kestro");
    EXPECT_EQ(code, 1) << word;
    EXPECT_NE(error.find("kestro：找不到图形界面"), std::string::npos) << word << error;
  }
  EXPECT_EQ(rig.recorded(), "");
  rig.environment["QT_QPA_PLATFORM"] = "offscreen";
  for (const std::string word : {"tray", "open", "settings"}) {
    const auto [code, error] = rig.run({word}, "kestro");
    EXPECT_EQ(code, 0) << word << error;
    EXPECT_EQ(error, "") << word;
  }
  // Detached: each line lands when that start gets to it.
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    std::istringstream lines(rig.recorded());
    std::multiset<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      seen.insert(line);
    }
    return seen == std::multiset<std::string>{"tray", "tray --home", "tray --settings"};
  })) << rig.recorded();

  fs::remove(rig.folder / "kestrow");
  const auto [code, error] = rig.run({"settings"}, "kestro");
  EXPECT_EQ(code, 1);
  EXPECT_NE(error.find("起不来 " + (rig.folder / "kestrow").string()), std::string::npos) << error;
}

TEST(KestrowEntry, WithoutADisplayTrayExitsOneAndTheUsageGoesToStandardError) {
  EntryRig rig;
  const auto tray = rig.run({"tray", "--home"});
  EXPECT_EQ(tray.first, 1);
  EXPECT_NE(tray.second.find("kestrow："), std::string::npos);
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{}, {"Tray"}, {"DAEMON"}, {"--settings", "tray"}}) {
    const auto usage = rig.run(words);
    EXPECT_EQ(usage.first, 2);
    EXPECT_NE(usage.second.find("kestrow 是 Kestro 的后台与托盘程序"), std::string::npos);
  }
  EXPECT_EQ(rig.recorded(), "");
}

// Help exits 0 and is printed, also for the two words; a word's unknown option or extra word is
// a usage error on standard error, told before anything starts (no daemon launch, no log).
TEST(KestrowEntry, HelpAndUsageErrorsFollowTheConsoleProgramsConventions) {
  EntryRig rig;
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err; // what each stream starts with
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "kestrow 是 Kestro 的后台与托盘程序", ""},
      {{"-h"}, 0, "kestrow 是 Kestro 的后台与托盘程序", ""},
      {{"--version"}, 0, "kestrow 1.0.5\n", ""},
      {{"version"}, 0, "kestrow 1.0.5\n", ""},
      {{"tray", "--help"}, 0, "用法：kestrow tray [--settings] [--home]", ""},
      {{"daemon", "--help"}, 0, "用法：kestrow daemon", ""},
      {{"daemon", "--env", "A=B", "-h"}, 0, "用法：kestrow daemon", ""},
      {{"tray", "--bogus"}, 2, "", "kestrow：不认识的选项 --bogus\n用法：kestrow tray"},
      {{"tray", "--Home"}, 2, "", "kestrow：不认识的选项 --Home\n用法：kestrow tray"},
      {{"tray", "foo", "--home"}, 2, "", "kestrow：多余的参数 foo\n用法：kestrow tray"},
      {{"daemon", "--bogus"}, 2, "", "kestrow：不认识的选项 --bogus\n用法：kestrow daemon"},
      {{"daemon", "--env"}, 2, "", "kestrow：--env 后面要跟 <名字>=<值>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto run = rig.runAll(c.words);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_EQ(rig.recorded(), "");
  EXPECT_EQ(rig.log(), "");
}

// With a display the notice is a box titled "Kestro"; a key closes it and the program exits 2.
TEST(KestrowEntry, TheUsageNoticeIsABoxThatAKeyCloses) {
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  EntryRig rig;
  rig.environment = x.environment(rig.environment);
  // What the program says on its way out (a sanitizer's report, say) shows with a failure.
  const fs::path said = rig.home / "said.txt";
  rig.outputFile = said;
  auto notice = rig.start({"Tray"});
  const auto window = x.waitForWindow("^Kestro$");
  ASSERT_TRUE(window);
  const auto geometry = x.geometry(*window);
  ASSERT_TRUE(geometry);
  EXPECT_GT(geometry->width, 200);
  x.saveScreen(testing::screenshotFolder() / "usage-notice-x.png");
  x.xdotool({"windowactivate", "--sync", *window});
  x.xdotool({"key", "--window", *window, "Return"});
  const auto status = System::collectExitStatus(notice.processId, true);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::exited, 2})) << testing::readFile(said);
}

// From a terminal (`kestrow Tray`, say) the usage is printed there, even with a display: no box
// waits for a click and the terminal is not left empty.
TEST(KestrowEntry, UsageFromATerminalIsPrintedThere) {
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  EntryRig rig;
  PseudoTerminalSpawnOptions options;
  options.executable = (rig.folder / "kestrow").string();
  options.arguments = {"kestrow", "Tray"};
  options.directory = rig.home.path().string();
  options.environment = x.environment(rig.environment);
  auto spawned = System::spawnInPseudoTerminal(options);
  const auto first = System::readLine(spawned.master.get(), 1 << 16, 60000);
  if (!first) {
    System::signalProcessGroup(spawned.processId, SIGKILL);
  }
  ASSERT_TRUE(first) << "nothing printed";
  EXPECT_NE(first->find("kestrow 是 Kestro 的后台与托盘程序"), std::string::npos) << *first;
  const auto status = System::collectExitStatus(spawned.processId, true);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::exited, 2}));
}

} // namespace
} // namespace kestro
