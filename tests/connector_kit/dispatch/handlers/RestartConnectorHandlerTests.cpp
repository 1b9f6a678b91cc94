// restartConnector: the host's restart of one known connector, and the result built for its
// refusals and failures.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::testing {
namespace {

class RestartConnectorHandler : public DispatcherTest {};

TEST_F(RestartConnectorHandler, RestartRefusalsAndHostAnswers) {
  open();
  struct Case {
    Command command;
    std::exception_ptr hostFailure;
    std::string error;
  };
  const Case cases[] = {
      {restartCommand("r1", ConnectorKind::acp), nullptr, "本机没有这个 ACP agent："},
      {restartCommand("r2", ConnectorKind::acp, "gamma"), nullptr, "本机没有这个 ACP agent：gamma"},
      {restartCommand("r3", ConnectorKind::codex),
       std::make_exception_ptr(ConnectorControlRefusal::unavailable()),
       "电脑还没准备好或正在退出，Agent 没有重新启用"},
      {restartCommand("r4", ConnectorKind::codex),
       std::make_exception_ptr(ConnectorControlRefusal::busy()), connectorBusyText},
      {restartCommand("r5", ConnectorKind::acp, "alpha"),
       std::make_exception_ptr(ConnectorError("重启失败", false, std::nullopt)), "重启失败"},
      {bare(Command::Kind::restartConnector, "r6"), nullptr, "缺少 restartConnector 载荷"},
  };
  for (const auto &entry : cases) {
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
  EXPECT_EQ(restarter->restarted.size(), 4u);
}

TEST_F(RestartConnectorHandler, RestartsNeedAKnownKind) {
  std::vector<ConnectorDescriptor> withoutHermes;
  for (auto &descriptor : ConnectorDescriptor::placeholders()) {
    if (descriptor.kind != ConnectorKind::hermes) {
      withoutHermes.push_back(descriptor);
    }
  }
  storeConfiguration.connectors = std::make_shared<ConnectorRegistry>(
      withoutHermes, std::map<ConnectorKind, bool>{}, std::map<std::string, bool>{});
  open();
  EXPECT_EQ(send(restartCommand("r1", ConnectorKind::hermes)).error, "本机没有 hermes 连接器");
  EXPECT_TRUE(restarter->restarted.empty());
}

TEST_F(RestartConnectorHandler, RestartsNeedARestarter) {
  configuration.restarter = nullptr;
  open();
  EXPECT_EQ(send(restartCommand("r1", ConnectorKind::codex)).error, "这台电脑不支持重启 Agent");
}

TEST_F(RestartConnectorHandler, ARestartFailureWithPrivateDetailIsLoggedPrivately) {
  if (LogMessage::revealsPrivate()) {
    GTEST_SKIP() << "KESTRO_LOG_PRIVATE=1 shows private values";
  }
  open();
  restarter->failure =
      std::make_exception_ptr(ConnectorError("启动 /home/u/bin/agent 失败", true, std::nullopt));
  ::testing::internal::CaptureStderr();
  const CommandResult result = send(restartCommand("r1", ConnectorKind::codex));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error, "启动 /home/u/bin/agent 失败");
  EXPECT_NE(log.find("命令 r1 失败：<private>"), std::string::npos) << log;
  EXPECT_EQ(log.find("/home/u"), std::string::npos) << log;
}

} // namespace
} // namespace kestro::testing
