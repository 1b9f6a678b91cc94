/*
 * Checks the parts the dispatcher builds on, without a dispatcher: how task ids map to sources,
 * what the connector interface does by default, and the small records and errors passed between
 * services. Coroutine operations run to their end inside runCoroutine, and failureOf turns an
 * exception into a value, so the checks can follow in plain order. Connectors that record their
 * calls make it visible when a default reaches an operation it should leave alone.
 */
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"
#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "protocol/codec/DecodingError.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/AsyncExpect.hpp"
#include "support/fakes/FakeConnectorRestarter.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro {
namespace {

using testing::errorAs;
using testing::failureOf;
using testing::runCoroutine;

TEST(TaskConnector, TaskIdsNameTheirSourceBeforeTheFirstColon) {
  struct Case {
    const char *taskId;
    std::optional<TaskSource> source;
  };
  // An id needs a known source in lower case, a colon and something after it. In "acp:alpha:s:1"
  // only the first colon separates; the others belong to the rest.
  const Case cases[] = {
      {"claude:", std::nullopt},
      {"claude:x", TaskSource::claude},
      {"acp:alpha:s:1", TaskSource::acp},
      {"codex", std::nullopt},
      {":abc", std::nullopt},
      {"Claude:abc", std::nullopt},
      {"copilot:abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[taskId, source] : cases) {
    EXPECT_EQ(parseTaskSource(taskId), source) << taskId;
  }

  testing::FakeTaskConnector connector(ConnectorKind::codex);
  EXPECT_EQ(connector.taskId("thread-1"), "codex:thread-1");
  // Building an id does not check the native part: an empty one gives "codex:", which the parser
  // then rejects.
  EXPECT_EQ(connector.taskId(""), "codex:");
  EXPECT_EQ(parseTaskSource(connector.taskId("")), std::nullopt);
  EXPECT_EQ(taskSource(ConnectorKind::dsh), TaskSource::dsh);
}

// A connector that implements only the required operations, keeping every default.
class PlainConnector : public testing::FakeTaskConnector {
public:
  PlainConnector() : FakeTaskConnector(ConnectorKind::hermes) {}
};

TEST(TaskConnector, DefaultsForwardAnEmptyChoiceAndRefuseAnyModelChoice) {
  auto connector = std::make_shared<PlainConnector>();
  // Calls go through the interface type, so the tests see what a caller holding just a
  // TaskConnector gets.
  TaskConnector &base = *connector;
  runCoroutine([&]() -> Awaitable<void> {
    // Requests are built before each co_await (GCC 12 rejects braced lists inside one).
    StartRequest start{"/p", "hi"};
    FollowUpRequest followUp{"hermes:1", "more", {"/a.png"}};
    // An empty string is still a model choice, because the optional has a value; leaving both
    // fields unset is what counts as no choice. An effort without a model is a choice as well, as
    // the next request shows.
    StartRequest emptyModel{"/p", "hi", {}, {std::string(), std::nullopt}};
    FollowUpRequest effortOnly{"hermes:1", "x", {}, {std::nullopt, "high"}};
    ApproveRequest approval{"hermes:1", "r1", Command::Approve::Decision::deny,
                            ApprovalAnswers{{"q", {"a"}}}};

    ConnectorOutcome started = co_await base.start(start);
    EXPECT_EQ(started.taskId, "new-1");
    ConnectorOutcome followed = co_await base.followUp(followUp);
    EXPECT_EQ(followed.taskId, "hermes:1");

    // Starting and following up refuse with different texts, one about choosing a model and one
    // about changing it.
    auto modelFailure = co_await failureOf(base.start(emptyModel));
    auto effortFailure = co_await failureOf(base.followUp(effortOnly));
    EXPECT_EQ(errorAs<ConnectorError>(modelFailure),
              ConnectorError("这个 agent 不能从手机选模型", false, std::nullopt));
    EXPECT_EQ(errorAs<ConnectorError>(effortFailure),
              ConnectorError("这个 agent 不能从手机换模型", false, std::nullopt));

    ConnectorOutcome approved = co_await base.approve(approval);
    EXPECT_EQ(approved.taskId, "hermes:1");

    auto deleted = co_await failureOf(base.deleteTask("hermes:1"));
    EXPECT_EQ(errorAs<ConnectorError>(deleted),
              ConnectorError("这个 Agent 不支持删除电脑端会话", false, std::nullopt));
  });
  // The three recorded calls are the start, the follow-up and the approval, in that order, so
  // indexes 1 and 2 below are the last two.
  ASSERT_EQ(connector->calls.size(), 3u) << "refused choices never reach the agent";
  EXPECT_EQ(connector->calls[1].images, ImageFiles{"/a.png"});
  EXPECT_EQ(connector->calls[2].operation, "approve");
  EXPECT_EQ(connector->calls[2].decision, Command::Approve::Decision::deny);
}

TEST(TaskConnector, TheDefaultDiscardLeavesTheSessionAlone) {
  // Every operation a discard could wrongly reach is recorded.
  struct Minimal : TaskConnector {
    std::vector<std::string> reached;
    ConnectorKind kind() const override { return ConnectorKind::pi; }
    Awaitable<ConnectorOutcome> startTask(StartRequest) override {
      reached.push_back("start");
      co_return ConnectorOutcome{};
    }
    Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest) override {
      reached.push_back("followUp");
      co_return ConnectorOutcome{};
    }
    Awaitable<ConnectorOutcome> approve(ApproveRequest) override {
      reached.push_back("approve");
      co_return ConnectorOutcome{};
    }
    Awaitable<ConnectorOutcome> interrupt(std::string) override {
      reached.push_back("interrupt");
      co_return ConnectorOutcome{};
    }
    // Recorded like the others, so a discard that worked by deleting the session would show up in
    // the list.
    Awaitable<void> deleteTask(std::string) override {
      reached.push_back("deleteTask");
      co_return;
    }
  } minimal;
  std::exception_ptr failure;
  // failureOf gives a null exception_ptr when nothing was thrown. The result is stored outside the
  // coroutine so that it can be checked after the run.
  runCoroutine([&]() -> Awaitable<void> { failure = co_await failureOf(minimal.discard("pi:1")); });
  EXPECT_EQ(failure, nullptr) << "a discard never fails";
  EXPECT_TRUE(minimal.reached.empty()) << "nor does it interrupt or delete the session";
}

TEST(ConnectorError, DirectoryErrorNamesAccessOnlyForDeniedFolders) {
  const FailureDiagnosis denied =
      FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder(FailureFolder::desktop));
  // A usage limit has nothing to do with folders, yet it gets the same text as a missing project:
  // any diagnosis tried here other than denied access does.
  const FailureDiagnosis limit{FailureKind::usageLimit, std::nullopt, std::nullopt};
  const FailureDiagnosis missing{FailureKind::projectMissing, std::nullopt, std::nullopt};
  EXPECT_EQ(ConnectorError::directory(denied, "/p"),
            ConnectorError("Kestro 没有权限读取项目目录：/p", false, denied));
  EXPECT_EQ(ConnectorError::directory(limit, "/p").message(), "项目目录不存在：/p");
  EXPECT_EQ(ConnectorError::directory(missing, "/p").message(), "项目目录不存在：/p");
  // The text is chosen from the diagnosis, and the diagnosis itself stays in the error for callers
  // that need the kind.
  EXPECT_EQ(*ConnectorError::directory(missing, "/p").diagnosis(), missing);
}

TEST(DispatcherServices, RecordsAndDefaults) {
  EXPECT_FALSE(ResolvedAttachments{}.hasPending());
  // The flags run parallel to the messages, and one true flag is enough: {false, false} has
  // nothing pending, {false, true} does.
  EXPECT_FALSE((ResolvedAttachments{{Message{}, Message{}}, {false, false}}.hasPending()));
  EXPECT_TRUE((ResolvedAttachments{{Message{}, Message{}}, {false, true}}.hasPending()));

  const ManagedWorktree worktree{"/work/repo/.claude/worktrees/t1", "/work/repo", "b", "main",
                                 "abc"};
  EXPECT_TRUE(worktree.contains("/work/repo/.claude/worktrees/t1/"));
  EXPECT_TRUE(worktree.contains("/work/repo/.claude/worktrees/t1/src/a"));
  // Whole path components are compared: t10 begins with the same characters as t1 but is a sibling
  // folder. A trailing slash makes no difference.
  EXPECT_FALSE(worktree.contains("/work/repo/.claude/worktrees/t10"));
  EXPECT_FALSE(worktree.contains("/work/repo"));
  auto json = worktree.toJSON();
  EXPECT_EQ(ProtocolJSON::decode<ManagedWorktree>(json.dump()), worktree);
  // The record survives a round trip through JSON, but baseCommit is required: without it decoding
  // throws instead of filling in an empty value.
  json.erase("baseCommit");
  EXPECT_THROW(ProtocolJSON::decode<ManagedWorktree>(json.dump()), DecodingError);

  testing::FakePlainRestarter restarter;
  EXPECT_FALSE(
      runCoroutine([&] { return restarter.isControllingConnector(ConnectorRef::acp("a")); }));
  // Refusals compare by value, so two made separately are equal when they give the same reason.
  EXPECT_EQ(ConnectorControlRefusal::busy(), ConnectorControlRefusal::busy());
  EXPECT_FALSE(ConnectorControlRefusal::busy() == ConnectorControlRefusal::unavailable());
}

} // namespace
} // namespace kestro
