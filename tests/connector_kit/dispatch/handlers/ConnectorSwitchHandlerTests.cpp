// setConnectorEnabled: the host's switch, refused while the same connector is switched,
// restarted or controlled by the host; the phone's texts for what the switch answers.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

// Runs switch commands against a fake host switch and a fake restarter, and reads the registry to
// see whether a switch took effect. One connector is reserved for the length of a switch or
// restart, so a second command for it is refused at once instead of queued. Gates hold the first
// command open while the others are sent.
class ConnectorSwitchHandler : public DispatcherTest {};

TEST_F(ConnectorSwitchHandler, SwitchesAndRestartsOfOneConnectorExcludeEachOther) {
  open();
  // With the restart held at the gate, codex stays reserved until the gate opens further down.
  restarter->gate = std::make_shared<TestGate>();
  auto restart = begin(restartCommand("r1", ConnectorKind::codex));
  ASSERT_EQ(restarter->restarted.size(), 1u);

  // The agent id "ignored" does not make this a different connector: only ACP agents are told
  // apart by id, so the running restart blocks it.
  const CommandResult switched = send(switchCommand("s1", ConnectorKind::codex, false, "ignored"));
  EXPECT_FALSE(switched.ok);
  EXPECT_EQ(switched.error, connectorBusyText) << "codex with or without an id is one connector";
  EXPECT_EQ(send(restartCommand("r2", ConnectorKind::codex)).error, connectorBusyText);
  EXPECT_TRUE(send(switchCommand("s3", ConnectorKind::claude, false)).ok) << "another connector";
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::codex));

  restarter->gate->open();
  EXPECT_TRUE(finish(restart).ok);
  // The same switch that was refused above now passes, which shows that the finished restart gave
  // its reservation back.
  EXPECT_TRUE(send(switchCommand("s2", ConnectorKind::codex, false)).ok);
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::codex));
}

TEST_F(ConnectorSwitchHandler, SwitchesWaitForTheHostsAnswerAndRefuseWhileItControlsTheConnector) {
  open();
  // This gate holds the question whether the host controls the connector. Both switches must be
  // waiting there together, so alpha and beta are reserved separately although they share the kind
  // acp.
  restarter->queryGate = std::make_shared<TestGate>();
  auto alpha = begin(switchCommand("s1", ConnectorKind::acp, false, "alpha"));
  auto beta = begin(switchCommand("s2", ConnectorKind::acp, false, "beta"));
  EXPECT_EQ(restarter->queryGate->waiting(), 2u) << "two ACP agents switch side by side";
  restarter->queryGate->open();
  EXPECT_TRUE(finish(alpha).ok);
  EXPECT_TRUE(finish(beta).ok);
  EXPECT_FALSE(registry->isAcpEnabled("alpha"));

  // Nothing else is running for claude here, so the refusal comes from the host's control alone.
  // The next switch succeeds only if that refusal also released the reservation.
  restarter->controlling = {ConnectorRef(ConnectorKind::claude)};
  EXPECT_EQ(send(switchCommand("s3", ConnectorKind::claude, false)).error, connectorBusyText);
  restarter->controlling.clear();
  EXPECT_TRUE(send(switchCommand("s4", ConnectorKind::claude, false)).ok)
      << "the reference is free";

  const CommandResult unknown = send(switchCommand("s5", ConnectorKind::acp, true, "gamma"));
  EXPECT_EQ(unknown.error, "本机没有这个 ACP agent：gamma") << "the store's own refusal";
}

TEST_F(ConnectorSwitchHandler, AnswersWhatTheHostsSwitchSaysInThePhonesTexts) {
  open();
  struct Case {
    std::optional<ConnectorSwitchOutcome> outcome;
    std::exception_ptr failure;
    Command command;
    std::string error;
  };
  // An empty outcome with no failure leaves the decision to the fake switch itself. An acp command
  // without an agent id is refused with a text that ends after the colon. For a thrown Error, the
  // phone gets the second of its two texts.
  const std::vector<Case> cases{
      {ConnectorSwitchOutcome::unknownConnector, nullptr,
       switchCommand("s1", ConnectorKind::dsh, true), "本机没有 dsh 连接器"},
      {std::nullopt, nullptr, switchCommand("s2", ConnectorKind::acp, true),
       "本机没有这个 ACP agent："},
      {std::nullopt, nullptr, switchCommand("s3", ConnectorKind::acp, true, "zeta"),
       "本机没有这个 ACP agent：zeta"},
      {ConnectorSwitchOutcome::unavailable, nullptr, switchCommand("s4", ConnectorKind::pi, false),
       "电脑还没准备好或正在退出，稍后再试"},
      {std::nullopt,
       std::make_exception_ptr(
           Error("settings not written", "设置没能保存到 settings.json：磁盘已满")),
       switchCommand("s5", ConnectorKind::pi, false), "设置没能保存到 settings.json：磁盘已满"},
  };
  // Outcome and failure are both set anew on each round, so nothing carries over from the previous
  // case.
  for (const Case &each : cases) {
    switcher->outcome = each.outcome;
    switcher->failure = each.failure;
    const CommandResult result = send(each.command);
    EXPECT_FALSE(result.ok) << each.error;
    EXPECT_EQ(result.error, each.error);
    EXPECT_EQ(result.commandId, each.command.id);
    EXPECT_FALSE(result.finishedAt.empty());
  }
  // Two of the refused commands tried to switch pi off, and it is still enabled.
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::pi));
  EXPECT_TRUE(registry->isAcpEnabled("alpha"));

  // A refused switch leaves the connector free for the next one.
  switcher->outcome.reset();
  switcher->failure = nullptr;
  EXPECT_TRUE(send(switchCommand("s6", ConnectorKind::pi, false)).ok);
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::pi));
}

TEST_F(ConnectorSwitchHandler, WithoutTheHostsSwitchTheCommandIsRefused) {
  // Without a host switch the command is refused as unsupported, and the registry is not changed
  // directly instead.
  configuration.switcher = nullptr;
  open();
  const CommandResult result = send(switchCommand("s1", ConnectorKind::codex, false));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "这个版本的 Agent 还不支持 setConnectorEnabled");
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::codex));
}

} // namespace
} // namespace kestro::testing
