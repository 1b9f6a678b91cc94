// approve: the decision and the answers handed to the connector through the task guard.

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

// Sends an approval with both a decision and answers, and checks that the fake connector receives
// them unchanged and that the task returns to the observer afterwards. A second send makes the
// connector fail.
class ApproveHandler : public DispatcherTest {};

TEST_F(ApproveHandler, TheDecisionAndTheAnswersReachTheConnector) {
  open();
  addTask("claude:t1");
  // A denial carrying answers shows that the two travel independently: denying does not drop the
  // answers.
  const Command::Approve payload{"claude:t1", "toolu_q", Command::Approve::Decision::deny,
                                 ApprovalAnswers{{"0", {"B"}}}};
  const CommandResult result =
      send(Command::makeApprove(payload, "2024-05-01T09:29:00Z", "a1", thisAgent));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, "claude:t1");
  ASSERT_EQ(claude->calls.size(), 1u);
  const ConnectorCall &call = claude->calls[0];
  EXPECT_EQ(call.operation, "approve");
  EXPECT_EQ(call.target, "claude:t1");
  EXPECT_EQ(call.requestId, "toolu_q");
  EXPECT_EQ(call.decision, Command::Approve::Decision::deny);
  EXPECT_EQ(call.answers, (ApprovalAnswers{{"0", {"B"}}}));
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::observer) << "released once answered";

  // The same payload under a new command id now meets a connector error, whose text becomes the
  // result's error while the task id is kept.
  claude->failure = std::make_exception_ptr(ConnectorError("审批请求已失效", false, std::nullopt));
  const CommandResult stale =
      send(Command::makeApprove(payload, "2024-05-01T09:29:00Z", "a2", thisAgent));
  EXPECT_EQ(stale.error, "审批请求已失效");
  EXPECT_EQ(stale.taskId, "claude:t1");
}

} // namespace
} // namespace kestro::testing
