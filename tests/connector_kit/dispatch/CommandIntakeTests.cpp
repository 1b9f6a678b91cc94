/*
 * Drives a real CommandDispatcher through the DispatcherTest fixture and checks how it takes in,
 * refuses, limits, reports and cancels commands. A test adjusts `configuration` if it has to,
 * calls open(), stores tasks with addTask(), and then sets a gate or a failure on a fake
 * connector, which still works after open() because the fakes are shared pointers. send() takes a
 * command to its result, while begin() and finish() split that in two so a test can look at
 * commands still held at a closed gate. The checks then read the result, the store, the captured
 * log and what the fakes recorded.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

class CommandIntake : public DispatcherTest {};

TEST_F(CommandIntake, QuickCommandsAllRunAtOnce) {
  open();
  addTask("codex:t1");
  // Set before the first command begins, so no interrupt can finish early and make room for the
  // next one.
  codex->gate = std::make_shared<TestGate>();
  std::vector<std::shared_ptr<std::optional<CommandResult>>> boxes;
  for (int n = 0; n < 250; ++n) {
    boxes.push_back(begin(interruptCommand("c" + std::to_string(n), "codex:t1")));
  }
  // Counted while the gate is still closed, so all 250 calls are in progress together; a smaller
  // number would mean that some interrupts were queued.
  EXPECT_EQ(codex->calls.size(), 250u) << "quick commands take no slot";

  // Has to come before finish(), which runs the context until the result is there and reports a
  // failure if nothing is left to run.
  codex->gate->open();
  for (const auto &box : boxes) {
    EXPECT_TRUE(finish(box).ok);
  }
}

TEST_F(CommandIntake, QuickCommandsNeverWaitBehindSlowHeavyOnes) {
  open();
  addTask("claude:t1");
  addTask("codex:t1");
  changes->gate = std::make_shared<TestGate>();
  std::vector<std::shared_ptr<std::optional<CommandResult>>> fetches;
  const std::size_t heavy = CommandDispatcher::defaultMaxRunningCommands;
  // The loop includes `heavy` itself, so it begins one fetch more than there are slots. With a
  // limit of 4, for example, f0 to f4 would begin, four uploads would be recorded and f4 would
  // wait.
  for (std::size_t n = 0; n <= heavy; ++n) {
    fetches.push_back(begin(changesCommand("f" + std::to_string(n), "claude:t1")));
  }
  EXPECT_EQ(changes->uploads.size(), heavy) << "the last fetch waits for a slot";

  auto interrupted = begin(interruptCommand("i1", "codex:t1"));
  // begin() has already run everything that was ready, so the box must be full without opening the
  // gate. ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(interrupted->has_value()) << "the interrupt is answered while the fetches run";
  EXPECT_TRUE((*interrupted)->ok) << (*interrupted)->error.value_or("");
  auto approved = begin(approveCommand("a1", "codex:t1"));
  ASSERT_TRUE(approved->has_value());
  EXPECT_TRUE((*approved)->ok) << (*approved)->error.value_or("");
  // No fetch may have ended yet. Otherwise a slot could have been free, and the quick answers
  // above would prove nothing.
  for (const auto &fetch : fetches) {
    EXPECT_FALSE(fetch->has_value());
  }

  changes->gate->open();
  for (const auto &fetch : fetches) {
    EXPECT_EQ(finish(fetch).artifactId, "changes-1");
  }
  // The fetch that had no slot got one once the others ended, which brings the uploads from
  // `heavy` to `heavy + 1`.
  EXPECT_EQ(changes->uploads.size(), heavy + 1);
}

TEST_F(CommandIntake, CommandsForAnotherComputerAreRefusedEveryTime) {
  open();
  addTask("codex:t1");
  // followUpCommand() addresses the command to agent-1 and envelope() readdresses it to agent-2.
  // The id stays c1, so the end of the test can use it again.
  Command foreign = envelope(followUpCommand("c1", "codex:t1"), "c1", "agent-2");
  const CommandResult refused = send(foreign);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "命令的目标电脑不是本机");
  EXPECT_EQ(refused.taskId, "codex:t1");
  EXPECT_EQ(refused.commandId, "c1");
  EXPECT_TRUE(codex->calls.empty());
  // Compares the whole result and not only the error text, so a repeated refusal must not differ
  // in any compared field.
  EXPECT_EQ(send(foreign), refused) << "refused again, at the same time";

  // A connector switch, which the store runs, is refused here too and changes nothing.
  Command foreignSwitch = envelope(
      Command::makeSetConnectorEnabled({ConnectorKind::codex, false, std::nullopt}, "t", "c2", ""),
      "c2", "agent-2");
  EXPECT_EQ(send(foreignSwitch).error, "命令的目标电脑不是本机");
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::codex));

  // The same id, now addressed to this computer, is carried out: a refusal does not use up the
  // command id. The single call counted next is this one, so neither refusal of c1 reached the
  // connector.
  EXPECT_TRUE(send(followUpCommand("c1", "codex:t1")).ok);
  EXPECT_EQ(codex->calls.size(), 1u);
}

TEST_F(CommandIntake, MissingPayloadsAreRefusedByKind) {
  open();
  const std::pair<Command::Kind, const char *> cases[] = {
      {Command::Kind::startTask, "缺少 startTask 载荷"},
      {Command::Kind::followUp, "缺少 followUp 载荷"},
      {Command::Kind::fetchMessages, "缺少 fetchMessages 载荷"},
      {Command::Kind::fetchFile, "缺少 fetchFile 载荷"},
      {Command::Kind::mergeWorktree, "缺少 mergeWorktree 载荷"},
      {Command::Kind::deleteTask, "缺少 deleteTask 载荷"},
      {Command::Kind::approve, "缺少 approve 载荷"},
      {Command::Kind::interrupt, "缺少 interrupt 载荷"},
      {Command::Kind::removeProject, "缺少 removeProject 载荷"},
      {Command::Kind::fetchChanges, "缺少 fetchChanges 载荷"},
      {Command::Kind::remoteControl, "缺少 remoteControl 载荷"},
      {Command::Kind::setConnectorEnabled, "缺少 setConnectorEnabled 载荷"},
  };
  int n = 0;
  for (const auto &[kind, text] : cases) {
    // The ids run from p0 to p11, so no two cases share one and each gets an answer of its own.
    const CommandResult result = send(bare(kind, "p" + std::to_string(n++)));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, text);
    // The task id travels inside the payload, so a command without one has no task to name, unlike
    // the refusal for another computer, which still reports its task.
    EXPECT_EQ(result.taskId, std::nullopt);
  }
}

TEST_F(CommandIntake, FailureTextsAreCutTo200CharactersAsTheUserSeesThem) {
  open();
  addTask("codex:t1");
  std::string longText;
  // Builds 250 visible characters from 500 code points, which are 750 bytes in UTF-8. A limit of
  // 200 counted in code points would keep only 100 characters, and one counted in bytes only 66
  // whole ones, so the checks below tell the three ways of counting apart.
  for (int n = 0; n < 250; ++n) {
    longText += "e\u0301"; // one character of two code points
  }
  codex->failure = std::make_exception_ptr(ConnectorError(longText, false, std::nullopt));
  const CommandResult result = send(interruptCommand("c1", "codex:t1"));
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(text::characterCount(*result.error), 200u);
  // Equality with the plain prefix also shows that nothing, such as an ellipsis, is added after
  // the cut.
  EXPECT_EQ(*result.error, text::prefix(longText, 200));
  EXPECT_EQ(result.taskId, "codex:t1");
}

TEST_F(CommandIntake, PrivateDetailReachesThePhoneButNotTheLog) {
  // In this mode the log shows private values in full, so the checks for a masked text could not
  // hold.
  if (LogMessage::revealsPrivate()) {
    GTEST_SKIP() << "KESTRO_LOG_PRIVATE=1 shows private values";
  }
  open();
  addTask("codex:t1");
  // The `true` marks the text as quoting private detail, which is what makes the log mask it; the
  // result sent back still carries it unchanged.
  codex->failure =
      std::make_exception_ptr(ConnectorError("无法读取 /secret/prompt.txt", true, std::nullopt));
  ::testing::internal::CaptureStderr();
  const CommandResult result = send(interruptCommand("c1", "codex:t1"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error, "无法读取 /secret/prompt.txt");
  EXPECT_NE(log.find("[io.kestro.agent:dispatcher] ERROR: 命令 c1 失败：<private>"),
            std::string::npos)
      << log;
  // Searches all the captured output, so the path may not turn up in another log line either.
  EXPECT_EQ(log.find("/secret"), std::string::npos) << log;
}

// The failed command's log line gives the error's English reason; only what may hold a user's
// content (a text that says it quotes private detail, the paths of a file-system error) is kept
// private.
TEST_F(CommandIntake, TheLogLineGivesTheEnglishReasonAndHidesOnlyAUsersContent) {
  if (LogMessage::revealsPrivate()) {
    GTEST_SKIP() << "KESTRO_LOG_PRIVATE=1 shows private values";
  }
  open();
  addTask("codex:t1");
  const std::filesystem::path secret = "/home/someone/project/notes.txt";
  // Each row pairs an error with what its log line must and must not hold. A plain runtime_error
  // is shown whole, so its forbidden part is the mask itself; a filesystem_error loses only its
  // path; a ConnectorError marked private is masked completely.
  struct Case {
    std::exception_ptr failure;
    std::string shown;  // a part the line must hold
    std::string hidden; // a part it must not
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("codex app-server exited with status 3")),
       "（codex app-server exited with status 3）", "<private>"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot open", secret, std::make_error_code(std::errc::permission_denied))),
       "（filesystem error: cannot open: Permission denied [<private>]）", secret.string()},
      {std::make_exception_ptr(ConnectorError("读不了 " + secret.string(), true, std::nullopt)),
       "失败：<private>", secret.string()},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    codex->failure = c.failure;
    ::testing::internal::CaptureStderr();
    // `n` is raised before use, so the first round sends c1, and `lead` below reads the same value
    // to find the line for c1.
    const CommandResult result = send(interruptCommand("c" + std::to_string(++n), "codex:t1"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.ok);
    const std::string lead = "ERROR: 命令 c" + std::to_string(n) + " 失败：";
    const auto line = log.find(lead);
    // Needed before substr(), which throws std::out_of_range when it is given npos as the start.
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the failure line alone. If no newline follows, find() gives npos, the length
    // becomes larger than the rest, and substr() stops at the end of the log.
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
  }
}

TEST_F(CommandIntake, OnlyAgentsRunningUnderThisProgramGetAFolderDiagnosis) {
  // Shared, because the probe and its lambda are copied into the configuration; the test and those
  // copies must see the same list.
  auto probed = std::make_shared<std::vector<std::string>>();
  DirectoryProbe probe;
  probe.clock = clock;
  probe.access = [probed](const std::string &path) -> std::optional<DirectoryProbe::Access> {
    probed->push_back(path);
    // Answers "missing" for every path, so a prompt that is probed gets the projectMissing
    // diagnosis and one that is not probed gets none.
    return DirectoryProbe::Access::missing;
  };
  probe.folder = [](const std::string &) { return FailureDiagnosis::Folder(FailureFolder::other); };
  // Has to be in place before open(), which builds the dispatcher from this configuration.
  configuration.directoryProbe = probe;
  open();
  const std::string gone = (dir / "gone").string();
  addTask("codex:t1", TaskStatus::idle, gone);
  addTask("openclaw:t1", TaskStatus::idle, gone);
  addTask("claude:t1", TaskStatus::idle, gone);
  // The codex and openclaw fakes share one exception and one folder, so only the way the agent is
  // hosted can make their results differ.
  const auto failure = std::make_exception_ptr(std::runtime_error("agent exited"));
  codex->failure = failure;
  openclaw->failure = failure;
  const FailureDiagnosis limit{FailureKind::usageLimit, std::nullopt, "2024-05-02T00:00:00Z"};
  claude->failure = std::make_exception_ptr(ConnectorError("额度用完了", false, limit));

  const CommandResult underKestro = send(followUpCommand("c1", "codex:t1"));
  EXPECT_EQ(underKestro.error, "操作失败，请稍后再试") << "no internal text reaches the phone";
  ASSERT_TRUE(underKestro.diagnosis);
  EXPECT_EQ(underKestro.diagnosis->kind, FailureDiagnosis::Kind(FailureKind::projectMissing));
  EXPECT_EQ(*probed, std::vector<std::string>{gone});

  // The fixture builds the openclaw fake as an agent of an outside host, so the failure that was
  // diagnosed for codex gets no diagnosis here.
  EXPECT_EQ(send(followUpCommand("c2", "openclaw:t1")).diagnosis, std::nullopt);
  EXPECT_EQ(send(followUpCommand("c3", "claude:t1")).diagnosis, limit) << "its own diagnosis wins";
  EXPECT_EQ(send(interruptCommand("c4", "codex:t1")).diagnosis, std::nullopt)
      << "only prompts are probed";
  // Still the one entry from c1: for the other three commands the probe was never called, rather
  // than called and its answer dropped.
  EXPECT_EQ(probed->size(), 1u);
}

TEST_F(CommandIntake, TheFolderProbeLooksWhereTheFailedPromptWorked) {
  auto probed = std::make_shared<std::vector<std::string>>();
  DirectoryProbe probe;
  probe.clock = clock;
  probe.access = [probed](const std::string &path) -> std::optional<DirectoryProbe::Access> {
    probed->push_back(path);
    return DirectoryProbe::Access::readable;
  };
  probe.folder = [](const std::string &) { return FailureDiagnosis::Folder(FailureFolder::other); };
  configuration.directoryProbe = probe;
  open();
  store->setProjectsRoot((dir / "projects").string());
  // The task works in a worktree below the repository. The probe has to be asked about this folder
  // and not about the repository that contains it.
  const std::string tree = repo() + "/.claude/worktrees/t1";
  std::filesystem::create_directories(tree);
  addTask("codex:t1", TaskStatus::idle, tree);
  codex->failure = std::make_exception_ptr(std::runtime_error("agent exited"));

  Command::StartTask blank = startPayload(TaskSource::codex, "  ");
  Command::StartTask fresh = startPayload(TaskSource::codex, repo());
  fresh.newProject = "app";
  Command::StartTask gone = startPayload(TaskSource::codex, (dir / "gone").string());
  EXPECT_FALSE(send(startCommand("s1", blank)).ok);
  EXPECT_FALSE(send(startCommand("s2", fresh)).ok);
  EXPECT_TRUE(probed->empty()) << "no folder for a blank path or a new project";
  EXPECT_FALSE(send(startCommand("s3", gone)).ok);
  EXPECT_FALSE(send(followUpCommand("f1", "codex:t1")).ok);
  // The order follows the commands: s3 takes its folder from the start payload, f1 from the stored
  // task record.
  EXPECT_EQ(*probed, (std::vector<std::string>{(dir / "gone").string(), tree}));
}

TEST_F(CommandIntake, ADialogFoundAfterAFailedPromptIsReportedUnlessTheInspectorChanged) {
  auto gate = std::make_shared<TestGate>();
  const SystemPermissionNotice notice{"dialog-1", "2024-05-01T09:30:00Z", "允许访问文件夹？"};
  // The inspector waits at the gate before it answers, which gives the test a moment in which an
  // inspection is under way.
  configuration.systemPermissionInspector =
      [gate, notice]() -> Awaitable<std::optional<SystemPermissionNotice>> {
    co_await gate->wait();
    co_return notice;
  };
  open();
  subscribe();
  addTask("codex:t1");
  codex->failure = std::make_exception_ptr(std::runtime_error("agent exited"));

  auto replaced = begin(followUpCommand("c1", "codex:t1"));
  // Proves that c1 has failed and is now inside the inspector, so the replacement below falls in
  // the middle of an inspection.
  ASSERT_EQ(gate->waiting(), 1u);
  // Sets an equal inspector again. Even that counts as a change, and the answer of the inspection
  // already running is dropped.
  dispatcher->setSystemPermissionInspector(configuration.systemPermissionInspector);
  gate->open();
  const CommandResult dropped = finish(replaced);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.systemPermission, std::nullopt);
  // delivered() empties the list as well, so the count after c2 cannot include anything left over
  // from c1.
  EXPECT_TRUE(delivered(Event::Kind::notify).empty());

  const CommandResult found = send(followUpCommand("c2", "codex:t1"));
  EXPECT_EQ(found.systemPermission, notice);
  auto notifications = delivered(Event::Kind::notify);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].notify->taskId, "codex:t1");

  EXPECT_EQ(send(interruptCommand("c3", "codex:t1")).systemPermission, std::nullopt)
      << "only prompts are inspected";
}

TEST_F(CommandIntake, CommandsEndWhenTheDispatcherStops) {
  open();
  addTask("codex:t1");
  codex->gate = std::make_shared<TestGate>();
  auto running = begin(interruptCommand("c1", "codex:t1"));
  // The gate is never opened, so only the shutdown can end c1.
  runMain(context, dispatcher->shutdown());
  const CommandResult cancelled = finish(running);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(store->owner("codex:t1"), TaskOwner::observer) << "the guard released the task";

  // A stopped dispatcher still answers, with a refusal, so a late caller is not left waiting.
  const CommandResult late = send(interruptCommand("c2", "codex:t1"));
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "分发器已经停止");
}

} // namespace
} // namespace kestro::testing
