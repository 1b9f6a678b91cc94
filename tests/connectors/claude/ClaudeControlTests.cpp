// The control lines of a `claude` run: requests decoded, responses written, and the channel that
// writes them to the process's standard input.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/OneShot.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeControl.hpp"
#include "connectors/claude/ClaudeControlChannel.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro {
namespace {

using Request = ClaudeControlRequest;
using CanUseTool = Request::CanUseTool;

// Recorded from a real run: the request carries keys we do not use.
constexpr const char *recordedRequest =
    R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"description":"List","command":"ls /tmp"},"permission_suggestions":[{"type":"addRules"}],"blocked_path":null,"tool_use_id":"toolu_01"}})";

// Three outcomes are told apart. A usable tool request decodes fully; a control request that
// cannot be used but has an id becomes Unsupported, so it can still be answered; anything else
// gives no value.
TEST(ClaudeControlRequest, DecodesControlLines) {
  struct Case {
    const char *name;
    std::string line;
    std::optional<Request> expected;
  };
  // Input is compared as text with sorted keys, so "command" comes before "description" although
  // the recorded line has them the other way round. Input that is missing or not an object becomes
  // "{}", and an empty tool use id counts as none.
  const Case cases[] = {
      {"recorded", recordedRequest,
       Request{CanUseTool{"req-1", "Bash", R"({"command":"ls /tmp","description":"List"})",
                          "toolu_01"}}},
      {"no tool use id",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"T","input":{}}})",
       Request{CanUseTool{"r", "T", "{}", std::nullopt}}},
      {"empty tool use id, input not an object",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"T","input":[1],"tool_use_id":""}})",
       Request{CanUseTool{"r", "T", "{}", std::nullopt}}},
      {"no input",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"T"}})",
       Request{CanUseTool{"r", "T", "{}", std::nullopt}}},
      {"empty tool name",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":""}})",
       Request{Request::Unsupported{"r", "can_use_tool"}}},
      {"no tool name",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})",
       Request{Request::Unsupported{"r", "can_use_tool"}}},
      {"other subtype",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"hook_callback"}})",
       Request{Request::Unsupported{"r", "hook_callback"}}},
      {"no request", R"({"type":"control_request","request_id":"r"})",
       Request{Request::Unsupported{"r", ""}}},
      {"cancel", R"({"type":"control_cancel_request","request_id":"r"})",
       Request{Request::Cancel{"r"}}},
      {"cancel with empty id", R"({"type":"control_cancel_request","request_id":""})",
       std::nullopt},
      {"cancel with numeric id", R"({"type":"control_cancel_request","request_id":5})",
       std::nullopt},
      {"response", R"({"type":"control_response","request_id":"r"})", std::nullopt},
      {"no type", R"({"request_id":"r"})", std::nullopt},
      {"array", "[]", std::nullopt},
      {"not JSON", "control_request", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
  for (const auto &c : cases) {
    EXPECT_EQ(Request::decode(c.line), c.expected) << c.name;
  }
}

TEST(ClaudeControlOutput, WritesSortedLinesEndingInOneLineFeed) {
  // The keys are out of order at both levels, so the expected text shows that sorting reaches
  // nested objects.
  const std::string input = R"({"path":"/a/b","nested":{"z":1,"a":2}})";
  // Allowing without a replacement sends the original input back as updatedInput.
  EXPECT_EQ(
      ClaudeControlOutput::response("r/1", ClaudePermissionDecision::allow(), input),
      R"({"response":{"request_id":"r/1","response":{"behavior":"allow","updatedInput":{"nested":{"a":2,"z":1},"path":"/a/b"}},"subtype":"success"},"type":"control_response"})"
      "\n");
  // A replacement takes the place of the whole input; the two are not merged, so "path" and
  // "nested" are gone.
  EXPECT_EQ(
      ClaudeControlOutput::response(
          "r", ClaudePermissionDecision::allow(R"({"answers":{"Q":"A"}})"), input),
      R"({"response":{"request_id":"r","response":{"behavior":"allow","updatedInput":{"answers":{"Q":"A"}}},"subtype":"success"},"type":"control_response"})"
      "\n");
  // An original input that is not an object is sent as an empty one, matching what decoding does
  // with such input.
  EXPECT_EQ(
      ClaudeControlOutput::response("r", ClaudePermissionDecision::allow(), "[1]"),
      R"({"response":{"request_id":"r","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},"type":"control_response"})"
      "\n");
  // A denial carries the message and no updatedInput. Text outside ASCII is written as it is, not
  // escaped.
  EXPECT_EQ(
      ClaudeControlOutput::response("r", ClaudePermissionDecision::deny("手机上拒绝了"), input),
      R"({"response":{"request_id":"r","response":{"behavior":"deny","message":"手机上拒绝了"},"subtype":"success"},"type":"control_response"})"
      "\n");
  // An error has no inner response: its text stands next to the request id, and the subtype tells
  // it from a success.
  EXPECT_EQ(
      ClaudeControlOutput::error("r", "unsupported"),
      R"({"response":{"error":"unsupported","request_id":"r","subtype":"error"},"type":"control_response"})"
      "\n");
}

// Records what reaches the process; each write waits until the test lets it finish.
struct RecordingSink {
  std::vector<std::string> written;
  int closes = 0;
  // A gate is added when a write starts and `written` grows when it ends, so comparing the two
  // sizes shows whether a write is under way.
  std::vector<OneShot<void>> gates;

  ClaudeControlChannel::Sink sink() {
    ClaudeControlChannel::Sink s;
    // Both callbacks hold a pointer to this recorder, so it must outlive the channel that uses
    // them.
    s.write = [this](std::string bytes) { return write(std::move(bytes)); };
    s.close = [this] { ++closes; };
    return s;
  }
  Awaitable<void> write(std::string bytes) {
    // The copy in the vector and this local one share their state, so the test can resume the
    // write from outside. Awaiting the local copy stays valid when a later push_back moves the
    // vector's elements.
    OneShot<void> gate;
    gates.push_back(gate);
    co_await gate.value();
    written.push_back(std::move(bytes));
  }
};

TEST(ClaudeControlChannel, WritesQueuedLinesInOrderThenClosesOnce) {
  boost::asio::io_context context;
  RecordingSink recorder;
  auto channel = ClaudeControlChannel::make(context.get_executor(), recorder.sink());
  // send just queues: nothing reaches the sink until the context runs, and `true` means accepted,
  // not written.
  EXPECT_TRUE(channel->send("a\n"));
  EXPECT_TRUE(channel->send("b\n"));
  channel->close();
  channel->close();
  // Closing refuses new lines at once, while the two already accepted are still to be written.
  EXPECT_FALSE(channel->send("late\n"));
  EXPECT_TRUE(channel->isClosed());

  // One line at a time: the second waits for the first, and the close for both.
  runReady(context);
  // One gate for two queued lines shows that the second write has not started.
  ASSERT_EQ(recorder.gates.size(), 1u);
  recorder.gates[0].resume();
  runReady(context);
  ASSERT_EQ(recorder.gates.size(), 2u);
  // The second write has begun but not ended, so the input must still be open; closing now would
  // cut it off.
  EXPECT_EQ(recorder.closes, 0);
  recorder.gates[1].resume();
  runReady(context);
  EXPECT_EQ(recorder.written, (std::vector<std::string>{"a\n", "b\n"}));
  // close was called twice, yet the sink is closed a single time.
  EXPECT_EQ(recorder.closes, 1);
}

TEST(ClaudeControlChannel, KeepsGoingWhenAWriteFails) {
  boost::asio::io_context context;
  int attempts = 0;
  bool closed = false;
  ClaudeControlChannel::Sink sink;
  sink.write = [&attempts](std::string) -> Awaitable<void> {
    ++attempts;
    throw std::runtime_error("broken pipe");
    // Never reached, but it makes the lambda a coroutine, so the exception appears when the write
    // is awaited and not when the sink is called.
    co_return;
  };
  sink.close = [&closed] { closed = true; };
  auto channel = ClaudeControlChannel::make(context.get_executor(), sink);
  channel->send("a\n");
  channel->send("b\n");
  channel->close();
  runReady(context);
  // The failure of the first line stops neither the second nor the close, so the process still
  // sees the end of its input.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(closed);
}

TEST(ClaudeControlChannel, FeedsARealProcessAndEndsItsInput) {
  // Uses a real child and the system clock, since here the pipe itself is under test.
  auto output = testing::runCoroutine([]() -> Awaitable<std::string> {
    ChildProcess::Options options;
    options.clock = Clock::system();
    // cat repeats its input unchanged, so its output is exactly what the channel wrote.
    options.arguments = {"/bin/cat"};
    std::shared_ptr<ChildProcess> child =
        ChildProcess::start(co_await boost::asio::this_coro::executor, options);
    // The channel runs on this coroutine's executor, so its writes go ahead while the coroutine
    // waits in readToEnd.
    auto channel = ClaudeControlChannel::make(co_await boost::asio::this_coro::executor,
                                              ClaudeControlChannel::standardInputOf(child));
    channel->send(ClaudeControlOutput::error("1", "x"));
    channel->send(ClaudeControlOutput::error("2", "y"));
    // Must come before readToEnd: with its input open, cat would not exit and the read would never
    // finish.
    channel->close();
    // cat ends only once its input is closed, after both lines.
    std::string text = co_await child->readToEnd();
    co_await child->wait();
    EXPECT_FALSE(channel->send("after\n"));
    co_return text;
  });
  // Comparing the joined text checks the order and that nothing was lost, doubled or added, the
  // refused late line included.
  EXPECT_EQ(output, ClaudeControlOutput::error("1", "x") + ClaudeControlOutput::error("2", "y"));
}

} // namespace
} // namespace kestro
