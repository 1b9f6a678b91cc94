// remoteControl: the session started and ended through the service, which the computer must have.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

class RemoteControlHandler : public DispatcherTest {};

TEST_F(RemoteControlHandler, RemoteControlNeedsTheServiceEvenToSwitchOff) {
  open();
  EXPECT_EQ(send(remoteCommand("m1", false)).error, "这台电脑不支持远程操作");
  EXPECT_EQ(send(remoteCommand("m2", true)).error, "这台电脑不支持远程操作");

  auto remote = std::make_shared<FakeRemoteControl>();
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
  EXPECT_EQ(remote->starts, 2);
  EXPECT_EQ(remote->stops, 1);
}

} // namespace
} // namespace kestro::testing
