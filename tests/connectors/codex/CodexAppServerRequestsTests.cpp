// Requests of the app-server client and the app-server's own requests, over a scripted process
// in virtual time.
#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerHarness.hpp"

namespace kestro::codex::harness {
namespace {

using Kind = CodexAppServerError::Reason::Kind;

// A successful answer as the app-server would send it; `line` turns it into output for the
// scripted process.
JSONValue response(std::int64_t id, JSONValue result) {
  return JSONValue::object({{"id", id}, {"result", std::move(result)}});
}

// A scripted process whose writes wait, while `holding`, until the test lets them through: the
// pipe of an app-server too busy to read its input fills, and a write waits there.
class SlowInputProcess final : public AgentProcess {
public:
  Awaitable<std::optional<std::string>> readStdout() override {
    auto read = script->readStdout();
    co_return co_await std::move(read);
  }
  Awaitable<void> writeStdin(std::string data) override {
    // Checked once, when the write begins. Each write that starts while `holding` is set gets its
    // own gate and waits there, before the script has seen any of its data.
    if (holding) {
      OneShot<void> gate;
      held.push_back(gate);
      auto wait = gate.value();
      co_await std::move(wait);
    }
    // The script is called only after the gate opens, so a failure set up with failWrites during
    // the wait still hits this write.
    auto write = script->writeStdin(std::move(data));
    co_await std::move(write);
  }
  void terminate() override { script->terminate(); }
  Awaitable<AgentProcessExit> waitForExit() override {
    auto wait = script->waitForExit();
    co_return co_await std::move(wait);
  }
  void letThrough() {
    // Cleared before the gates open, so writes that start from now on pass straight through. The
    // list is emptied first for the same reason: a new gate must not join the list being walked.
    holding = false;
    for (auto &gate : std::exchange(held, {})) {
      gate.resume();
    }
  }

  // The test drives the process through this: it emits output, makes writes fail and reads what
  // was written. Lines still held at a gate are not in it yet.
  std::shared_ptr<FakeAgentProcess> script = std::make_shared<FakeAgentProcess>();
  bool holding = false;
  std::vector<OneShot<void>> held;
};

class SlowInputLauncher final : public AgentProcessLauncher {
public:
  // Hands out the same process at each launch, which suits tests in which the client launches
  // once.
  std::shared_ptr<AgentProcess> launch(const Executor &) const override { return process; }
  std::shared_ptr<SlowInputProcess> process = std::make_shared<SlowInputProcess>();
};

TEST(CodexAppServerRequests, ResponsesFindTheirRequestsInAnyOrderAndErrorsCarryTheirCode) {
  AppServerHarness h;
  h.startReady();
  auto &process = h.process(0);
  // The handshake used id 1, so these three requests get the ids 2, 3 and 4.
  auto first = h.request("model/list");
  auto second = h.request("thread/read", JSONValue::object({{"threadId", "t"}}));
  auto third = h.request("bogus/method");
  // All four answers come in one chunk, in the order 3, 999, 2, 4. The client has to split the
  // lines, match them by id and drop the one that belongs to no request.
  process.emit(
      line(response(3, JSONValue::object({{"thread", 2}}))) +
      line(JSONValue::object({{"id", 999}, {"result", 0}})) + // nobody's
      line(response(2, JSONValue::array({1}))) +
      line(JSONValue::object(
          {{"id", 4},
           {"error", JSONValue::object({{"code", -32600}, {"message", "Invalid request"}})}})));
  h.settle();

  ASSERT_TRUE(first->done && second->done && third->done);
  EXPECT_EQ(first->value, JSONValue::array({1}));
  EXPECT_EQ(second->value, JSONValue::object({{"thread", 2}}));
  ASSERT_TRUE(third->failure());
  EXPECT_EQ(third->failure()->reason(), CodexAppServerError::Reason::server(-32600));
  EXPECT_EQ(third->failure()->message(), "Codex 返回错误 -32600：Invalid request");
  // Index 2, because `initialize` and `initialized` were written first. A request without
  // parameters has no `params` field at all.
  EXPECT_EQ(process.written()[2], R"({"id":2,"method":"model/list"})");
}

TEST(CodexAppServerRequests, ATimedOutRequestIgnoresItsLateResponse) {
  AppServerHarness h;
  h.startReady();
  auto &process = h.process(0);
  // The limit of 5 seconds is reached exactly by 4 + 1: still waiting after 4, failed at 5.
  auto slow = h.request("thread/read", std::nullopt, 5s);
  h.advance(4s);
  EXPECT_FALSE(slow->done);
  h.advance(1s);
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(slow->failure()->reason().kind, Kind::timedOut);
  EXPECT_EQ(slow->failure()->message(), "Codex thread/read 等了 5 秒没有应答");

  // The late answer carries id 2, and the next request gets id 3. Ids are not reused, so the old
  // answer cannot be taken for the new one, although both requests use the same method.
  h.answer(process, 2, JSONValue("late"));
  auto next = h.request("thread/read");
  h.answer(process, 3, JSONValue("on time"));
  EXPECT_EQ(slow->failure()->reason().kind, Kind::timedOut);
  EXPECT_EQ(next->value, JSONValue("on time"));
  // A timeout fails one request; it does not end the process.
  EXPECT_TRUE(h.client->isProcessAlive());
}

TEST(CodexAppServerRequests, AFailedWriteFailsTheRequestAndLeavesNothingWaiting) {
  AppServerHarness h;
  h.startReady();
  // Set after the handshake, which needs working writes, so it is the request below that fails.
  h.process(0).failWrites(
      std::make_exception_ptr(CodexAppServerError(Kind::notRunning, "子进程的 stdin 已经关了")));
  auto failed = h.request("thread/read");
  ASSERT_TRUE(failed->done);
  // The original reason, `notRunning`, is replaced by `transport`, and the original message is
  // kept as the tail of the new one.
  EXPECT_EQ(failed->failure()->reason().kind, Kind::transport);
  EXPECT_EQ(failed->failure()->message(), "写 Codex stdin 失败：子进程的 stdin 已经关了");
  h.advance(120s); // no timer is left to fire
  EXPECT_TRUE(h.client->isProcessAlive());
}

TEST(CodexAppServerRequests, ThreadRequestsMarkTheirThreadsControlled) {
  AppServerHarness h;
  h.startReady();
  auto &process = h.process(0);

  // A request that names its thread marks it as controlled even when the answer is an error, so
  // "refused" stays in the list.
  auto refused = h.request("turn/start", JSONValue::object({{"threadId", "refused"}}));
  process.emitLine(JSONValue::object(
      {{"id", 2}, {"error", JSONValue::object({{"code", 1}, {"message", "no"}})}}));
  // A new thread has no id until the answer brings one, so here the mark comes from the result,
  // not from the parameters.
  auto started = h.request("thread/start");
  h.answer(process, 3, JSONValue::object({{"thread", JSONValue::object({{"id", "new"}})}}));
  // An answer without a thread id adds nothing to the list.
  auto anonymous = h.request("thread/start");
  h.answer(process, 4, JSONValue::object({{"thread", JSONValue::object({})}}));
  // Reading a thread does not take control of it, so "only-read" must be missing below.
  auto read = h.request("thread/read", JSONValue::object({{"threadId", "only-read"}}));
  h.answer(process, 5, JSONValue::object({}));
  auto resumed = h.request("thread/resume", JSONValue::object({{"threadId", "old"}}));
  h.answer(process, 6, JSONValue::object({}));

  EXPECT_TRUE(refused->failure());
  EXPECT_TRUE(resumed->value);
  // In the order in which the threads were marked.
  EXPECT_EQ(h.client->controlledThreads(), (std::vector<std::string>{"refused", "new", "old"}));
  // The history of a resumed thread is never asked for.
  EXPECT_EQ(process.written().back(),
            R"({"id":6,"method":"thread/resume","params":{"excludeTurns":true,"threadId":"old"}})");

  h.client->releaseControl("new");
  EXPECT_EQ(h.client->controlledThreads(), (std::vector<std::string>{"refused", "old"}));
}

TEST(CodexAppServerRequests, ServerRequestsAreAnsweredOnceWithTheirOwnIds) {
  AppServerHarness h;
  // Subscribed before the start, so that the harness collects the events from the beginning.
  h.subscribe();
  h.startReady();
  auto &process = h.process(0);
  const auto params = JSONValue::object({{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}});
  // Two numeric ids and one string. The keys "#0", "$abc" and "#1" keep the two kinds apart: the
  // number 1 and the string "1" would give "#1" and "$1".
  process.emit(line(serverRequest(0, "item/commandExecution/requestApproval", params)) +
               line(serverRequest("abc", "item/tool/requestUserInput", params)) +
               line(serverRequest(1, "mcpServer/elicitation/request", params)));
  h.settle();

  auto surfaced = h.eventsOf<CodexAppServerEvent::ServerRequest>();
  ASSERT_EQ(surfaced.size(), 3u);
  EXPECT_EQ(surfaced[0].request.key(), "#0");
  EXPECT_EQ(surfaced[0].request.kind.value(), CodexServerRequestCase::commandExecution);
  EXPECT_EQ(surfaced[0].request.threadId, "t");
  EXPECT_EQ(surfaced[1].request.key(), "$abc");

  auto approve = h.call([client = h.client] {
    return client->respond("#0", JSONValue::object({{"decision", "accept"}}));
  });
  auto answer = h.call([client = h.client] {
    return client->respond("$abc", JSONValue::object({{"answers", JSONValue::object({})}}));
  });
  // The form with a code and a message sends an error instead of a result.
  auto refuse = h.call([client = h.client] { return client->respond("#1", -32601, "不支持"); });
  // The first answer has used up "#0", so this call fails, and no fourth line is written.
  auto again = h.call([client = h.client] { return client->respond("#0", JSONValue()); });

  EXPECT_TRUE(approve->value && answer->value && refuse->value);
  ASSERT_TRUE(again->failure());
  EXPECT_EQ(again->failure()->reason().kind, Kind::unknownRequest);
  EXPECT_EQ(again->failure()->message(), "没有挂起的 Codex 请求 #0");
  auto written = process.written();
  // The last three lines, after the two of the handshake. Each answer carries the id in its
  // original type, 0 as a number and "abc" as a string, not the client's key.
  EXPECT_EQ(std::vector<std::string>(written.end() - 3, written.end()),
            (std::vector<std::string>{R"({"id":0,"result":{"decision":"accept"}})",
                                      R"({"id":"abc","result":{"answers":{}}})",
                                      R"({"error":{"code":-32601,"message":"不支持"},"id":1})"}));
  EXPECT_TRUE(h.client->pendingServerRequests().empty());
}

TEST(CodexAppServerRequests, AServerRequestIsAnsweredOnceWhileItsAnswerIsWritten) {
  AppServerHarness h;
  auto launcher = std::make_shared<SlowInputLauncher>();
  // Replaces the harness's client by one on the slow process; clock and context stay the same, so
  // settle and call work as before.
  h.client =
      CodexAppServer::create(h.context.get_executor(), launcher, testConfiguration(), h.clock);
  auto &slow = *launcher->process;
  FakeAgentProcess &process = *slow.script;
  h.client->start();
  // Lets the client launch and send `initialize`, so that there is a request for the handshake to
  // answer.
  h.settle();
  h.answerHandshake(process);
  const auto params = JSONValue::object({{"threadId", "t"}, {"turnId", "u"}});
  process.emitLine(serverRequest(0, "item/commandExecution/requestApproval", params));
  h.settle();

  // The phone's allow is on its way to Codex when its deny comes.
  slow.holding = true;
  auto allow = h.call([client = h.client] {
    return client->respond("#0", JSONValue::object({{"decision", "accept"}}));
  });
  ASSERT_FALSE(allow->done);
  // The request leaves the pending list when the answer begins, not when its write ends. This is
  // what keeps a second answer out during the wait.
  EXPECT_FALSE(h.client->pendingServerRequest("#0"));
  EXPECT_TRUE(h.client->pendingServerRequests().empty());
  auto deny = h.call([client = h.client] {
    return client->respond("#0", JSONValue::object({{"decision", "decline"}}));
  });
  // The second answer fails at once, although the first is still stuck at its gate; it does not
  // queue behind it.
  ASSERT_TRUE(deny->done);
  ASSERT_TRUE(deny->failure());
  EXPECT_EQ(deny->failure()->reason().kind, Kind::unknownRequest);
  slow.letThrough();
  h.settle();
  ASSERT_TRUE(allow->done && allow->value);
  EXPECT_EQ(process.written().back(), R"({"id":0,"result":{"decision":"accept"}})");
  EXPECT_EQ(process.written().size(), 3u); // initialize, initialized, the one answer

  // An answer whose line cannot be written leaves the request to be answered again.
  process.emitLine(serverRequest(1, "item/commandExecution/requestApproval", params));
  h.settle();
  slow.holding = true;
  auto lost = h.call([client = h.client] {
    return client->respond("#1", JSONValue::object({{"decision", "accept"}}));
  });
  // Set while the write is waiting, so the answer has already taken its request off the list when
  // the write fails.
  process.failWrites(
      std::make_exception_ptr(CodexAppServerError(Kind::notRunning, "子进程的 stdin 已经关了")));
  slow.letThrough();
  h.settle();
  ASSERT_TRUE(lost->done && lost->failure());
  EXPECT_EQ(lost->failure()->reason().kind, Kind::transport);
  // The failed write puts the request back under its key. If it stayed away, nobody could answer
  // the app-server any more.
  ASSERT_TRUE(h.client->pendingServerRequest("#1"));
  EXPECT_EQ(h.client->pendingServerRequests().size(), 1u);
}

TEST(CodexAppServerRequests, TheSixtyFifthServerRequestEvictsTheOldest) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto &process = h.process(0);
  std::string output;
  // Ids 0 to 63 fill the list to its limit of 64.
  for (int id = 0; id < 64; ++id) {
    output += line(serverRequest(id, "item/tool/requestUserInput", JSONValue::object({})));
  }
  // Reusing a pending key replaces the request in place and evicts nothing.
  output += line(serverRequest(5, "item/tool/requestUserInput",
                               JSONValue::object({{"threadId", "replaced"}})));
  process.emit(output);
  h.settle();
  auto pending = h.client->pendingServerRequests();
  ASSERT_EQ(pending.size(), 64u);
  EXPECT_EQ(pending.front().key(), "#0");
  // The replacement for id 5 stays at index 5 and does not move to the end, so it keeps its place
  // in the order of eviction.
  EXPECT_EQ(pending[5].threadId, "replaced");

  // One more than the limit: "#0" goes, the list runs from "#1" to "#64", and its size stays 64.
  process.emitLine(serverRequest(64, "item/tool/requestUserInput", JSONValue::object({})));
  h.settle();
  pending = h.client->pendingServerRequests();
  ASSERT_EQ(pending.size(), 64u);
  EXPECT_EQ(pending.front().key(), "#1");
  EXPECT_EQ(pending.back().key(), "#64");
  EXPECT_EQ(h.eventsOf<CodexAppServerEvent::ServerRequest>().back().request.key(), "#64");
  // An evicted request is treated like one that never existed, so it can no longer be answered.
  auto evicted = h.call([client = h.client] { return client->respond("#0", JSONValue()); });
  EXPECT_EQ(evicted->failure()->message(), "没有挂起的 Codex 请求 #0");
}

TEST(CodexAppServerRequests, DiscardingTakesTheRequestsOfAThreadOrOfOneTurn) {
  AppServerHarness h;
  h.startReady();
  // A thread or turn that is not given is left out of the parameters altogether, which is a case
  // of its own when discarding.
  auto request = [](int id, std::optional<std::string> thread, std::optional<std::string> turn) {
    JSONValue::Object params;
    if (thread) {
      params.emplace("threadId", *thread);
    }
    if (turn) {
      params.emplace("turnId", *turn);
    }
    return line(serverRequest(id, "item/fileChange/requestApproval", JSONValue(params)));
  };
  // As thread/turn: #0 a/1, #1 a/2, #2 b/1, #3 none/1, #4 a/none.
  h.process(0).emit(request(0, "a", "1") + request(1, "a", "2") + request(2, "b", "1") +
                    request(3, std::nullopt, "1") + request(4, "a", std::nullopt));
  h.settle();

  auto keys = [](const std::vector<CodexServerRequest> &requests) {
    std::vector<std::string> found;
    for (const auto &request : requests) {
      found.push_back(request.key());
    }
    return found;
  };
  // With a turn given, both must match. #4 belongs to the thread but names no turn, so it stays.
  EXPECT_EQ(keys(h.client->discardServerRequests("a", "2")), std::vector<std::string>{"#1"});
  // Without a turn, whatever is left of the thread goes, including #4. The call returns what it
  // removed, in order of arrival.
  EXPECT_EQ(keys(h.client->discardServerRequests("a", std::nullopt)),
            (std::vector<std::string>{"#0", "#4"}));
  // #3 names no thread, so discarding by thread does not reach it.
  EXPECT_EQ(keys(h.client->pendingServerRequests()), (std::vector<std::string>{"#2", "#3"}));
}

TEST(CodexAppServerRequests, FileChangeApprovalsCarryTheChangesOfTheirItem) {
  AppServerHarness h;
  h.subscribe();
  h.startReady();
  auto &process = h.process(0);
  auto item = [](const std::string &id, JSONValue changes) {
    return JSONValue::object(
        {{"threadId", "t"},
         {"turnId", "u"},
         {"item", JSONValue::object(
                      {{"id", id}, {"type", "fileChange"}, {"changes", std::move(changes)}})}});
  };
  // On the wire the kind is an object with a `type`; the client's CodexFileChange holds the bare
  // word "add".
  auto change = [](const std::string &path) {
    return JSONValue::object(
        {{"path", path}, {"kind", JSONValue::object({{"type", "add"}})}, {"diff", "hi\n"}});
  };
  std::string output =
      line(notification("item/started", item("call_1", JSONValue::array({change("a.txt")}))));
  // An item whose changes are empty leaves the earlier list.
  output += line(notification("item/completed", item("call_1", JSONValue::array({}))));
  // With "call_1" these make 1 + 127 = 128 items, which is the limit, so "call_1" is still
  // remembered for the first request.
  for (int index = 0; index < 127; ++index) {
    output += line(notification(
        "item/started", item("filler" + std::to_string(index), JSONValue::array({change("f")}))));
  }
  output += line(serverRequest(0, "item/fileChange/requestApproval",
                               JSONValue::object({{"threadId", "t"}, {"itemId", "call_1"}})));
  // The 129th item with changes evicts the oldest.
  output += line(notification("item/started", item("filler127", JSONValue::array({change("f")}))));
  // The same item as in the first request, asked about after its changes have been evicted.
  output += line(serverRequest(1, "item/fileChange/requestApproval",
                               JSONValue::object({{"threadId", "t"}, {"itemId", "call_1"}})));
  // One chunk holds everything. The lines are handled in order, so each request gets the changes
  // known at its place in the stream.
  process.emit(output);
  h.settle();

  auto surfaced = h.eventsOf<CodexAppServerEvent::ServerRequest>();
  ASSERT_EQ(surfaced.size(), 2u);
  EXPECT_EQ(surfaced[0].request.fileChanges,
            (std::vector<CodexFileChange>{{"a.txt", "add", "hi\n"}}));
  // A request whose item is no longer remembered still surfaces, with an empty list of changes.
  EXPECT_TRUE(surfaced[1].request.fileChanges.empty());
}

TEST(CodexAppServerRequests, AnExitForgetsTheServerRequests) {
  AppServerHarness h;
  h.startReady();
  h.process(0).emitLine(
      serverRequest(0, "item/commandExecution/requestApproval", JSONValue::object({})));
  h.settle();
  // The request is still unanswered at this point. It belongs to the process that asked, so its
  // key must not outlive that process.
  h.process(0).exit(1);
  h.settle();
  EXPECT_TRUE(h.client->pendingServerRequests().empty());
  // The answer is refused as unknown, with the same message as for a request that was already
  // answered or evicted.
  auto late = h.call([client = h.client] { return client->respond("#0", JSONValue()); });
  EXPECT_EQ(late->failure()->message(), "没有挂起的 Codex 请求 #0");
  EXPECT_TRUE(h.process(0).written().size() == 2u); // nothing was written for it
}

} // namespace
} // namespace kestro::codex::harness
