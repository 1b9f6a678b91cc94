// Daemon control against fake_daemon processes that hold the real instance lock and serve the
// real admin socket, under a temporary HOME. The user manager is played by a scripted systemctl
// that starts and stops those processes, so no test reaches the real one.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "platform/PlatformProcess.hpp"
#include "support/AsyncExpect.hpp"
#include "support/LoopThread.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeToolRunner.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::FakeToolRunner;
using testing::ToolCall;

// A computer with a program folder and, when a test starts one, a fake daemon.
class ControlHome {
public:
  explicit ControlHome(Environment extra = {}, std::vector<std::string> removed = {}) {
    environment = {{"HOME", dir.path().string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"KESTRO_NO_TRAY", "1"},
                   {"KESTRO_NO_APP_ENTRY", "1"}};
    for (auto &[name, value] : extra) {
      environment[name] = value;
    }
    for (const auto &name : removed) {
      environment.erase(name);
    }
    // The programs only need to be there; the daemon started for `kestrow daemon` is
    // fake_daemon.
    dir.write("bin/kestro", "console");
    dir.write("bin/kestrow", "windowless");
  }

  ~ControlHome() {
    // Whatever still runs is ended: the lock holder and every process a daemon recorded.
    const auto state = InstanceLock::probe(paths().lockFileURL());
    if (state.held && state.pid && *state.pid > 1 && *state.pid != ::getpid()) {
      ::kill(*state.pid, SIGKILL);
    }
    for (int pid : recordedPIDs()) {
      ::kill(pid, SIGKILL);
    }
  }

  HostPaths paths() const { return HostPaths::forCurrentUser(environment); }
  std::string binary() const { return (dir / "bin" / "kestro").string(); }

  // The arguments that point a fake daemon at this computer and its record, then `options`.
  std::vector<std::string> daemonArguments(const std::vector<std::string> &options) const {
    std::vector<std::string> arguments = {"daemon",
                                          "--env",
                                          "XDG_DATA_HOME=" + environment.at("XDG_DATA_HOME"),
                                          "--env",
                                          "XDG_CONFIG_HOME=" + environment.at("XDG_CONFIG_HOME"),
                                          "--record",
                                          (dir / "record").string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }

  // Starts a fake daemon with `options` and waits until it holds the lock; its pid.
  int startDaemon(const std::vector<std::string> &options) {
    DetachedSpawn::spawn(testing::builtProgram("fake_daemon").string(), daemonArguments(options));
    return waitForDaemon();
  }

  // Waits (at most 20 s) until a daemon holds the lock and has recorded itself; its pid, or 0.
  int waitForDaemon() const {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < bound) {
      const auto state = InstanceLock::probe(paths().lockFileURL());
      const auto pids = recordedPIDs("pid ");
      if (state.held && !pids.empty() && fs::exists(paths().adminSocketPath())) {
        return pids.back();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // The record's lines: "pid <n>", "child <n>" and each request's name.
  std::vector<std::string> record() const {
    std::error_code ec;
    if (!fs::exists(dir / "record", ec)) {
      return {};
    }
    return text::splitDroppingEmpty(testing::readFile(dir / "record"), "\n");
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> names;
    for (const auto &line : record()) {
      if (!line.starts_with("pid ") && !line.starts_with("child ")) {
        names.push_back(line);
      }
    }
    return names;
  }
  std::vector<int> recordedPIDs(std::string_view prefix = "") const {
    std::vector<int> pids;
    for (const auto &line : record()) {
      for (std::string_view kind : {"pid ", "child "}) {
        if (line.starts_with(kind) && (prefix.empty() || kind == prefix)) {
          pids.push_back(std::stoi(line.substr(kind.size())));
        }
      }
    }
    return pids;
  }

  // Daemon control of this computer: systemctl answers from `tools`, and a detached start of
  // `kestrow daemon …` starts a fake daemon with `newDaemonOptions`. Each start is noted as its
  // words, then the variables it was handed in braces.
  DaemonControl control(std::shared_ptr<Clock> clock = Clock::system()) {
    DetachedSpawner spawn = [this](const std::string &program,
                                   const std::vector<std::string> &arguments,
                                   const Environment &settings) {
      std::string line = fs::path(program).filename().string();
      for (const auto &argument : arguments) {
        line += " " + argument;
      }
      for (const auto &[name, value] : settings) {
        line += " {" + name + "=" + value + "}";
      }
      spawned.push_back(line);
      if (program == (dir / "bin" / "kestrow").string() && !arguments.empty() &&
          arguments[0] == "daemon") {
        DetachedSpawn::spawn(testing::builtProgram("fake_daemon").string(),
                             daemonArguments(newDaemonOptions));
      }
    };
    return DaemonControl(paths(), environment,
                         ServiceInstaller(paths(), environment, tools.runner(), spawn),
                         console.output(), std::move(clock));
  }

  // A user manager whose unit is a fake daemon: `start` starts one (unless `startsLeft` says
  // the next start does nothing) and waits until it holds the lock; `stop` ends it.
  FakeToolRunner::Script userManager() {
    return [this](const ToolCall &call) -> std::optional<ProcessResult> {
      const std::vector<std::string> &a = call.arguments;
      const std::string verb = a.size() >= 2 ? a[1] : "";
      if (verb == "start") {
        if (startFailure) {
          return ProcessResult{1, *startFailure};
        }
        if (idleStarts > 0) {
          --idleStarts;
          return ProcessResult{0, ""};
        }
        unitPID = startDaemon(newDaemonOptions);
        return ProcessResult{0, ""};
      }
      if (verb == "stop") {
        if (unitPID > 0) {
          ::kill(unitPID, SIGTERM);
          testing::processEndsWithin(unitPID, std::chrono::seconds(10));
        }
        return ProcessResult{0, ""};
      }
      return ProcessResult{0, ""};
    };
  }

  std::vector<std::string> systemctlLines() const {
    std::vector<std::string> lines;
    for (const auto &line : tools.lines()) {
      lines.push_back(line.substr(std::string("systemctl --user ").size()));
    }
    return lines;
  }

  testing::TempDir dir{"kestro-control"};
  Environment environment;
  testing::CapturedConsole console;
  FakeToolRunner tools;
  std::vector<std::string> spawned;
  std::vector<std::string> newDaemonOptions;
  std::optional<std::string> startFailure;
  int idleStarts = 0;
  int unitPID = 0;
};

bool processRuns(int pid) { return PlatformProcess::exists(pid); }

TEST(DaemonControl, StopEscalatesFromShutdownToTheLockHolderToTheUnit) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    Duration timeout;
    std::vector<std::string> systemctl;
  } cases[] = {
      {"answers the shutdown", {}, std::chrono::seconds(10), {}},
      // The holder and its child (which keeps the lock open too) end together.
      {"ignores the shutdown",
       {"--ignore-shutdown", "--child"},
       std::chrono::milliseconds(200),
       {}},
      // The lock names this process, which is never ended: the user manager stops the unit.
      {"names this process in the lock",
       {"--ignore-shutdown", "--lock-pid", std::to_string(::getpid())},
       std::chrono::milliseconds(200),
       {"is-enabled --quiet kestro.service", "stop kestro.service"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ControlHome home;
    home.tools = FakeToolRunner(home.userManager());
    home.unitPID = home.startDaemon(c.options);
    ASSERT_GT(home.unitPID, 0);
    const std::vector<int> processes = home.recordedPIDs();
    DaemonControl control = home.control();
    EXPECT_TRUE(testing::runCoroutine([&] { return control.stop(c.timeout); }));
    EXPECT_EQ(home.requests(), std::vector<std::string>{"shutdown"});
    for (int pid : processes) {
      EXPECT_TRUE(testing::processEndsWithin(pid, std::chrono::seconds(10))) << pid;
    }
    // The system lets go of the lock once the last process holding it is gone.
    EXPECT_TRUE(testing::eventually([&] { return !control.lockState().held; }));
    EXPECT_EQ(home.systemctlLines(), c.systemctl);
  }
  // Without a daemon nothing is asked of anyone.
  ControlHome idle;
  DaemonControl control = idle.control();
  EXPECT_TRUE(testing::runCoroutine([&] { return control.stop(std::chrono::seconds(10)); }));
  EXPECT_TRUE(idle.tools.calls().empty());
}

// Runs `task` on the loop, advancing virtual time whenever it only sleeps; its failure, if any.
std::exception_ptr runControlInVirtualTime(testing::VirtualTimeLoop &loop, Awaitable<void> task) {
  auto outcome = loop.start(std::move(task));
  while (!*outcome) {
    EXPECT_TRUE(
        loop.runUntil([&] { return outcome->has_value() || loop.clock->sleeperCount() > 0; }));
    if (!*outcome) {
      loop.clock->advanceToNextDeadline();
    }
  }
  return **outcome;
}

TEST(DaemonControl, StartWaitsForTheUnitAndStartsItOnceMore) {
  const std::vector<std::string> install = {"show-environment", "daemon-reload",
                                            "enable kestro.service"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> lines = install;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::string run = "kestrow daemon {XDG_CONFIG_HOME=";
  struct Case {
    const char *name;
    int idleStarts;
    std::optional<std::string> startFailure;
    bool daemonBefore;
    std::vector<std::string> systemctl;
    bool directStart;
    bool daemonAfter;
    std::string out;
  } cases[] = {
      {"the unit starts the daemon", 0, std::nullopt, false,
       with({"stop kestro.service", "start kestro.service"}), false, true, ""},
      // Six seconds without the lock: the unit is stopped and started once more, and no second
      // daemon is started directly.
      {"the daemon comes with the second start", 1, std::nullopt, false,
       with({"stop kestro.service", "start kestro.service", "stop kestro.service",
             "start kestro.service"}),
       false, true, ""},
      {"the unit never brings the daemon", 2, std::nullopt, false,
       with({"stop kestro.service", "start kestro.service", "stop kestro.service",
             "start kestro.service"}),
       false, false, ""},
      {"the unit cannot start", 0, "Unit kestro.service has a bad setting.", false,
       with({"stop kestro.service", "start kestro.service"}), true, true,
       "! 没能用登录任务启动（systemctl --user start kestro.service 失败（退出码 1）：Unit "
       "kestro.service has a bad setting.），改为直接在后台启动；重新登录后要再运行 kestro up\n"},
      {"a daemon already runs", 0, std::nullopt, true, install, false, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ControlHome home;
    home.tools = FakeToolRunner(home.userManager());
    home.idleStarts = c.idleStarts;
    home.startFailure = c.startFailure;
    const int before = c.daemonBefore ? home.startDaemon({}) : 0;
    testing::VirtualTimeLoop loop;
    DaemonControl control = home.control(loop.clock);
    const auto failure = runControlInVirtualTime(loop, control.start(home.binary(), true));
    EXPECT_FALSE(failure) << testing::describe(failure);
    EXPECT_EQ(home.systemctlLines(), c.systemctl);
    EXPECT_EQ(home.spawned.size(), c.directStart ? 1u : 0u);
    if (c.directStart && !home.spawned.empty()) {
      EXPECT_TRUE(home.spawned[0].starts_with(run)) << home.spawned[0];
    }
    EXPECT_EQ(home.console.out(), c.out);
    if (c.daemonAfter) {
      EXPECT_GT(home.waitForDaemon(), 0);
    } else {
      EXPECT_FALSE(control.lockState().held);
    }
    // Only one daemon ever started (the one that was there, or the new one).
    EXPECT_EQ(home.recordedPIDs("pid ").size(), c.daemonAfter ? 1u : 0u);
    if (before) {
      EXPECT_EQ(home.recordedPIDs("pid "), std::vector<int>{before});
    }
  }
}

TEST(DaemonControl, StartWithoutTheUnitOrTheTraySwitches) {
  {
    SCOPED_TRACE("KESTRO_NO_SCHEDULED_TASK set, even empty: never systemctl, always direct");
    ControlHome home(Environment{{"KESTRO_NO_SCHEDULED_TASK", ""}});
    DaemonControl control = home.control();
    EXPECT_NO_THROW(testing::runCoroutine([&] { return control.start(home.binary(), true); }));
    EXPECT_TRUE(home.tools.calls().empty());
    ASSERT_EQ(home.spawned.size(), 1u);
    EXPECT_EQ(home.spawned[0],
              "kestrow daemon {XDG_CONFIG_HOME=" + home.environment.at("XDG_CONFIG_HOME") +
                  "} {XDG_DATA_HOME=" + home.environment.at("XDG_DATA_HOME") + "}");
    EXPECT_GT(home.waitForDaemon(), 0);
    EXPECT_TRUE(testing::runCoroutine([&] { return control.stop(std::chrono::seconds(10)); }));
    EXPECT_TRUE(home.tools.calls().empty());
  }
  {
    SCOPED_TRACE("a running daemon, with the tray: only the tray is started");
    ControlHome home(Environment{{"KESTRO_NO_SCHEDULED_TASK", "1"}}, {"KESTRO_NO_TRAY"});
    home.startDaemon({});
    DaemonControl control = home.control();
    EXPECT_NO_THROW(testing::runCoroutine([&] { return control.start(home.binary(), true); }));
    EXPECT_EQ(home.spawned, std::vector<std::string>{"kestrow tray"});
    ServiceInstaller installer(home.paths(), home.environment, Clock::system());
    EXPECT_TRUE(installer.trayAutostartInstalled());
    EXPECT_EQ(home.recordedPIDs("pid ").size(), 1u);
  }
}

TEST(DaemonControl, WaitForReadyReturnsAReadyStatusOrAnErrorAtOnce) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool daemon;
    // Whether the answer comes before any virtual time passes.
    bool atOnce;
    std::optional<bool> ready; // absent: no status
    std::optional<std::string> lastError;
  } cases[] = {
      {"ready", {}, true, true, true, std::nullopt},
      {"an error while starting",
       {"--starting", "--last-error", "Relay 连不上"},
       true,
       true,
       false,
       "Relay 连不上"},
      {"still starting: the last status at the deadline",
       {"--starting"},
       true,
       false,
       false,
       std::nullopt},
      {"no daemon", {}, false, false, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ControlHome home;
    if (c.daemon) {
      ASSERT_GT(home.startDaemon(c.options), 0);
    }
    testing::VirtualTimeLoop loop;
    DaemonControl control = home.control(loop.clock);
    const SteadyTime start = loop.clock->now();
    auto status = std::make_shared<std::optional<HostStatus>>();
    auto wait = [&control, status]() -> Awaitable<void> {
      *status = co_await control.waitForReady(std::chrono::seconds(2));
    };
    auto outcome = loop.start(wait());
    if (c.atOnce) {
      // Never advanced: a wait that did not return here would sleep for good.
      ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    } else {
      // Time moves only while the wait sleeps between two questions, never while a question is
      // on its way.
      while (!outcome->has_value()) {
        ASSERT_TRUE(loop.runUntil([&] {
          return outcome->has_value() ||
                 (loop.clock->sleeperCount() == 1 &&
                  loop.clock->nextDeadline() == loop.clock->now() + std::chrono::milliseconds(200));
        }));
        if (!outcome->has_value()) {
          loop.clock->advanceToNextDeadline();
        }
      }
      EXPECT_GE(loop.clock->now() - start, std::chrono::seconds(2));
      if (c.daemon) {
        EXPECT_GE(home.requests().size(), 2u);
      }
    }
    EXPECT_FALSE(**outcome) << testing::describe(**outcome);
    EXPECT_EQ(loop.clock->now() == start, c.atOnce);
    EXPECT_EQ(status->has_value(), c.ready.has_value());
    if (*status) {
      EXPECT_EQ((*status)->ready, *c.ready);
      EXPECT_EQ((*status)->lastError, c.lastError);
    }
  }
}

TEST(DaemonControl, RestartEndsWithTheExpectedVersionOrSaysWhichCame) {
  struct Case {
    const char *name;
    std::vector<std::string> newDaemon;
    std::optional<std::string> error; // absent: the new status comes back
  } cases[] = {
      {"the new version", {"--version-text", "2.0.0"}, std::nullopt},
      {"not ready yet, but the new version",
       {"--version-text", "2.0.0", "--starting", "--last-error", "还没连上"},
       std::nullopt},
      {"an older daemon", {"--version-text", "1.9"}, "后台报的版本是 1.9，不是 2.0.0"},
      {"a daemon without a version", {"--version-text", ""}, "后台报的版本是 旧版本，不是 2.0.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ControlHome home(Environment{{"KESTRO_NO_SCHEDULED_TASK", "1"}});
    const int old = home.startDaemon({"--version-text", "1.0.0"});
    ASSERT_GT(old, 0);
    home.newDaemonOptions = c.newDaemon;
    DaemonControl control = home.control();
    const auto result =
        testing::runCoroutine([&] { return control.restartDaemon(home.binary(), "2.0.0"); });
    EXPECT_TRUE(testing::processEndsWithin(old, std::chrono::seconds(10)));
    const auto pids = home.recordedPIDs("pid ");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(processRuns(pids[1]));
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<ServiceError>(result));
      EXPECT_EQ(std::get<ServiceError>(result).message(), *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<HostStatus>(result))
          << std::get<ServiceError>(result).message();
      EXPECT_EQ(std::get<HostStatus>(result).version, "2.0.0");
    }
  }
}

TEST(DaemonControl, SendTurnsRefusalsIntoFailures) {
  ControlHome home;
  ASSERT_GT(home.startDaemon({}), 0);
  DaemonControl control = home.control();
  // fake_daemon knows only status and shutdown, like an older daemon.
  auto failure = testing::runCoroutine([&] {
    return testing::failureOf(control.send(AdminRequest::Pair{}, std::chrono::seconds(5)));
  });
  auto error = testing::errorAs<AdminClientFailure>(failure);
  ASSERT_TRUE(error) << testing::describe(failure);
  EXPECT_EQ(error->kind(), AdminClientFailure::Kind::unsupportedRequest);
  const AdminResponse answer = testing::runCoroutine(
      [&] { return control.send(AdminRequest::Status{}, std::chrono::seconds(5)); });
  EXPECT_TRUE(answer.ok);
}

} // namespace
} // namespace kestro
