// The pinned real `claude` through the daemon, its model the loopback Anthropic stand-in. Phone
// tasks: a Bash call waits for the phone's approval and really runs once approved (its output
// reaches the next model request), a denial keeps it from running, a follow-up resumes the
// session, an interrupt ends a turn that is still thinking, and claude calls a `kestro` task
// tool through the MCP configuration the daemon gives it. A session started in a terminal,
// outside the daemon, asks the phone through the hooks `up` installed. Stopping or killing the
// daemon while a command waits for the phone costs no further model request.

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"

#include <gtest/gtest.h>

#include <pty.h>

#include "platform/SystemSupport.hpp"
#include "support/fake-anthropic-provider/FakeAnthropicProvider.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
using Reply = testing::FakeAnthropicProvider::Reply;

// `claude` in a pseudo-terminal of its own, as a user starts it in a terminal window; what it
// draws is read and dropped so that it never blocks on a full terminal.
class TerminalClaude {
public:
  TerminalClaude(const std::map<std::string, std::string> &environment,
                 const std::filesystem::path &folder, const std::vector<std::string> &words) {
    std::vector<std::string> arguments{testing::testAgentProgram("claude")};
    arguments.insert(arguments.end(), words.begin(), words.end());
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const auto &[name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      ::setenv("TERM", "xterm-256color", 1);
      if (::chdir(folder.c_str()) != 0) {
        ::_exit(126);
      }
      std::vector<char *> argv;
      for (auto &argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TerminalClaude() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) {
      ::close(terminal_);
    }
  }

  // Reads what it drew meanwhile; true while it runs.
  bool drain() {
    pollfd ready{terminal_, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
      char chunk[65536];
      const ssize_t n = ::read(terminal_, chunk, sizeof(chunk));
      if (n <= 0) {
        break;
      }
      drawn_.append(chunk, static_cast<std::size_t>(n));
    }
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // The tail of what it drew, for a failure's message.
  std::string tail() const {
    return drawn_.substr(drawn_.size() > 2000 ? drawn_.size() - 2000 : 0);
  }

private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string drawn_;
};

class DaemonRealClaude : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    // Claude Code's own folder, empty: `up` installs the hooks there.
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::create_directories(dir / "home" / ".claude");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(project);
    std::filesystem::create_symlink(testing::testAgentProgram("claude"), dir / "bin" / "claude");
    environment["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    environment["DISABLE_AUTOUPDATER"] = "1";
    environment["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    loop.run([&] { provider->start(); });
    for (const auto &[name, value] : provider->environment()) {
      environment[name] = value;
    }
    testing::FakeAnthropicProvider::writeClaudeState(dir / "home", {project});
  }
  void TearDown() override {
    DaemonEndToEnd::TearDown();
    loop.run([&] { provider->stop(); });
  }

  void enqueue(std::vector<Reply> replies) {
    loop.run([&] {
      for (auto &reply : replies) {
        provider->enqueue(std::move(reply));
      }
    });
  }
  std::vector<std::string> toolResults() {
    return loop.run([&] { return provider->toolResults(); });
  }
  std::size_t held() {
    return loop.run([&] { return provider->held(); });
  }

  std::string status(const std::string &taskId) {
    return taskValue(taskId, "status", std::string());
  }

  // Waits for the task to ask the phone; the request it shows.
  json pendingRequest(const std::string &taskId) {
    EXPECT_TRUE(testing::eventually([&] { return status(taskId) == "waitingApproval"; }))
        << task(taskId).dump();
    return task(taskId).value("pendingRequest", json());
  }

  json answer(const std::string &taskId, const json &pending, const std::string &decision) {
    return send(
        {{"kind", "approve"},
         {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", decision}}}});
  }

  // `up`, pairing, and the Claude connector ready on the phone.
  void upPairAndWaitForClaude() {
    ASSERT_NO_FATAL_FAILURE(upAndPair());
    ASSERT_TRUE(connectorBecomes("claude", "available", true));
  }

  std::string startTask(const std::string &prompt) {
    const json started =
        send({{"kind", "startTask"},
              {"startTask",
               {{"source", "claude"}, {"projectPath", project.string()}, {"prompt", prompt}}}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    return started.value("taskId", "");
  }

  json followUp(const std::string &taskId, const std::string &prompt) {
    return send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", prompt}}}});
  }

  testing::LoopThread loop;
  std::shared_ptr<testing::FakeAnthropicProvider> provider =
      std::make_shared<testing::FakeAnthropicProvider>(loop.executor());
  std::filesystem::path project = dir / "home" / "proj";
};

TEST_F(DaemonRealClaude, TheAgentStatusShowsTheHooksUpInstalledWithoutARestart) {
  const std::string missing = "还没安装 hooks";
  // claude is on PATH but has never run here: no folder of its own, so no hooks yet.
  std::filesystem::remove_all(dir / "home" / ".claude");
  Outcome first = kestro({"up", "--no-pair"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_NE(kestro({"agents"}).out.find(missing), std::string::npos);

  // Once claude has its folder, `up` again installs the hooks into the running daemon's view.
  std::filesystem::create_directories(dir / "home" / ".claude");
  Outcome again = kestro({"up", "--no-pair"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("Claude Code hooks"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find(missing), std::string::npos) << again.out;
  Outcome agents = kestro({"agents"});
  EXPECT_EQ(agents.out.find(missing), std::string::npos) << agents.out;
  EXPECT_NE(agents.out.find("(claude)"), std::string::npos) << agents.out;
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, ABashCallWaitsForThePhoneRunsWhenApprovedAndNotWhenDenied) {
  enqueue({Reply::bash("printf made > made.txt && echo OUTPUT-7d1", "Make the file"),
           Reply::text("Made the file.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());

  const std::string taskId = startTask("make the file");
  ASSERT_TRUE(taskId.starts_with("claude:")) << taskId;
  json pending = pendingRequest(taskId);
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  EXPECT_EQ(pending["kind"], "permission") << pending.dump();
  EXPECT_EQ(pending["summary"], "Bash") << pending.dump();
  EXPECT_NE(pending.value("detail", "").find("made.txt"), std::string::npos) << pending.dump();
  // Nothing ran while the phone had not answered.
  EXPECT_FALSE(std::filesystem::exists(project / "made.txt"));

  EXPECT_EQ(answer(taskId, pending, "allow")["ok"], true);
  ASSERT_TRUE(testing::eventually([&] { return status(taskId) == "completed"; }))
      << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "Made the file.") << task(taskId).dump();
  EXPECT_EQ(task(taskId)["origin"], "watch") << task(taskId).dump();
  EXPECT_EQ(testing::readFile(project / "made.txt"), "made");
  // The command's output went back to the model.
  const auto results = toolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("OUTPUT-7d1"), std::string::npos) << results[0];

  // A follow-up resumes the session; its command is denied on the phone and never runs, and
  // the model hears of the denial.
  enqueue({Reply::bash("touch denied.txt", "Touch a file"), Reply::text("Left it alone.")});
  ASSERT_EQ(followUp(taskId, "touch another")["ok"], true);
  pending = pendingRequest(taskId);
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  EXPECT_NE(pending.value("detail", "").find("denied.txt"), std::string::npos) << pending.dump();
  EXPECT_EQ(answer(taskId, pending, "deny")["ok"], true);
  ASSERT_TRUE(testing::eventually([&] {
    return status(taskId) == "completed" && task(taskId)["lastMessage"] == "Left it alone.";
  })) << task(taskId).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "denied.txt"));
  EXPECT_EQ(toolResults().size(), 2u);
  // One session file holds both turns.
  std::size_t transcripts = 0;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(dir / "home" / ".claude" / "projects")) {
    transcripts += entry.path().extension() == ".jsonl";
  }
  EXPECT_EQ(transcripts, 1u);

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, AnInterruptEndsATurnThatIsStillThinkingAndAFollowUpGoesOn) {
  enqueue({Reply::text("Hello."), Reply::hold(), Reply::text("Back again.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("say hello");
  ASSERT_TRUE(testing::eventually([&] { return status(taskId) == "completed"; }))
      << task(taskId).dump();

  ASSERT_EQ(followUp(taskId, "think hard")["ok"], true);
  ASSERT_TRUE(testing::eventually([&] { return held() == 1; }));
  EXPECT_EQ(status(taskId), "running") << task(taskId).dump();
  const json interrupted = send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(testing::eventually([&] { return status(taskId) == "interrupted"; }))
      << task(taskId).dump();
  // claude let go of the model's answer.
  EXPECT_TRUE(testing::eventually([&] { return held() == 0; }));

  ASSERT_EQ(followUp(taskId, "and now?")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] {
    return status(taskId) == "completed" && task(taskId)["lastMessage"] == "Back again.";
  })) << task(taskId).dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, AnInterruptWhileACommandWaitsForThePhoneLetsTheModelTakeNoFurtherStep) {
  enqueue({Reply::bash("touch never.txt", "Touch a file"), Reply::text("One more step.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("touch it");
  ASSERT_TRUE(pendingRequest(taskId).is_object()) << task(taskId).dump();
  EXPECT_EQ(send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}})["ok"], true);
  ASSERT_TRUE(testing::eventually([&] { return status(taskId) == "interrupted"; }))
      << task(taskId).dump();
  // Once the daemon and its runs are gone, claude asked the model nothing after the interrupt.
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const auto turnRequests = loop.run([&] {
    std::size_t count = 0;
    for (const auto &request : provider->requests()) {
      count += request.body.contains("tools") && !request.body["tools"].empty();
    }
    return count;
  });
  EXPECT_EQ(turnRequests, 1u);
  EXPECT_FALSE(std::filesystem::exists(project / "never.txt"));
}

// `down` with a command waiting for the phone: the run is ended before its request is answered,
// so Claude Code asks the model nothing more, and the command never runs. Once its folder is
// removed, a follow-up is refused before claude is started.
TEST_F(DaemonRealClaude, StoppingTheDaemonWithACommandWaitingCostsNoFurtherModelStep) {
  enqueue({Reply::bash("touch never.txt", "Touch a file"), Reply::text("One more step.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("touch it");
  ASSERT_TRUE(pendingRequest(taskId).is_object()) << task(taskId).dump();
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const auto turnRequests = [&] {
    return loop.run([&] {
      std::size_t count = 0;
      for (const auto &request : provider->requests()) {
        count += request.body.contains("tools") && !request.body["tools"].empty();
      }
      return count;
    });
  };
  EXPECT_EQ(turnRequests(), 1u);
  EXPECT_TRUE(toolResults().empty()) << json(toolResults()).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "never.txt"));

  const json back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();
  std::filesystem::remove_all(project);
  const json gone =
      sendRefused({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "go on"}}}});
  EXPECT_EQ(gone.value("error", ""), "项目目录不存在：" + project.string()) << gone.dump();
  EXPECT_EQ(turnRequests(), 1u);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// The daemon killed with a command waiting for the phone: Claude Code, which would take the lost
// control channel for a refused command and ask its model again, goes with the daemon.
TEST_F(DaemonRealClaude, KillingTheDaemonWithACommandWaitingCostsNoFurtherModelStep) {
  enqueue({Reply::bash("touch never.txt", "Touch a file"), Reply::text("One more step.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("touch it");
  ASSERT_TRUE(pendingRequest(taskId).is_object()) << task(taskId).dump();
  const auto daemon = InstanceLock::probe(support / "daemon.lock").pid;
  ASSERT_TRUE(daemon && *daemon > 0);
  const auto run = childProcessGroup(*daemon, "claude");
  ASSERT_TRUE(run);

  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return !System::processExists(*run); }));
  // Whatever claude had sent has reached the stand-in by the time a new daemon lists the task.
  const json back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();
  const auto turnRequests = loop.run([&] {
    std::size_t count = 0;
    for (const auto &request : provider->requests()) {
      count += request.body.contains("tools") && !request.body["tools"].empty();
    }
    return count;
  });
  EXPECT_EQ(turnRequests, 1u);
  EXPECT_TRUE(toolResults().empty()) << json(toolResults()).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "never.txt"));
  ::kill(-*run, SIGKILL);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, AnInterruptedPhoneTaskKeepsItsOriginAndItsEndAcrossARestart) {
  enqueue({Reply::hold()});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("think hard");
  ASSERT_TRUE(testing::eventually([&] { return held() == 1; }));
  EXPECT_EQ(send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}})["ok"], true);
  ASSERT_TRUE(testing::eventually([&] { return status(taskId) == "interrupted"; }))
      << task(taskId).dump();

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const std::string ends = testing::readFile(support / "task-ends.json");
  const json back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("origin", ""), "watch") << back.dump();
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump() << "\n" << ends;
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, ATurnCutByStoppingOrKillingTheDaemonReadsInterruptedAfterwards) {
  enqueue({Reply::hold()});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));
  const std::string taskId = startTask("think hard");
  ASSERT_TRUE(testing::eventually([&] { return held() == 1; }));

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  json back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();
  EXPECT_EQ(back.value("origin", ""), "watch") << back.dump();

  // The next turn is cut by the daemon's death, once the turn in progress is on disk.
  enqueue({Reply::hold()});
  ASSERT_TRUE(testing::eventually([&] { return held() == 0; }));
  ASSERT_EQ(followUp(taskId, "think again")["ok"], true);
  ASSERT_TRUE(testing::eventually([&] { return held() == 1; }));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(support / "task-ends.json").find(taskId) != std::string::npos &&
           testing::readFile(support / "task-ends.json").find("openTurns") != std::string::npos;
  })) << testing::readFile(support / "task-ends.json");
  const auto daemon = InstanceLock::probe(support / "daemon.lock").pid;
  ASSERT_TRUE(daemon && *daemon > 0);
  const auto run = childProcessGroup(*daemon, "claude");
  ASSERT_TRUE(run);
  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  ASSERT_TRUE(
      testing::eventually([&] { return !InstanceLock::probe(support / "daemon.lock").held; }));
  // The orphaned run goes with the daemon, as it would with the user's session.
  ::kill(-*run, SIGKILL);
  back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();

  // The phone was never told of a failure (which is what brings the failure push).
  for (const auto &event : watch.events()) {
    if (event.value("kind", "") == "taskUpdated" && event["task"].value("id", "") == taskId) {
      EXPECT_NE(event["task"].value("status", ""), "failed") << event.dump();
    }
  }
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, ClaudeSharesALinkThroughTheTaskToolsWithTheTokenOnlyInItsEnvironment) {
  enqueue({Reply::toolUse("mcp__kestro__share_link",
                          {{"url", "https://example.com/pull/7"}, {"title", "The pull request"}}),
           Reply::hold()});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  const std::string taskId = startTask("share the pull request");

  // While the turn after the call is still thinking: the link is on the task, and the `kestro
  // mcp` server claude started holds the task token in its environment and nowhere else.
  ASSERT_TRUE(testing::eventually([&] { return held() == 1; })) << task(taskId).dump();
  ASSERT_TRUE(testing::eventually([&] {
    return task(taskId).value("artifacts", json::array()).size() == 1;
  })) << task(taskId).dump();
  const json artifact = task(taskId)["artifacts"][0];
  EXPECT_EQ(artifact["kind"], "link") << artifact.dump();
  EXPECT_EQ(artifact["title"], "The pull request") << artifact.dump();
  const auto results = toolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("Shared with the user's phone"), std::string::npos) << results[0];

  std::string token;
  std::vector<std::string> commandLines;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string command = readProcessFile(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    commandLines.push_back(command);
    if (command.ends_with("/kestro mcp ")) {
      std::istringstream variables(readProcessFile(entry.path() / "environ"));
      for (std::string variable; std::getline(variables, variable, '\0');) {
        if (variable.starts_with("KESTRO_TASK_TOKEN=")) {
          token = variable.substr(std::string("KESTRO_TASK_TOKEN=").size());
        }
      }
    }
  }
  ASSERT_FALSE(token.empty()) << "no `kestro mcp` under claude";
  for (const auto &command : commandLines) {
    EXPECT_EQ(command.find(token), std::string::npos) << command;
  }
  for (const auto &entry : std::filesystem::recursive_directory_iterator(support)) {
    if (entry.is_regular_file() && entry.file_size() < 1024 * 1024) {
      EXPECT_EQ(testing::readFile(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }

  const json interrupted = send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(testing::eventually([&] { return status(taskId) == "interrupted"; }))
      << task(taskId).dump();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealClaude, ASessionStartedInATerminalTakesThePhonesApproval) {
  enqueue({Reply::bash("printf desk > desk.txt && echo OUTPUT-3c9", "Make the file"),
           Reply::text("Made it at the desk.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForClaude());
  // `up` installed the hooks claude reads at its start.
  ASSERT_NE(testing::readFile(dir / "home" / ".claude" / "settings.json").find("PermissionRequest"),
            std::string::npos);

  // "default": claude asks before a command, and the hooks carry the question to the daemon.
  TerminalClaude claude(environment, project,
                        {"--permission-mode", "default", "make the file at the desk"});
  // The session's task, once it waits for an answer.
  auto waiting = [&] {
    for (const auto &[id, seen] : tasks()) {
      if (seen.value("source", "") == "claude" && seen.value("status", "") == "waitingApproval") {
        return seen;
      }
    }
    return json();
  };
  json asking;
  ASSERT_TRUE(testing::eventually(
      [&] {
        claude.drain();
        asking = waiting();
        return asking.is_object();
      },
      std::chrono::seconds(60)))
      << json(tasks()).dump() << claude.tail();
  const std::string taskId = asking["id"];
  EXPECT_EQ(asking["origin"], "desktop") << asking.dump();
  const json pending = asking["pendingRequest"];
  EXPECT_NE(pending.value("detail", "").find("desk.txt"), std::string::npos) << pending.dump();
  EXPECT_FALSE(std::filesystem::exists(project / "desk.txt"));

  EXPECT_EQ(answer(taskId, pending, "allow")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] {
    claude.drain();
    return std::filesystem::exists(project / "desk.txt");
  })) << claude.tail();
  EXPECT_TRUE(testing::eventually([&] {
    claude.drain();
    const json now = task(taskId);
    return now.value("status", "") == "completed" &&
           now.value("lastMessage", "") == "Made it at the desk.";
  })) << task(taskId).dump()
      << claude.tail();
  const auto results = toolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("OUTPUT-3c9"), std::string::npos) << results[0];

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
