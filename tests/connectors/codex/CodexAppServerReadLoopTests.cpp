// The app-server client's read loop and thread table over a scripted process in virtual time:
// line framing and its limit, the client's reactions to notifications, and the resumption of
// the threads it drove after a crash.
#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerHarness.hpp"

namespace kestro::codex::harness {
namespace {

using Event = CodexAppServerEvent;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

JSONValue turn(std::string_view method, const std::string &thread, const std::string &turnId) {
  return notification(method, JSONValue::object({{"threadId", thread},
                                                 {"turn", JSONValue::object({{"id", turnId}})}}));
}

JSONValue status(const std::string &thread, std::string_view type) {
  return notification(
      "thread/status/changed",
      JSONValue::object({{"threadId", thread}, {"status", JSONValue::object({{"type", type}})}}));
}

// Output cut into single bytes reads as the same messages as in one chunk; a carriage return
// before the line feed is not part of the line, and a line of only that is no line at all.
TEST(CodexAppServerReadLoop, ChunkingDoesNotChangeWhatIsRead) {
  const std::string output =
      "\r\n" + line(turn("turn/started", "t", "u")) + "not json\n" +
      notification("item/agentMessage/delta",
                   JSONValue::object({{"threadId", "t"}, {"itemId", "m"}, {"delta", "é"}}))
          .acpLineOrThrow() +
      "\r\n" + line(serverRequest(0, "item/tool/requestUserInput", JSONValue::object({}))) +
      line(turn("turn/completed", "t", "u"));

  std::vector<Event> whole;
  std::vector<Event> bytewise;
  std::string log;
  for (bool oneByteAtATime : {false, true}) {
    AppServerHarness h;
    h.subscribe();
    h.startReady();
    ::testing::internal::CaptureStderr();
    if (oneByteAtATime) {
      for (char byte : output) {
        h.process(0).emit(std::string(1, byte));
      }
    } else {
      h.process(0).emit(output);
    }
    h.settle();
    log = ::testing::internal::GetCapturedStderr();
    // Each client's process has a life of its own; the requests read are otherwise equal.
    std::vector<Event> seen = h.events;
    for (auto &event : seen) {
      if (auto *request = std::get_if<Event::ServerRequest>(&event.value)) {
        EXPECT_EQ(request->request.life, h.client->processLife());
        request->request.life.clear();
      }
    }
    (oneByteAtATime ? bytewise : whole) = seen;
    EXPECT_EQ(occurrences(log, "无法解析的 Codex 行，8B"), 1u) << log;
    EXPECT_EQ(occurrences(log, "无法解析的 Codex 行"), 1u) << log;
  }
  EXPECT_EQ(whole, bytewise);
  ASSERT_EQ(whole.size(), 6u); // started, ready, four messages
  EXPECT_EQ(std::get<Event::Notification>(whole[3].value).notification,
            CodexNotification::make(
                "item/agentMessage/delta",
                JSONValue::object({{"threadId", "t"}, {"itemId", "m"}, {"delta", "é"}})));
}

TEST(CodexAppServerReadLoop, AnUnterminatedLineBeyondTheLimitIsDroppedUpToItsLineFeed) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto &process = h.process(0);
  const std::size_t limit = CodexAppServer::maxLineBytes;
  // A notification exactly as long as the limit, its line feed in the next chunk.
  const std::string head = R"({"method":"x/big","params":{"pad":")";
  const std::string tail = R"("}})";
  std::string atLimit = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atLimit.size(), limit);
  ::testing::internal::CaptureStderr();
  process.emit(std::move(atLimit));
  h.settle();
  process.emit("\n");
  h.settle();
  // One byte more without a line feed is dropped, with the rest of its line.
  process.emit(std::string(limit + 1, 'b'));
  h.settle();
  process.emit(std::string(1000, 'c'));
  process.emit("ccc\n" + line(notification("x/after", JSONValue::object({}))));
  h.settle();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(h.notificationMethods(), (std::vector<std::string>{"x/big", "x/after"}));
  EXPECT_EQ(occurrences(log, "Codex 单行超过 16777216 字节，丢弃"), 1u);
  EXPECT_EQ(occurrences(log, "无法解析的 Codex 行"), 0u);
}

TEST(CodexAppServerReadLoop, TurnsMoveTheirThreadsAndTakeTheirRequestsAlong) {
  AppServerHarness h;
  h.startReady();
  auto &process = h.process(0);
  auto approval = [](int id, const std::string &turnId) {
    return line(serverRequest(id, "item/commandExecution/requestApproval",
                              JSONValue::object({{"threadId", "t"}, {"turnId", turnId}})));
  };
  process.emit(line(turn("turn/started", "t", "u1")) + approval(0, "u1") + approval(1, "u2") +
               approval(2, "u1"));
  h.settle();
  // Seen running, yet not controlled until the host takes it.
  EXPECT_TRUE(h.client->controlledThreads().empty());
  h.client->markControlled("t");
  EXPECT_EQ(h.client->runningControlledThreads(), std::vector<std::string>{"t"});

  process.emitLine(turn("turn/completed", "t", "u1"));
  h.settle();
  EXPECT_TRUE(h.client->runningControlledThreads().empty());
  ASSERT_EQ(h.client->pendingServerRequests().size(), 1u);
  EXPECT_EQ(h.client->pendingServerRequests()[0].key(), "#1");

  // The thread's status moves it the same way; an unknown status leaves it as it is.
  struct Step {
    const char *type;
    bool running;
  } steps[] = {{"active", true}, {"somethingNew", true}, {"idle", false},
               {"active", true}, {"systemError", false}, {"notLoaded", false}};
  for (const auto &step : steps) {
    process.emitLine(status("t", step.type));
    h.settle();
    EXPECT_EQ(h.client->runningControlledThreads().size(), step.running ? 1u : 0u) << step.type;
  }
}

TEST(CodexAppServerReadLoop, TheThreadTableEvictsOnlyUncontrolledThreads) {
  for (bool controlled : {false, true}) {
    SCOPED_TRACE(controlled ? "controlled" : "uncontrolled");
    AppServerHarness h;
    h.startReady();
    std::string output;
    for (int index = 0; index < 256; ++index) {
      const std::string thread = "t" + std::to_string(index);
      if (controlled) {
        h.client->markControlled(thread);
      }
      output += line(turn("turn/started", thread, "u"));
    }
    output += line(turn("turn/started", "t256", "u"));
    h.process(0).emit(output);
    h.settle();

    if (controlled) {
      EXPECT_EQ(h.client->controlledThreads().size(), 256u);
      EXPECT_EQ(h.client->runningControlledThreads().front(), "t0");
    } else {
      // t0 was evicted and comes back as a new entry, not running; t1 kept its state.
      h.client->markControlled("t0");
      h.client->markControlled("t2");
      EXPECT_EQ(h.client->controlledThreads(), (std::vector<std::string>{"t2", "t0"}));
      EXPECT_EQ(h.client->runningControlledThreads(), std::vector<std::string>{"t2"});
    }
  }
}

TEST(CodexAppServerReadLoop, ThreadsThatWereRunningAreResumedOnTheNextProcess) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto &first = h.process(0);
  for (const std::string thread : {"running", "idle", "released", "failing"}) {
    h.client->markControlled(thread);
  }
  first.emit(line(status("running", "active")) + line(status("released", "active")) +
             line(turn("turn/started", "failing", "u")));
  h.settle();
  h.client->releaseControl("released");
  first.exit(137);
  h.settle();
  EXPECT_TRUE(h.client->runningControlledThreads().empty());

  h.advance(3s);
  auto &second = h.process(1);
  h.answerHandshake(second);
  EXPECT_EQ(h.events.back(), (Event{Event::ResumingAfterRestart{{"running", "failing"}}}));
  EXPECT_EQ(
      second.written().back(),
      R"({"id":3,"method":"thread/resume","params":{"excludeTurns":true,"threadId":"running"}})");
  ::testing::internal::CaptureStderr();
  second.emitLine(JSONValue::object(
      {{"id", 3}, {"error", JSONValue::object({{"code", -32600}, {"message", "gone"}})}}));
  h.settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("thread/resume 失败：Codex 返回错误 -32600：gone"), std::string::npos) << log;
  EXPECT_EQ(
      second.written().back(),
      R"({"id":4,"method":"thread/resume","params":{"excludeTurns":true,"threadId":"failing"}})");
  h.answer(second, 4, JSONValue::object({}));
  // Resumed, they stay not running until a turn is reported.
  EXPECT_EQ(h.client->controlledThreads(),
            (std::vector<std::string>{"running", "idle", "failing"}));
  EXPECT_TRUE(h.client->runningControlledThreads().empty());

  // A clean restart resumes nothing.
  second.exit(0);
  h.settle();
  h.advance(3s);
  const auto before = h.eventsOf<Event::ResumingAfterRestart>().size();
  h.answerHandshake(h.process(2));
  EXPECT_EQ(h.eventsOf<Event::ResumingAfterRestart>().size(), before);
}

TEST(CodexAppServerReadLoop, AResolvedServerRequestIsNoLongerPending) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto &process = h.process(0);
  std::string output;
  for (const JSONValue &id : {JSONValue(0), JSONValue(1), JSONValue("abc"), JSONValue("0")}) {
    output += line(serverRequest(id, "item/tool/requestUserInput", JSONValue::object({})));
  }
  auto resolved = [](std::optional<JSONValue> requestId) {
    JSONValue::Object params{{"threadId", "t"}};
    if (requestId) {
      params.emplace("requestId", *requestId);
    }
    return line(notification("serverRequest/resolved", JSONValue(params)));
  };
  output += resolved(JSONValue(0)) + resolved(JSONValue("abc")) + resolved(JSONValue(true)) +
            resolved(std::nullopt);
  process.emit(output);
  h.settle();

  std::vector<std::string> pending;
  for (const auto &request : h.client->pendingServerRequests()) {
    pending.push_back(request.key());
  }
  EXPECT_EQ(pending, (std::vector<std::string>{"#1", "$0"}));
  const auto methods = h.notificationMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "serverRequest/resolved"), 4);
}

} // namespace
} // namespace kestro::codex::harness
