// setConnectorEnabled: the store's switch, refused while the same connector is switched,
// restarted or controlled by the host.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

class ConnectorSwitchHandler : public DispatcherTest {};

TEST_F(ConnectorSwitchHandler, SwitchesAndRestartsOfOneConnectorExcludeEachOther) {
  open();
  restarter->gate = std::make_shared<TestGate>();
  auto restart = begin(restartCommand("r1", ConnectorKind::codex));
  ASSERT_EQ(restarter->restarted.size(), 1u);

  const CommandResult switched = send(switchCommand("s1", ConnectorKind::codex, false, "ignored"));
  EXPECT_FALSE(switched.ok);
  EXPECT_EQ(switched.error, connectorBusyText) << "codex with or without an id is one connector";
  EXPECT_EQ(send(restartCommand("r2", ConnectorKind::codex)).error, connectorBusyText);
  EXPECT_TRUE(send(switchCommand("s3", ConnectorKind::claude, false)).ok) << "another connector";
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::codex));

  restarter->gate->open();
  EXPECT_TRUE(finish(restart).ok);
  EXPECT_TRUE(send(switchCommand("s2", ConnectorKind::codex, false)).ok);
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::codex));
}

TEST_F(ConnectorSwitchHandler, SwitchesWaitForTheHostsAnswerAndRefuseWhileItControlsTheConnector) {
  open();
  restarter->queryGate = std::make_shared<TestGate>();
  auto alpha = begin(switchCommand("s1", ConnectorKind::acp, false, "alpha"));
  auto beta = begin(switchCommand("s2", ConnectorKind::acp, false, "beta"));
  EXPECT_EQ(restarter->queryGate->waiting(), 2u) << "two ACP agents switch side by side";
  restarter->queryGate->open();
  EXPECT_TRUE(finish(alpha).ok);
  EXPECT_TRUE(finish(beta).ok);
  EXPECT_FALSE(registry->isAcpEnabled("alpha"));

  restarter->controlling = {ConnectorRef(ConnectorKind::claude)};
  EXPECT_EQ(send(switchCommand("s3", ConnectorKind::claude, false)).error, connectorBusyText);
  restarter->controlling.clear();
  EXPECT_TRUE(send(switchCommand("s4", ConnectorKind::claude, false)).ok)
      << "the reference is free";

  const CommandResult unknown = send(switchCommand("s5", ConnectorKind::acp, true, "gamma"));
  EXPECT_EQ(unknown.error, "本机没有这个 ACP agent：gamma") << "the store's own refusal";
}

} // namespace
} // namespace kestro::testing
