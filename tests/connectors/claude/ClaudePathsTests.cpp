// Claude Code's folders, the desktop app's copies of the program, version reading and the choice
// of the program to run, with small sh programs standing in for `claude` and the real one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "connectors/claude/ClaudePaths.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"
#include "support/TestAgents.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Version = ClaudePaths::Version;

// The path rules are checked on contexts built from plain values, so those tests don't depend on
// the machine's own settings. Choosing and running programs is checked with sh scripts in
// temporary folders, where each script records its runs in a file beside it, so a test can also
// prove that something was not run. Installation joins such a script on the PATH with a desktop
// copy into one Detection, which carries the context and the clock. The last test changes the
// environment of the whole process for a while and restores it when it ends.
AgentBinary::Context context(Environment environment = {}, std::string home = "/home/u") {
  return AgentBinary::Context{std::move(home), std::move(environment)};
}

// An executable sh program at `path` that counts its runs in `path`.runs and then runs `body`.
fs::path program(const fs::path &path, const std::string &body) {
  // Creates missing parent folders, so a test can name any depth of path. Calling it again on the
  // same path replaces the script but keeps the count of runs.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "#!/bin/sh\necho run >> '" << path.string() << ".runs'\n"
      << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Counts the lines of the .runs file, one for each run. The file appears with the first run, so a
// missing one means zero.
int runsOf(const fs::path &path) {
  std::error_code error;
  if (!fs::exists(path.string() + ".runs", error)) {
    return 0;
  }
  std::string runs = testing::readFile(path.string() + ".runs");
  return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
}

TEST(ClaudePaths, FindsTheClaudeHomeAndTheDesktopFolders) {
  EXPECT_EQ(ClaudePaths::defaultClaudeHome(context()), "/home/u/.claude");
  // A relative or empty CLAUDE_CONFIG_DIR is ignored, and the default under the home folder is
  // used.
  EXPECT_EQ(ClaudePaths::defaultClaudeHome(context({{"CLAUDE_CONFIG_DIR", "relative/cfg"}})),
            "/home/u/.claude");
  EXPECT_EQ(ClaudePaths::defaultClaudeHome(context({{"CLAUDE_CONFIG_DIR", ""}})),
            "/home/u/.claude");

  auto configured = context({{"CLAUDE_CONFIG_DIR", "/srv/claude-cfg"}});
  // With nullopt the session folders are derived from the context. That gives one here because
  // this home is the one the context itself leads to.
  ClaudePaths paths("/srv/claude-cfg", std::nullopt, configured);
  EXPECT_EQ(paths.settingsFile(), "/srv/claude-cfg/settings.json");
  EXPECT_EQ(paths.backupFile(), "/srv/claude-cfg/settings.json.kestro.bak");
  EXPECT_EQ(paths.projectsDirectory(), "/srv/claude-cfg/projects");
  // The default home, also when configured, looks at the desktop app's sessions.
  EXPECT_EQ(paths.desktopSessionsDirectories,
            std::vector<fs::path>{"/home/u/.config/Claude/claude-code-sessions"});
  // The same context with a different home gets no desktop sessions.
  EXPECT_TRUE(
      ClaudePaths("/elsewhere", std::nullopt, configured).desktopSessionsDirectories.empty());
  // An explicit list wins over the derived one even when it is empty, and this is how other tests
  // turn the desktop folders off.
  EXPECT_TRUE(ClaudePaths("/srv/claude-cfg", std::vector<fs::path>{}, configured)
                  .desktopSessionsDirectories.empty());

  EXPECT_EQ(ClaudePaths::desktopDataRoots(context({{"XDG_CONFIG_HOME", "/xdg"}})),
            std::vector<std::string>{"/xdg/Claude"});
  // As with the Claude home, a relative XDG_CONFIG_HOME falls back to the folder under the home.
  EXPECT_EQ(ClaudePaths::desktopDataRoots(context({{"XDG_CONFIG_HOME", "rel"}})),
            std::vector<std::string>{"/home/u/.config/Claude"});
  EXPECT_EQ(ClaudePaths::desktopClaudeCodeRoots(context()),
            std::vector<std::string>{"/home/u/.config/Claude/claude-code"});
}

TEST(ClaudePaths, BuildsTheWindowsDesktopRootsAsText) {
  const std::string home = "C:\\Users\\u";
  // Only names beginning with "Claude_" in exactly that case are kept, and they come out sorted:
  // b, a becomes a, b. The roaming folder stays in front of the packages.
  EXPECT_EQ(
      ClaudePaths::windowsDesktopDataRoots(home, {}, {"Claude_b", "Other", "claude_c", "Claude_a"}),
      (std::vector<std::string>{
          "C:\\Users\\u\\AppData\\Roaming\\Claude",
          "C:\\Users\\u\\AppData\\Local\\Packages\\Claude_a\\LocalCache\\Roaming\\Claude",
          "C:\\Users\\u\\AppData\\Local\\Packages\\Claude_b\\LocalCache\\Roaming\\Claude"}));
  // Both variables replace the folders derived from the home, and the mixed-case spelling
  // LocalAppData is accepted.
  EXPECT_EQ(ClaudePaths::windowsDesktopDataRoots(
                home, {{"APPDATA", "D:\\Roam"}, {"LocalAppData", "E:\\Loc"}}, {"Claude_x"}),
            (std::vector<std::string>{"D:\\Roam\\Claude",
                                      "E:\\Loc\\Packages\\Claude_x\\LocalCache\\Roaming\\Claude"}));
}

TEST(ClaudePaths, ReadsVersionsFromTextsAndPaths) {
  struct Case {
    const char *text;
    std::optional<Version> parsed;
  };
  // A version needs exactly three numbers, and only white space may follow it directly. Leading
  // spaces and any words after the gap are ignored, so "2.1.349 (Claude Code)" parses while
  // "2.1.3-beta" does not.
  const Case parsed[] = {
      {"2.1.3", Version{2, 1, 3}},
      {"2.1.349 (Claude Code)", Version{2, 1, 349}},
      {"  2.1.3 x", Version{2, 1, 3}},
      {"2.1", std::nullopt},
      {"2.1.3.4", std::nullopt},
      {"2..3", std::nullopt},
      {"v2.1.3", std::nullopt},
      {"2.1.3-beta", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : parsed) {
    EXPECT_EQ(ClaudePaths::parseVersion(c.text), c.parsed) << c.text;
  }
  // The search covers the last six components, counting the program itself. In the third row 1.2.3
  // is the sixth from the end and is found; one folder more puts it out of reach.
  const Case inPath[] = {
      {"/home/u/.config/Claude/claude-code/2.1.5/claude", Version{2, 1, 5}},
      {"/opt/1.2.3/a/b/c/d/e/claude", std::nullopt}, // seven components back
      {"/opt/1.2.3/a/b/c/d/claude", Version{1, 2, 3}},
      {"C:\\x\\3.0.0\\claude.exe", Version{3, 0, 0}},
      {"/usr/bin/claude", std::nullopt},
  };
  for (const auto &c : inPath) {
    EXPECT_EQ(ClaudePaths::versionInPath(c.text), c.parsed) << c.text;
  }
}

TEST(ClaudePaths, PicksTheNewestVersionedCopy) {
  testing::TempDir root("claude-paths");
  const fs::path folder = root / "claude-code";
  // Each folder holds a program, so only the names decide: "latest", "2.1.3-beta" and "2..3" are
  // no versions, and 1.2 is lower than 2.1.3.
  for (const char *name : {"2.1.3", "1.2", "latest", "2.1.3-beta", "2..3"}) {
    program(folder / name / "claude", "exit 0");
  }
  // An empty folder with a higher version must be passed over, not end the search with nothing.
  fs::create_directories(folder / "10.0.0"); // newest, but holds no program
  fs::create_directories(folder / "9.0.0");  // the same, and nothing further down either
  EXPECT_EQ(ClaudePaths::newestVersionedBinary(folder.string(), "claude"),
            (folder / "2.1.3" / "claude").string());

  // Numeric order, not text order; a two-part name qualifies here.
  program(folder / "10.0.0" / "claude", "exit 0");
  // As text "10.0.0" would sort before "2.1.3", so this result needs the parts compared as
  // numbers.
  EXPECT_EQ(ClaudePaths::newestVersionedBinary(folder.string(), "claude"),
            (folder / "10.0.0" / "claude").string());

  // Without a program right inside: the most recently modified copy one level down.
  const fs::path nested = root / "nested";
  auto older = program(nested / "1" / "a" / "claude", "exit 0");
  auto newer = program(nested / "1" / "b" / "claude", "exit 0");
  // The first copy gets the later time, set explicitly, so the result depends neither on the clock
  // resolution of the file system nor on the order of writing or the names.
  fs::last_write_time(older, fs::last_write_time(newer) + 10s);
  EXPECT_EQ(ClaudePaths::newestVersionedBinary(nested.string(), "claude"), older.string());

  // A missing folder means no copy, not an error.
  EXPECT_EQ(ClaudePaths::newestVersionedBinary((root / "missing").string(), "claude"),
            std::nullopt);
}

// A home with a `claude` on the PATH and optionally one desktop copy of the given version.
struct Installation {
  testing::TempDir root{"claude-detect"};
  fs::path onPath;
  ClaudePaths::Detection detection;

  // Either part may be absent. Without a path body the bin folder exists but is empty, so the PATH
  // lookup finds nothing.
  Installation(const std::optional<std::string> &pathBody,
               const std::optional<std::string> &desktop) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    if (pathBody) {
      onPath = program(root / "bin" / "claude", *pathBody);
    }
    if (desktop) {
      // The desktop copy only exits with 3, so a version for it can't come from running it and
      // must be read from its folder name.
      program(root / "config" / "Claude" / "claude-code" / *desktop / "claude", "exit 3");
    }
    // PATH names the temporary bin folder alone, so a program installed on the machine can't be
    // picked up from there.
    detection.context = context(
        {{"PATH", (root / "bin").string()}, {"XDG_CONFIG_HOME", (root / "config").string()}},
        (root / "home").string());
    detection.clock = Clock::system();
  }
  std::string desktopCopy(const std::string &version) const {
    return (root / "config" / "Claude" / "claude-code" / version / "claude").string();
  }
};

TEST(ClaudePaths, DetectsTheNewestProgram) {
  struct Case {
    const char *name;
    std::optional<std::string> pathBody;
    std::optional<std::string> desktop;
    bool expectDesktop;
  };
  // The PATH program comes first, so it wins a tie. It must exit with 0 and print a version to
  // compete at all: "2.1.9" followed by exit 1 loses to 2.1.5, although the number is higher.
  const Case cases[] = {
      {"desktop newer", "echo '2.1.3 (Claude Code)'", "2.1.5", true},
      {"path newer", "echo '2.1.9 (Claude Code)'", "2.1.5", false},
      {"equal versions keep the first", "echo '  2.1.5'", "2.1.5", false},
      {"path fails", "echo '2.1.9'; exit 1", "2.1.5", true},
      {"path prints nothing", "true", "2.1.5", true},
      {"path prints no version", "echo 'Claude Code'", "2.1.5", true},
  };
  for (const auto &c : cases) {
    // Built anew for each row, so no script or run count carries over from the row before.
    Installation installation(c.pathBody, c.desktop);
    auto expected =
        c.expectDesktop ? installation.desktopCopy(*c.desktop) : installation.onPath.string();
    EXPECT_EQ(ClaudePaths::detectClaudeBinary(installation.detection), expected) << c.name;
  }

  // One candidate is taken without running it; none gives nothing.
  Installation alone("echo '2.1.3'", std::nullopt);
  EXPECT_EQ(ClaudePaths::detectClaudeBinary(alone.detection), alone.onPath.string());
  // With a single candidate there is nothing to compare, so the cost of starting the program is
  // saved.
  EXPECT_EQ(runsOf(alone.onPath), 0);
  Installation nothing(std::nullopt, std::nullopt);
  EXPECT_EQ(ClaudePaths::detectClaudeBinary(nothing.detection), std::nullopt);

  // From the main context the same work runs on the blocking pool.
  Installation pooled("echo '2.1.3'", "2.1.4");
  auto detection = pooled.detection;
  // The lambda carries its own copy of the detection into the coroutine. 2.1.4 against 2.1.3 makes
  // the desktop copy the right answer, so the PATH script has to be run on this route too.
  EXPECT_EQ(testing::runCoroutine([detection] { return ClaudePaths::detect(detection); }),
            pooled.desktopCopy("2.1.4"));
}

TEST(ClaudePaths, RemembersVersionsUntilTheProgramChanges) {
  testing::TempDir root("claude-version");
  const ClaudePaths::Detection detection{.clock = Clock::system()};
  auto failing = program(root / "bin" / "claude", "exit 1");
  EXPECT_EQ(ClaudePaths::version(failing.string(), detection), std::nullopt);
  // The second call must be answered from memory. A failed run is remembered just like a version,
  // otherwise a broken program would be started again at each call.
  EXPECT_EQ(ClaudePaths::version(failing.string(), detection), std::nullopt);
  EXPECT_EQ(runsOf(failing), 1);

  // A link is resolved, so it shares the entry of its target.
  fs::create_symlink(failing, root / "link");
  EXPECT_EQ(ClaudePaths::version((root / "link").string(), detection), std::nullopt);
  EXPECT_EQ(runsOf(failing), 1);

  // Rewriting the script makes the remembered failure stale. The count goes to 2 because the .runs
  // file is kept across the rewrite.
  program(failing, "echo 2.0.1");
  EXPECT_EQ(ClaudePaths::version(failing.string(), detection), (Version{2, 0, 1}));
  EXPECT_EQ(runsOf(failing), 2);
}

TEST(ClaudePaths, KillsAVersionRunThatOutlastsItsLimit) {
  testing::TempDir root("claude-hang");
  // The shell writes its own process id and then becomes sleep through exec, which keeps that id.
  // The pid file therefore names the very process that has to be killed.
  auto hanging =
      program(root / "claude", "echo $$ > '" + (root / "pid").string() + "'\nexec sleep 1000");
  auto clock = std::make_shared<VirtualClock>();
  ClaudePaths::Detection detection;
  detection.clock = clock;
  // runVersion blocks until the program ends or the limit passes, so it runs on another thread
  // while this one moves the clock.
  auto run = std::async(std::launch::async,
                        [&] { return ClaudePaths::runVersion(hanging.string(), detection); });
  // Both conditions are needed before time moves. The limit must already be waiting on the clock,
  // and the pid file must have content, because the shell creates it before writing to it.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code error;
    return clock->sleeperCount() == 1 && fs::exists(root / "pid", error) &&
           fs::file_size(root / "pid", error) > 0;
  }));
  // The limit is three seconds. After 2999 ms the wait must still be pending, and the next
  // millisecond ends it.
  clock->advance(2999ms);
  EXPECT_EQ(clock->sleeperCount(), 1u);
  clock->advance(1ms);
  EXPECT_EQ(run.get(), std::nullopt);
  int pid = std::stoi(testing::readFile(root / "pid"));
  // By the time runVersion has returned the process must be gone, not merely have been sent a
  // signal.
  EXPECT_FALSE(System::processExists(pid));
}

// The version run inherits this process's environment: it is pointed at temporary folders for
// the test and put back afterwards.
class TemporaryEnvironment {
public:
  TemporaryEnvironment() : saved_(System::currentEnvironment()) {}
  // Names that were added are removed first, then each saved value is written back. The second
  // loop also restores variables that were changed or unset in between.
  ~TemporaryEnvironment() {
    for (const auto &[name, value] : System::currentEnvironment()) {
      if (!saved_.contains(name)) {
        ::unsetenv(name.c_str());
      }
    }
    for (const auto &[name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void set(const std::string &name, const std::string &value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string &name) { ::unsetenv(name.c_str()); }

private:
  Environment saved_;
};

TEST(ClaudePaths, ReadsTheVersionOfTheRealProgram) {
  testing::TempDir root("claude-real-version");
  fs::create_directories(root / "home");
  // Declared after root, so it is destroyed first and the variables stop pointing at the temporary
  // folders before those are removed.
  TemporaryEnvironment environment;
  environment.set("HOME", (root / "home").string());
  environment.set("CLAUDE_CONFIG_DIR", (root / "claude").string());
  environment.set("DISABLE_AUTOUPDATER", "1");
  // Drops the ANTHROPIC_ settings of whoever runs the tests, so they can't reach the program.
  for (const auto &[name, value] : System::currentEnvironment()) {
    if (name.starts_with("ANTHROPIC_")) {
      environment.unset(name);
    }
  }
  // The expected version is that of the pinned program and has to change together with it.
  EXPECT_EQ(
      ClaudePaths::runVersion(testing::testAgentProgram("claude"), {.clock = Clock::system()}),
      (Version{2, 1, 349}));
}

} // namespace
} // namespace kestro
