// The app-server client's lifecycle over scripted processes in virtual time: the handshake,
// launches and their generations, exits and restarts, stop, and the event stream.
#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerHarness.hpp"

namespace kestro::codex::harness {
namespace {

using Event = CodexAppServerEvent;

Event started(std::int64_t generation) { return {Event::Started{generation}}; }
Event ready(std::int64_t generation) { return {Event::Ready{generation}}; }
Event exited(int status, std::optional<std::string> reason, std::optional<Duration> restartingIn) {
  return {Event::Exited{AgentProcessExit{status, std::move(reason)}, restartingIn}};
}

TEST(CodexAppServer, HandshakeIsTheFirstLineAndNotificationsBeforeItArePublished) {
  AppServerHarness h;
  h.subscribe();
  h.client->start();
  h.client->start();
  h.settle();
  ASSERT_EQ(h.launcher->attempts, 1);
  auto &process = h.process(0);
  EXPECT_EQ(
      process.written(),
      std::vector<std::string>{
          R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Kestro","version":"1.2.3"}}})"});

  // A request made meanwhile waits for the handshake.
  auto pending = h.request("thread/start", JSONValue::object({{"cwd", "/work"}}));
  process.emitLine(notification("configWarning", JSONValue::object({{"summary", "no sandbox"}})));
  h.settle();
  EXPECT_FALSE(pending->done);
  h.answer(process, 1, JSONValue::object({{"userAgent", "codex"}}));

  auto written = process.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], R"({"method":"initialized"})");
  EXPECT_EQ(written[2], R"({"id":2,"method":"thread/start","params":{"cwd":"/work"}})");
  ASSERT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.events[0], started(1));
  EXPECT_EQ(h.notificationMethods(), std::vector<std::string>{"configWarning"});
  EXPECT_EQ(h.events[2], ready(1));
  EXPECT_TRUE(h.client->isProcessAlive());
  EXPECT_EQ(h.client->processGeneration(), 1);
}

TEST(CodexAppServer, AFailedLaunchIsRetriedEveryRestartDelayAndExplainsWhy) {
  AppServerHarness h;
  const FailureDiagnosis notInstalled{FailureKind::agentNotInstalled};
  h.launcher->failures.push_back(std::make_exception_ptr(CodexAppServerError(
      CodexAppServerError::Reason::Kind::launchFailed, "无法启动 /bin/codex：没有", notInstalled)));
  h.launcher->keepFailing = true;
  h.subscribe();

  ::testing::internal::CaptureStderr();
  h.client->start();
  h.settle();
  auto refused = h.request("thread/start");
  h.advance(2999ms);
  const int attemptsBeforeTheDelay = h.launcher->attempts;
  h.advance(1ms);
  h.advance(3s);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(attemptsBeforeTheDelay, 1);
  EXPECT_EQ(h.launcher->attempts, 3);
  const auto failed = exited(-1, "无法启动 codex app-server", 3s);
  EXPECT_EQ(h.events, (std::vector<Event>{failed, failed, failed}));
  for (int generation = 1; generation <= 3; ++generation) {
    EXPECT_NE(log.find("起 codex app-server 失败（第 " + std::to_string(generation) + " 代）"),
              std::string::npos)
        << log;
  }
  ASSERT_TRUE(refused->done);
  ASSERT_TRUE(refused->failure());
  EXPECT_EQ(refused->failure()->reason().kind, CodexAppServerError::Reason::Kind::notRunning);
  EXPECT_EQ(refused->failure()->message(), "Codex app-server 还没就绪");
  EXPECT_EQ(refused->failure()->failureDiagnosis(), notInstalled);

  // Once a launch succeeds, the diagnosis is gone.
  h.launcher->failures.clear();
  h.advance(3s);
  EXPECT_EQ(h.events.back(), started(4));
  h.client->stop();
  auto stopped = h.request("thread/start");
  EXPECT_EQ(stopped->failure()->failureDiagnosis(), std::nullopt);
}

TEST(CodexAppServer, StopEndsTheProcessQuietlyAndStartContinuesTheNumbering) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto waiting = h.request("thread/start");
  h.client->stop();
  h.settle();

  EXPECT_TRUE(h.process(0).terminated());
  EXPECT_FALSE(h.client->isProcessAlive());
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->failure()->message(), "Codex app-server 已停止");
  EXPECT_EQ(h.events, (std::vector<Event>{started(1), ready(1)}));
  h.advance(10s);
  EXPECT_EQ(h.launcher->attempts, 1);

  h.client->start();
  h.settle();
  EXPECT_EQ(h.events.back(), started(2));
  auto relaunched = h.process(1).writtenMessages();
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_EQ(*relaunched[0]["method"], JSONValue("initialize"));
  EXPECT_EQ(*relaunched[0]["id"], JSONValue(3));
}

// The output ends and the exit record follows; a failed read counts as the end of output.
TEST(CodexAppServer, AnExitFailsWhatWaitsAndRelaunchesAfterTheDelay) {
  for (bool readFails : {false, true}) {
    SCOPED_TRACE(readFails ? "read fails" : "output ends");
    AppServerHarness h;
    h.subscribe();
    h.startReady();
    auto waiting = h.request("thread/list");
    if (readFails) {
      h.process(0).failReads(std::make_exception_ptr(std::runtime_error("pipe broke")));
      h.process(0).deliverExit({1, "boom"});
    } else {
      h.process(0).exit(1, "boom");
    }
    h.settle();

    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->failure()->reason().kind, CodexAppServerError::Reason::Kind::processExited);
    EXPECT_EQ(waiting->failure()->message(), "Codex app-server 在 在途请求 应答前退出了");
    EXPECT_EQ(h.events.back(), exited(1, "boom", 3s));
    EXPECT_EQ(h.launcher->attempts, 1);
    h.advance(3s);
    EXPECT_EQ(h.launcher->attempts, 2);
    EXPECT_EQ(h.events.back(), started(2));
  }
}

// A process that closed its output but lives on can answer nothing: after a grace it is ended,
// so that what waits fails and the restart comes, instead of every request waiting for ever.
TEST(CodexAppServer, AProcessWhoseOutputEndedButLivesOnIsEndedAfterAGrace) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto waiting = h.request("thread/list", std::nullopt, 3600s);
  h.process(0).endOutput();
  h.settle();
  h.advance(CodexAppServer::outputEndGrace - 1ms);
  EXPECT_FALSE(h.process(0).terminated());
  EXPECT_FALSE(waiting->done);

  h.advance(1ms);
  EXPECT_TRUE(h.process(0).terminated());
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->failure()->reason().kind, CodexAppServerError::Reason::Kind::processExited);
  EXPECT_EQ(h.events.back(), exited(143, std::nullopt, 3s));
  h.advance(3s);
  EXPECT_EQ(h.events.back(), started(2));

  // One that exits by itself within the grace is not ended.
  h.answerHandshake(h.process(1));
  h.process(1).endOutput();
  h.settle();
  h.process(1).deliverExit({0, std::nullopt});
  h.settle();
  h.advance(CodexAppServer::outputEndGrace);
  EXPECT_FALSE(h.process(1).terminated());
}

TEST(CodexAppServer, StopWhileTheExitIsAwaitedStillReportsItWithoutARestart) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  h.process(0).endOutput();
  h.settle();
  h.client->stop();
  h.process(0).deliverExit({0, std::nullopt});
  h.settle();
  EXPECT_EQ(h.events.back(), exited(0, std::nullopt, std::nullopt));
  h.advance(10s);
  EXPECT_EQ(h.launcher->attempts, 1);
}

TEST(CodexAppServer, ALateExitOfAReplacedProcessChangesNothing) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  h.process(0).endOutput();
  h.settle();
  h.client->stop();
  h.client->start();
  h.settle();
  ASSERT_EQ(h.launcher->attempts, 2);
  auto &second = h.process(1);
  second.emitLine(serverRequest(0, "item/tool/requestUserInput", JSONValue::object({})));
  h.settle();
  const auto before = h.events.size();

  h.process(0).deliverExit({9, std::nullopt});
  h.settle();
  EXPECT_EQ(h.events.size(), before);
  EXPECT_EQ(h.client->pendingServerRequests().size(), 1u);
  h.answerHandshake(second); // the new process's handshake was not failed
  EXPECT_EQ(h.events.back(), ready(2));
}

TEST(CodexAppServer, AnUnansweredHandshakeTimesOutAndTheProcessIsReplaced) {
  AppServerHarness h;
  h.subscribe();
  h.client->start();
  h.settle();
  auto waiting = h.request("thread/start");
  h.advance(60s);

  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->failure()->reason().kind, CodexAppServerError::Reason::Kind::timedOut);
  EXPECT_EQ(waiting->failure()->message(), "Codex initialize 等了 60 秒没有应答");
  EXPECT_TRUE(h.process(0).terminated());
  EXPECT_EQ(h.events.back(), exited(143, std::nullopt, 3s));
  h.advance(3s);
  EXPECT_EQ(h.events.back(), started(2));
}

TEST(CodexAppServer, ANewSubscriptionEndsTheOldOneWhichCannotDetachIt) {
  AppServerHarness h;
  auto first = h.client->events();
  std::vector<Event> firstEvents;
  h.collect(first, &firstEvents);
  h.subscribe();
  EXPECT_TRUE(first.isTerminated());
  h.settle(); // the old stream's end is handled after the new subscription
  h.client->start();
  h.settle();
  EXPECT_TRUE(firstEvents.empty());
  EXPECT_EQ(h.events, std::vector<Event>{started(1)});
}

// A subscriber that reads nothing loses only agent text and unclassified notifications, the
// oldest first; everything else stays, even beyond the buffer's 512 events.
TEST(CodexAppServer, ASlowSubscriberKeepsEveryControlEvent) {
  AppServerHarness h;
  auto stream = h.client->events();
  h.startReady(); // started and ready
  auto &process = h.process(0);
  std::string output;
  for (int index = 0; index < 600; ++index) {
    if (index % 10 == 0) {
      output += line(notification("turn/started",
                                  JSONValue::object({{"threadId", "t" + std::to_string(index)},
                                                     {"turn", JSONValue::object({{"id", "u"}})}})));
    } else if (index % 2 == 0) {
      output += line(notification(
          "item/agentMessage/delta",
          JSONValue::object(
              {{"threadId", "t"}, {"itemId", "m"}, {"delta", std::to_string(index)}})));
    } else {
      output += line(notification("thread/tokenUsage/updated", JSONValue::object({{"n", index}})));
    }
  }
  output += line(notification("thread/deleted", JSONValue::object({{"threadId", "t1"}})));
  output += line(notification("serverRequest/resolved", JSONValue::object({{"requestId", 1}})));
  output += line(serverRequest(7, "item/tool/requestUserInput", JSONValue::object({})));
  process.emit(output);
  h.settle();
  process.exit(1);
  h.settle();

  std::vector<Event> received;
  h.collect(stream, &received);
  // 2 + 60 + 2 + 1 + 1 kept whatever the count; the rest of the 512 are the newest droppables.
  ASSERT_EQ(received.size(), 512u);
  std::vector<std::string> kept;
  std::vector<std::string> droppables;
  for (const auto &event : received) {
    const auto *published = std::get_if<Event::Notification>(&event.value);
    if (published == nullptr) {
      continue;
    }
    const auto &value = published->notification.value;
    if (const auto *delta = std::get_if<CodexNotification::AgentMessageDelta>(&value)) {
      droppables.push_back(delta->delta);
    } else if (const auto *other = std::get_if<CodexNotification::Other>(&value);
               other && other->method == "thread/tokenUsage/updated") {
      droppables.push_back(std::to_string(*(*other->params["n"]).intValue()));
    } else {
      kept.push_back(published->notification.method());
    }
  }
  EXPECT_EQ(received.front(), started(1));
  EXPECT_EQ(received[1], ready(1));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "turn/started"), 60);
  EXPECT_EQ(kept.back(), "serverRequest/resolved");
  EXPECT_TRUE(std::holds_alternative<Event::ServerRequest>(received[received.size() - 2].value));
  EXPECT_TRUE(std::holds_alternative<Event::Exited>(received.back().value));
  ASSERT_EQ(droppables.size(), 512u - 2 - 60 - 2 - 1 - 1);
  std::vector<std::string> newest;
  for (int index = 0; index < 600; ++index) {
    if (index % 10 != 0) {
      newest.push_back(std::to_string(index));
    }
  }
  newest.erase(newest.begin(), newest.end() - static_cast<std::ptrdiff_t>(droppables.size()));
  EXPECT_EQ(droppables, newest);
  stream.cancel();
}

} // namespace
} // namespace kestro::codex::harness
