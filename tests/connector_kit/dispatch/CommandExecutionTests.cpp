/*
 * Sends commands through the dispatcher and checks the CommandResult: success, error text, task id
 * and artifact id. Cases that change the configuration do so before open(); fakes stand in for the
 * restarter, connectors, inbox and remote control. send() runs a command to its end, while begin()
 * and finish() split it around a TestGate so that a second command can arrive, or shared state be
 * read, while the first is held. The fakes also record their calls, which shows whether a refusal
 * came before or after the fake was reached.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::testing {
namespace {

class CommandExecution : public DispatcherTest {
protected:
  // The connector id tells ACP agents apart; for the other kinds it may be left out.
  static Command switchCommand(const std::string &id, ConnectorKind kind, bool enabled,
                               std::optional<std::string> connectorId = std::nullopt) {
    return Command::makeSetConnectorEnabled({kind, enabled, std::move(connectorId)},
                                            "2024-05-01T09:29:00Z", id, thisAgent);
  }
  static Command restartCommand(const std::string &id, ConnectorKind kind,
                                std::optional<std::string> connectorId = std::nullopt) {
    return Command::makeRestartConnector({kind, std::move(connectorId)}, "2024-05-01T09:29:00Z", id,
                                         thisAgent);
  }
  static Command remoteCommand(const std::string &id, bool enabled) {
    return Command::makeRemoteControl({enabled}, "2024-05-01T09:29:00Z", id, thisAgent);
  }
};

// One text for three causes: another switch or restart of the connector is running, the host
// reports that it controls the connector, or the host refuses a restart as busy.
constexpr const char *busyText = "这个 Agent 正在启动或停止，稍后再试";

TEST_F(CommandExecution, SwitchesAndRestartsOfOneConnectorExcludeEachOther) {
  open();
  // Holds the restart inside the restarter, so that it keeps its claim on codex while the next
  // commands arrive.
  restarter->gate = std::make_shared<TestGate>();
  auto restart = begin(restartCommand("r1", ConnectorKind::codex));
  // Makes sure that the restart has got as far as the restarter. Otherwise the refusals below
  // would not be tested against a running one.
  ASSERT_EQ(restarter->restarted.size(), 1u);

  const CommandResult switched = send(switchCommand("s1", ConnectorKind::codex, false, "ignored"));
  EXPECT_FALSE(switched.ok);
  EXPECT_EQ(switched.error, busyText) << "codex with or without an id is one connector";
  EXPECT_EQ(send(restartCommand("r2", ConnectorKind::codex)).error, busyText);
  EXPECT_TRUE(send(switchCommand("s3", ConnectorKind::claude, false)).ok) << "another connector";
  // The refused switch must not have touched the registry.
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::codex));

  // The gate has to open before finish(), which waits for the held restart. Afterwards the same
  // switch that was refused goes through, so the claim was given back.
  restarter->gate->open();
  EXPECT_TRUE(finish(restart).ok);
  EXPECT_TRUE(send(switchCommand("s2", ConnectorKind::codex, false)).ok);
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::codex));
}

TEST_F(CommandExecution, SwitchesWaitForTheHostsAnswerAndRefuseWhileItControlsTheConnector) {
  open();
  // Holds the question that a switch puts to the host before it changes anything.
  restarter->queryGate = std::make_shared<TestGate>();
  auto alpha = begin(switchCommand("s1", ConnectorKind::acp, false, "alpha"));
  auto beta = begin(switchCommand("s2", ConnectorKind::acp, false, "beta"));
  // Both commands have kind acp. Two waiting at once means that the claim is taken per agent id
  // and not per kind; with one claim for the kind, beta would have been refused as busy.
  EXPECT_EQ(restarter->queryGate->waiting(), 2u) << "two ACP agents switch side by side";
  restarter->queryGate->open();
  EXPECT_TRUE(finish(alpha).ok);
  EXPECT_TRUE(finish(beta).ok);
  EXPECT_FALSE(registry->isAcpEnabled("alpha"));

  // No command is running now, so this refusal comes from the host's answer alone. The next switch
  // shows that the refusal left no claim behind.
  restarter->controlling = {ConnectorRef(ConnectorKind::claude)};
  EXPECT_EQ(send(switchCommand("s3", ConnectorKind::claude, false)).error, busyText);
  restarter->controlling.clear();
  EXPECT_TRUE(send(switchCommand("s4", ConnectorKind::claude, false)).ok)
      << "the reference is free";

  const CommandResult unknown = send(switchCommand("s5", ConnectorKind::acp, true, "gamma"));
  EXPECT_EQ(unknown.error, "本机没有这个 ACP agent：gamma") << "the store's own refusal";
}

TEST_F(CommandExecution, RestartRefusalsAndHostAnswers) {
  open();
  struct Case {
    Command command;
    std::exception_ptr hostFailure;
    std::string error;
  };
  // The first two rows fail before the host is asked, the next three carry an exception for the
  // restarter to throw, and the last has no payload. An ACP restart without an id is refused like
  // an unknown agent, with nothing after the colon.
  const Case cases[] = {
      {restartCommand("r1", ConnectorKind::acp), nullptr, "本机没有这个 ACP agent："},
      {restartCommand("r2", ConnectorKind::acp, "gamma"), nullptr, "本机没有这个 ACP agent：gamma"},
      {restartCommand("r3", ConnectorKind::codex),
       std::make_exception_ptr(ConnectorControlRefusal::unavailable()),
       "电脑还没准备好或正在退出，Agent 没有重新启用"},
      {restartCommand("r4", ConnectorKind::codex),
       std::make_exception_ptr(ConnectorControlRefusal::busy()), busyText},
      {restartCommand("r5", ConnectorKind::acp, "alpha"),
       std::make_exception_ptr(ConnectorError("重启失败", false, std::nullopt)), "重启失败"},
      {bare(Command::Kind::restartConnector, "r6"), nullptr, "缺少 restartConnector 载荷"},
  };
  for (const auto &entry : cases) {
    // Set on each turn, null included, so that a failure from one row does not leak into the next.
    restarter->failure = entry.hostFailure;
    const CommandResult result = send(entry.command);
    EXPECT_FALSE(result.ok) << entry.error;
    EXPECT_EQ(result.error, entry.error);
    EXPECT_EQ(result.taskId, std::nullopt);
    EXPECT_EQ(result.diagnosis, std::nullopt);
  }
  restarter->failure = nullptr;
  EXPECT_TRUE(send(restartCommand("r7", ConnectorKind::codex)).ok)
      << "a refused restart leaves the reference free";
  // r3, r4, r5 and r7 reached the restarter; a throwing restart is recorded too. r1, r2 and r6
  // were turned away earlier.
  EXPECT_EQ(restarter->restarted.size(), 4u);
}

TEST_F(CommandExecution, RestartsNeedAKnownKind) {
  std::vector<ConnectorDescriptor> withoutHermes;
  for (auto &descriptor : ConnectorDescriptor::placeholders()) {
    if (descriptor.kind != ConnectorKind::hermes) {
      withoutHermes.push_back(descriptor);
    }
  }
  // Replaced before open(), so the store works with a registry that lacks Hermes. The command is
  // then refused by kind, and the restarter is never called.
  storeConfiguration.connectors = std::make_shared<ConnectorRegistry>(
      withoutHermes, std::map<ConnectorKind, bool>{}, std::map<std::string, bool>{});
  open();
  EXPECT_EQ(send(restartCommand("r1", ConnectorKind::hermes)).error, "本机没有 hermes 连接器");
  EXPECT_TRUE(restarter->restarted.empty());
}

TEST_F(CommandExecution, RestartsNeedARestarter) {
  // A null restarter is a valid setup: the command gets an error and the pointer is not used.
  configuration.restarter = nullptr;
  open();
  EXPECT_EQ(send(restartCommand("r1", ConnectorKind::codex)).error, "这台电脑不支持重启 Agent");
}

TEST_F(CommandExecution, ARestartFailureWithPrivateDetailIsLoggedPrivately) {
  // With private values shown, the log would hold the path and the checks below could not pass.
  if (LogMessage::revealsPrivate()) {
    GTEST_SKIP() << "KESTRO_LOG_PRIVATE=1 shows private values";
  }
  open();
  // The second argument marks the message as holding private detail; the other cases pass false.
  restarter->failure =
      std::make_exception_ptr(ConnectorError("启动 /home/u/bin/agent 失败", true, std::nullopt));
  ::testing::internal::CaptureStderr();
  const CommandResult result = send(restartCommand("r1", ConnectorKind::codex));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The sender still gets the whole message. The marking affects the log alone, where the command
  // id stays readable and the text becomes <private>.
  EXPECT_EQ(result.error, "启动 /home/u/bin/agent 失败");
  EXPECT_NE(log.find("命令 r1 失败：<private>"), std::string::npos) << log;
  EXPECT_EQ(log.find("/home/u"), std::string::npos) << log;
}

TEST_F(CommandExecution, RemoteControlNeedsTheServiceEvenToSwitchOff) {
  open();
  EXPECT_EQ(send(remoteCommand("m1", false)).error, "这台电脑不支持远程操作");
  EXPECT_EQ(send(remoteCommand("m2", true)).error, "这台电脑不支持远程操作");

  auto remote = std::make_shared<FakeRemoteControl>();
  // Remote control may be attached to a dispatcher that is already open; the commands before this
  // point found none.
  dispatcher->setRemoteControl(remote);
  const CommandResult started = send(remoteCommand("m3", true));
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.artifactId, "session-artifact");
  const CommandResult stopped = send(remoteCommand("m4", false));
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.artifactId, std::nullopt);
  remote->failure =
      std::make_exception_ptr(ConnectorError("无法开启远程操作", false, std::nullopt));
  EXPECT_EQ(send(remoteCommand("m5", true)).error, "无法开启远程操作");
  // m3 and the failed m5 count as starts, m4 as the one stop. m1 and m2 came before the service
  // and are not counted.
  EXPECT_EQ(remote->starts, 2);
  EXPECT_EQ(remote->stops, 1);
}

TEST_F(CommandExecution, MissingPayloadsAreRefusedByKind) {
  open();
  // Each command names a kind but has no payload. The task id is part of the payload, so the
  // result cannot name one either.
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
    const CommandResult result = send(bare(kind, "p" + std::to_string(n++)));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, text);
    EXPECT_EQ(result.taskId, std::nullopt);
  }
}

TEST_F(CommandExecution, TheTaskIdAConnectorHandsBackIsCompletedToItsKind) {
  open();
  addTask("claude:abc");
  struct Case {
    const char *returned;
    bool ok;
    const char *taskId;
  };
  // Spaces around the id are trimmed, and the connector's own prefix is added unless it is there
  // already. A foreign prefix is taken as part of the raw id, so "codex:abc" from claude becomes
  // "claude:codex:abc". A blank answer is an error, and the result falls back to the task the
  // command named.
  const Case cases[] = {
      {" abc ", true, "claude:abc"},
      {"claude:abc", true, "claude:abc"},
      {"codex:abc", true, "claude:codex:abc"},
      {" \n", false, "claude:abc"},
  };
  int n = 0;
  for (const auto &[returned, ok, taskId] : cases) {
    // The lambda keeps its own copy of the text, since it is stored in the fake and called later.
    std::string answer = returned;
    claude->answer = [answer](const ConnectorCall &) { return ConnectorOutcome{answer}; };
    const CommandResult result = send(approveCommand("a" + std::to_string(n++), "claude:abc"));
    EXPECT_EQ(result.ok, ok) << returned;
    EXPECT_EQ(result.taskId, taskId) << returned;
    if (!ok) {
      EXPECT_EQ(result.error, "claude 连接器没有返回任务 id");
    }
  }
}

TEST_F(CommandExecution, TheGuardHoldsTheTaskLiveOnlyWhileTheConnectorDrivesIt) {
  open();
  addTask("claude:t1");
  claude->gate = std::make_shared<TestGate>();
  auto approving = begin(approveCommand("a1", "claude:t1"));
  // Read while the connector call is held at the gate: the task is live from before the call until
  // it ends.
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::live);
  // Set while the call is already waiting, so it takes effect when the gate opens. The failure
  // must hand the task back to the observer.
  claude->failure = std::make_exception_ptr(ConnectorError("没有这个请求", false, std::nullopt));
  claude->gate->open();
  const CommandResult failed = finish(approving);
  EXPECT_EQ(failed.error, "没有这个请求");
  EXPECT_EQ(failed.taskId, "claude:t1");
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::observer);

  claude->failure = nullptr;
  // The connector answers with another task id. The claim then moves: t2 stays live after the
  // command has ended, and t1 is released.
  claude->answer = [](const ConnectorCall &) { return ConnectorOutcome{"claude:t2", true, true}; };
  const CommandResult moved = send(interruptCommand("i1", "claude:t1"));
  EXPECT_EQ(moved.taskId, "claude:t2");
  EXPECT_EQ(store->owner("claude:t2"), TaskOwner::live) << "the new id stays claimed";
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::observer);

  // The first recorded call is the approval that failed, so the request id and decision had
  // reached the connector before it threw.
  const auto &approve = claude->calls.front();
  EXPECT_EQ(approve.requestId, "request-1");
  EXPECT_EQ(approve.decision, Command::Approve::Decision::allow);
}

TEST_F(CommandExecution, TheGuardRefusesTasksItCannotReach) {
  registry->setEnabled(false, ConnectorKind::hermes);
  // Pi is left out on purpose, and Hermes is present but switched off, to tell "no such connector"
  // from "disabled".
  configuration.connectors = {codex, claude, hermes};
  open();
  addTask("codex:t1");
  struct Case {
    std::string taskId;
    std::string error;
  };
  // Neither hermes:t1 nor pi:t1 was added as a task, yet the errors speak of the connector: its
  // state is checked before the task is looked up. Even an id that cannot be parsed is handed back
  // in the result.
  const Case cases[] = {
      {"foo", "无法识别的任务 id：foo"},
      {"claude:missing", "本机没有这个任务：claude:missing"},
      {"hermes:t1", "hermes 连接器已停用"},
      {"pi:t1", "本机没有 pi 连接器"},
  };
  int n = 0;
  for (const auto &[taskId, error] : cases) {
    const CommandResult result = send(interruptCommand("i" + std::to_string(n++), taskId));
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.taskId, taskId);
  }
  EXPECT_TRUE(codex->calls.empty() && claude->calls.empty() && hermes->calls.empty());
}

TEST_F(CommandExecution, FollowUpsPassImagesAndTheModelChoiceAndCheckAutoApprove) {
  open();
  addTask("codex:t1");
  addTask("hermes:t1");
  addTask("claude:home", TaskStatus::idle, home());
  // Lets the fake accept a model; Hermes below leaves this unset and is refused.
  codex->takesModelChoice = true;
  Command::FollowUp payload{
      "codex:t1", "look",       std::vector<MessageAttachment>{{"img-1", "image/png", 10}},
      "gpt-x",    std::nullopt, true};
  const CommandResult result =
      send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f1", thisAgent));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  ASSERT_EQ(codex->calls.size(), 1u);
  // The connector gets the path that the inbox gave for img-1, not the attachment itself.
  EXPECT_EQ(codex->calls[0].images, ImageFiles{"/inbox/img-1"});
  EXPECT_EQ(codex->calls[0].selection, (ModelSelection{"gpt-x", std::nullopt}));
  // Auto-approval is stored for the project folder, not for the single task.
  EXPECT_TRUE(store->isAutoApproveEnabled(repo()));
  ASSERT_EQ(inbox->received.size(), 1u);
  EXPECT_EQ(inbox->received[0].commandId, "f1");

  // The same payload goes to Hermes and loses one unsupported part per step. f2 still carries the
  // image but is refused for auto-approval, so that check comes first; f3 then fails on the image.
  payload.taskId = "hermes:t1";
  payload.model.reset();
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f2", thisAgent)).error,
            "这个 agent 不支持自动批准");
  payload.autoApprove.reset();
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f3", thisAgent)).error,
            "这个 Agent 暂不支持发图");
  payload.attachments.reset();
  // An effort without a model already counts as a model choice.
  payload.effort = "high";
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f4", thisAgent)).error,
            "这个 agent 不能从手机换模型");

  // This task runs in the home folder, which is not a project, so there is no place to record
  // auto-approval. Asking for it to be off is accepted, as f6 shows.
  Command::FollowUp outside{"claude:home", "hi"};
  outside.autoApprove = true;
  const CommandResult refused =
      send(Command::makeFollowUp(outside, "2024-05-01T09:29:00Z", "f5", thisAgent));
  EXPECT_EQ(refused.error, "不在项目中的会话不能开自动批准");
  EXPECT_EQ(refused.taskId, "claude:home");
  outside.autoApprove = false;
  EXPECT_TRUE(send(Command::makeFollowUp(outside, "2024-05-01T09:29:00Z", "f6", thisAgent)).ok);
}

TEST_F(CommandExecution, WorkingChangesWithoutAnUploadSucceedWithoutAnArtifact) {
  open();
  addTask("codex:t1");
  // The fake now reports no uploaded artifact. That is a success with an empty artifact id, not an
  // error.
  changes->artifactId.reset();
  const CommandResult result = send(Command::makeFetchChanges(
      Command::FetchChanges{"codex:t1"}, "2024-05-01T09:29:00Z", "w1", thisAgent));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:t1");
  EXPECT_EQ(result.artifactId, std::nullopt);
}

TEST_F(CommandExecution, RemovingAProjectAnswersWithoutATaskId) {
  open();
  addTask("codex:t1");
  const CommandResult removed = send(Command::makeRemoveProject(
      Command::RemoveProject{repo()}, "2024-05-01T09:29:00Z", "p1", thisAgent));
  EXPECT_TRUE(removed.ok);
  // The command names a folder and not a task, so no task id comes back although the project had
  // one.
  EXPECT_EQ(removed.taskId, std::nullopt);
  const CommandResult unknown = send(Command::makeRemoveProject(
      Command::RemoveProject{(dir / "nowhere").string()}, "2024-05-01T09:29:00Z", "p2", thisAgent));
  EXPECT_EQ(unknown.error, "本机没有这个项目");
}

} // namespace
} // namespace kestro::testing
