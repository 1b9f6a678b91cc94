// removeProject: the store dismisses the project.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

class RemoveProjectHandler : public DispatcherTest {};

TEST_F(RemoveProjectHandler, RemovingAProjectAnswersWithoutATaskId) {
  open();
  addTask("codex:t1");
  const CommandResult removed = send(Command::makeRemoveProject(
      Command::RemoveProject{repo()}, "2024-05-01T09:29:00Z", "p1", thisAgent));
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.taskId, std::nullopt);
  const CommandResult unknown = send(Command::makeRemoveProject(
      Command::RemoveProject{(dir / "nowhere").string()}, "2024-05-01T09:29:00Z", "p2", thisAgent));
  EXPECT_EQ(unknown.error, "本机没有这个项目");
}

} // namespace
} // namespace kestro::testing
