// The app-server client against the real `codex app-server`, offline, with the fake model
// provider on loopback: the handshake and a turn, approvals answered from here, and a crash in
// the middle of a turn followed by a relaunch that resumes the thread. The restart delay runs
// on a virtual clock that the test moves; everything else is real.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/process/AgentSubprocess.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerEventPrinting.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fake-codex-provider/CodexTestEnvironment.hpp"
#include "support/fake-codex-provider/FakeCodexProvider.hpp"

namespace kestro::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = CodexAppServerEvent;
using Provider = testing::FakeCodexProvider;

// A real process whose standard streams are recorded for the test to read.
class RecordingProcess final : public AgentProcess {
public:
  explicit RecordingProcess(std::shared_ptr<AgentProcess> inner) : inner_(std::move(inner)) {}

  // The recorder never reads on its own. A chunk is recorded when the client asks for one, so
  // answerTo makes progress only while the client keeps reading.
  Awaitable<std::optional<std::string>> readStdout() override {
    auto read = inner_->readStdout();
    std::optional<std::string> chunk = co_await std::move(read);
    if (chunk) {
      // The chunk is stored before the waiters wake, so that they find it when they search the
      // output again.
      output_ += *chunk;
      // The list is emptied before anyone is resumed. A waiter whose answer is still missing
      // registers again, and that must land in the new list, not in the one being walked.
      for (auto &waiter : std::exchange(outputWaiters_, {})) {
        waiter.resume();
      }
    }
    co_return chunk;
  }
  Awaitable<void> writeStdin(std::string data) override {
    // Recorded before the write is awaited, so sent() lists what the client tried to write, even
    // if the write then fails.
    input_ += data;
    auto write = inner_->writeStdin(std::move(data));
    co_await std::move(write);
  }
  void terminate() override { inner_->terminate(); }
  Awaitable<AgentProcessExit> waitForExit() override {
    auto wait = inner_->waitForExit();
    co_return co_await std::move(wait);
  }

  int processId() const { return subprocess().processId(); }
  // `run` uses this to make sure that the operating system process is gone. It goes to the
  // subprocess itself because the AgentProcess interface overridden above has no such call.
  Awaitable<void> waitForTermination() {
    auto wait = subprocess().waitForTermination();
    co_await std::move(wait);
  }

  // The lines written to the program, parsed.
  std::vector<CodexIncomingMessage> sent() const { return messages(input_); }
  // Waits until the program has answered the request with this id, and returns the answer.
  Awaitable<CodexIncomingMessage> answerTo(std::int64_t id) {
    const auto wanted = CodexRequestId::number(id);
    for (;;) {
      // The whole output is parsed again on each pass. That finds an answer that came before this
      // call, and one split over two chunks once its newline has arrived.
      for (auto &message : messages(output_)) {
        const auto *response = std::get_if<CodexIncomingMessage::Response>(&message.value);
        const auto *failure = std::get_if<CodexIncomingMessage::Failure>(&message.value);
        if ((response && response->id == wanted) || (failure && failure->id == wanted)) {
          co_return message;
        }
      }
      // The copy in the list and this one share their state, so resuming the copy ends the wait
      // below. Nothing suspends between the search above and the registration, so no chunk can
      // slip in unnoticed.
      OneShot<void> more;
      outputWaiters_.push_back(more);
      auto wait = more.value();
      co_await std::move(wait);
    }
  }

private:
  // The cast is to a reference, so an inner process of another type throws std::bad_cast instead
  // of yielding a null pointer.
  AgentSubprocess &subprocess() const { return dynamic_cast<AgentSubprocess &>(*inner_); }

  // Outgoing lines parse as incoming ones too: requests, notifications and answers look alike.
  static std::vector<CodexIncomingMessage> messages(const std::string &stream) {
    std::vector<CodexIncomingMessage> parsed;
    std::string::size_type start = 0;
    // Only lines that end in a newline count. With "a\nb\nc" the loop takes "a" (0 to 1) and "b"
    // (2 to 3) and leaves "c" until its newline comes.
    for (auto end = stream.find('\n'); end != std::string::npos; end = stream.find('\n', start)) {
      // A line that does not parse as a message is passed over, so indexes into the result count
      // messages, not lines.
      if (auto message = CodexIncomingMessage::fromLine(stream.substr(start, end - start))) {
        parsed.push_back(std::move(*message));
      }
      start = end + 1;
    }
    return parsed;
  }

  std::shared_ptr<AgentProcess> inner_;
  // Named from the program's side: this is what the client wrote to its stdin, and `output_` is
  // what the client read from its stdout.
  std::string input_;
  std::string output_;
  std::vector<OneShot<void>> outputWaiters_;
};

// Wraps each launched process in a recorder and keeps it, so a test can look at the traffic of a
// process after it has ended.
class RecordingLauncher final : public AgentProcessLauncher {
public:
  explicit RecordingLauncher(AgentSubprocessLauncher inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AgentProcess> launch(const Executor &executor) const override {
    auto process = std::make_shared<RecordingProcess>(inner_.launch(executor));
    processes.push_back(process);
    return process;
  }
  // In launch order: index 0 is the first process, index 1 the one launched after a crash. It is
  // mutable because `launch` is const in the interface.
  mutable std::vector<std::shared_ptr<RecordingProcess>> processes;

private:
  AgentSubprocessLauncher inner_;
};

// The real program in a temporary home, configured for the fake provider, behind the client.
class RealCodex {
public:
  RealCodex() : provider(context.get_executor()) {
    // The folders must exist before the configuration is written into one of them and before a
    // thread is started in another.
    for (const auto &folder : {home, codexHome, project}) {
      fs::create_directories(folder);
    }
    provider.start();
    provider.writeConfig(codexHome);
    auto detected = detectedAppServerLauncher(Clock::system(), codexHome, CodexPaths::Files::live(),
                                              testing::isolatedCodexContext(home));
    // Throwing from the constructor makes the test fail, where a quiet return would leave it
    // without a client.
    if (!detected) {
      throw std::runtime_error("the pinned codex was not found");
    }
    launcher = std::make_shared<RecordingLauncher>(std::move(*detected));
    // The client's request timeouts run on the virtual clock passed here as well, so a slow start
    // of the real program does not use them up. Detection above gets the system clock instead.
    client = CodexAppServer::create(context.get_executor(), launcher,
                                    {"Kestro", "1.0.0", CodexAppServer::defaultRequestTimeout,
                                     CodexAppServer::restartDelay, CodexAppServer::maxLineBytes},
                                    clock);
    // Taken before any test calls `start`, so the stream holds the very first event, which the
    // handshake test expects to be Started.
    events = client->events();
  }

  // Runs the test body on the context and returns when the body and the clean-up are done. Tests
  // therefore copy what they need into locals and check it after this call.
  template <typename F> void run(F test) {
    // A coroutine lambda reads its captures from the closure object, so the closure is a named
    // local that lives until runMain returns.
    auto body = [this, test]() -> Awaitable<void> {
      std::exception_ptr failure;
      try {
        co_await test();
      } catch (...) {
        // C++ allows no co_await inside a catch handler, so the exception is kept here and thrown
        // again after the asynchronous clean-up.
        failure = std::current_exception();
      }
      // The program ends before the test does, whatever happened.
      co_await client->shutdown();
      // Shutdown has to come first, or a healthy program would keep this loop waiting. The loop
      // covers a killed process as well as its successor.
      for (const auto &process : launcher->processes) {
        co_await process->waitForTermination();
      }
      if (failure) {
        std::rethrow_exception(failure);
      }
    };
    runMain(context, body());
  }

  // The next event that satisfies `wanted`; every event read is kept in `seen`.
  Awaitable<Event> until(std::function<bool(const Event &)> wanted) {
    // Events are consumed as they are read, and a later call does not look back into `seen`. Tests
    // must therefore wait for events in the order in which they arrive, or the second wait misses
    // an event that the first one passed.
    for (;;) {
      auto next = events.next();
      std::optional<Event> event = co_await std::move(next);
      // Without this a stream that ends early would have the loop ask for an event that cannot
      // come. The exception reaches the test through `run`.
      if (!event) {
        throw std::runtime_error("the event stream ended");
      }
      seen.push_back(*event);
      if (wanted(*event)) {
        co_return *event;
      }
    }
  }
  Awaitable<CodexNotification> untilNotification(std::string_view wantedMethod) {
    // The matcher holds its own copy of the method name, since it is kept and called again across
    // the waits in `until`.
    std::function<bool(const Event &)> matches =
        [method = std::string(wantedMethod)](const Event &event) {
          const auto *published = std::get_if<Event::Notification>(&event.value);
          return published != nullptr && published->notification.method() == method;
        };
    Event event = co_await until(std::move(matches));
    co_return std::get<Event::Notification>(event.value).notification;
  }
  template <typename Case> Awaitable<Case> untilEvent() {
    std::function<bool(const Event &)> matches = [](const Event &event) {
      return std::holds_alternative<Case>(event.value);
    };
    Event event = co_await until(std::move(matches));
    co_return std::get<Case>(event.value);
  }

  // A new thread in the project; returns its id.
  Awaitable<std::string> startThread() {
    std::optional<JSONValue> params = JSONValue::object({{"cwd", project.string()}});
    std::string method = "thread/start";
    JSONValue result = co_await client->request(std::move(method), std::move(params));
    // The whole answer is kept, not just the id, so that a test can check the other fields, such
    // as `cwd` and `model`.
    lastThread = result;
    co_return *result.path("thread", "id")->stringValue();
  }
  // Returns when the program has answered the request, not when the turn has ended; for that a
  // test waits for `turn/completed`. The arguments are views, so call and co_await belong in one
  // expression, which keeps the strings behind them alive.
  Awaitable<void> startTurn(std::string_view threadId, std::string_view text) {
    JSONValue input = JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})});
    std::optional<JSONValue> params = JSONValue::object({{"threadId", threadId}, {"input", input}});
    std::string method = "turn/start";
    co_await client->request(std::move(method), std::move(params));
  }

  // The agent text of the notifications read so far.
  std::string agentText() const {
    // Joins the deltas of all turns and threads in arrival order. It sees only events that some
    // wait has read, so call it after waiting for the end of the turn.
    std::string text;
    for (const auto &event : seen) {
      if (const auto *published = std::get_if<Event::Notification>(&event.value)) {
        if (const auto *delta =
                std::get_if<CodexNotification::AgentMessageDelta>(&published->notification.value)) {
          text += delta->delta;
        }
      }
    }
    return text;
  }
  std::vector<std::string> methodsSeen() const {
    std::vector<std::string> methods;
    for (const auto &event : seen) {
      if (const auto *published = std::get_if<Event::Notification>(&event.value)) {
        methods.push_back(published->notification.method());
      }
    }
    return methods;
  }

  // The order of these members matters, because C++ initialises them in the order of declaration:
  // the paths are built from `folder`, and `provider` takes its executor from `context`.
  kestro::testing::TempDir folder{"codex-client"};
  fs::path home = folder / "home";
  fs::path codexHome = folder / "codex-home";
  fs::path project = folder / "project";
  boost::asio::io_context context;
  // Moves only when the test says so: the restart delay is the one wait that matters here.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Provider provider;
  std::shared_ptr<RecordingLauncher> launcher;
  std::shared_ptr<CodexAppServer> client;
  // A placeholder that gives the member a value until the constructor body replaces it with the
  // client's stream.
  CodexAppServer::EventStream events = CodexAppServer::EventStream::unbounded();
  std::vector<Event> seen;
  JSONValue lastThread;
};

bool contains(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(CodexAppServerWithTheRealProgram, HandshakesAndRunsATurnToItsEnd) {
  RealCodex codex;
  // Two pieces, so the text has to arrive through deltas and be joined again: "Hello " and "from
  // the mock." give "Hello from the mock."
  codex.provider.enqueue(
      Provider::Reply::text(std::vector<std::string>{"Hello ", "from the mock."}));
  std::string threadId;
  CodexNotification completed;
  codex.run([&]() -> Awaitable<void> {
    codex.client->start();
    co_await codex.untilEvent<Event::Ready>();
    threadId = co_await codex.startThread();
    co_await codex.startTurn(threadId, "hi");
    completed = co_await codex.untilNotification("turn/completed");
  });

  // At least two messages, not exactly two, because the requests for the thread and the turn
  // follow the handshake in the same recording.
  auto first = codex.launcher->processes.at(0)->sent();
  ASSERT_GE(first.size(), 2u);
  // The client numbers its requests from 1, and the first one is always the handshake.
  EXPECT_EQ(first[0],
            (CodexIncomingMessage{CodexIncomingMessage::Request{
                CodexRequestId::number(1), "initialize",
                JSONValue::object({{"clientInfo", JSONValue::object({{"name", "Kestro"},
                                                                     {"version", "1.0.0"}})}})}}));
  EXPECT_EQ(first[1],
            (CodexIncomingMessage{CodexIncomingMessage::Notification{"initialized", {}}}));
  // Notifications (a configuration warning, say) may come before `ready`.
  ASSERT_FALSE(codex.seen.empty());
  EXPECT_EQ(codex.seen[0], (Event{Event::Started{1}}));
  EXPECT_NE(std::find(codex.seen.begin(), codex.seen.end(), Event{Event::Ready{1}}),
            codex.seen.end());

  const JSONValue &thread = codex.lastThread;
  EXPECT_EQ(*thread.path("cwd"), JSONValue(codex.project.string()));
  EXPECT_EQ(*thread.path("model"), JSONValue("mock-model"));
  EXPECT_NE(thread.path("reasoningEffort"), nullptr);
  // Read after `run` has shut the client down: the list of controlled threads outlives the
  // process.
  EXPECT_EQ(codex.client->controlledThreads(), std::vector<std::string>{threadId});

  const auto methods = codex.methodsSeen();
  // Each method must occur somewhere. Others may come too, and their order is not checked.
  for (const char *method : {"thread/started", "thread/status/changed", "turn/started",
                             "item/started", "item/agentMessage/delta", "item/completed"}) {
    EXPECT_TRUE(contains(methods, method)) << method;
  }
  const auto *end = std::get_if<CodexNotification::TurnCompleted>(&completed.value);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->threadId, threadId);
  EXPECT_EQ(end->status.value(), CodexTurnState::completed);
  EXPECT_EQ(codex.agentText(), "Hello from the mock.");
  EXPECT_TRUE(codex.client->runningControlledThreads().empty());
}

TEST(CodexAppServerWithTheRealProgram, AnAcceptedCommandApprovalRunsTheCommand) {
  RealCodex codex;
  const fs::path marker = codex.project / "approved.txt";
  // The provider's replies are used in the order queued: the first makes the program ask for
  // approval, and the second is the model's answer once the command has run.
  codex.provider.enqueue(
      Provider::Reply::escalatedCommand("touch " + marker.string(), "needs to leave the sandbox"));
  codex.provider.enqueue(Provider::Reply::text("Marked."));
  std::optional<CodexServerRequest> asked;
  std::string threadId;
  codex.run([&]() -> Awaitable<void> {
    codex.client->start();
    // There is no wait for Ready here, so the client has to cope with a request made right after
    // `start`.
    threadId = co_await codex.startThread();
    co_await codex.startTurn(threadId, "mark it");
    auto surfaced = co_await codex.untilEvent<Event::ServerRequest>();
    asked = surfaced.request;
    JSONValue accept = JSONValue::object({{"decision", "accept"}});
    std::string key = surfaced.request.key();
    co_await codex.client->respond(std::move(key), std::move(accept));
    // Waited for before `turn/completed` on purpose: the other way round, the first wait would
    // consume this notification and the second would never find it.
    co_await codex.untilNotification("serverRequest/resolved");
    co_await codex.untilNotification("turn/completed");
  });

  ASSERT_TRUE(asked);
  // The program numbers its own requests from 0, and the client's key puts "#" before a numeric
  // id.
  EXPECT_EQ(asked->key(), "#0");
  EXPECT_EQ(asked->kind.value(), CodexServerRequestCase::commandExecution);
  EXPECT_EQ(asked->threadId, threadId);
  EXPECT_EQ(*asked->params["reason"], JSONValue("needs to leave the sandbox"));
  // The file shows that the command was really executed and not merely reported as accepted.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(codex.client->pendingServerRequests().empty());
  EXPECT_EQ(codex.agentText(), "Marked.");
}

// A file-change request names only its item; the changes came with the item's start. A decline
// is taken although the request does not offer it.
TEST(CodexAppServerWithTheRealProgram, AFileChangeApprovalCarriesItsChangesAndCanBeDeclined) {
  RealCodex codex;
  codex.provider.enqueue(Provider::Reply::applyPatch("*** Add File: hello.txt\n+hi\n"));
  codex.provider.enqueue(Provider::Reply::text("Left it."));
  std::optional<CodexServerRequest> asked;
  codex.run([&]() -> Awaitable<void> {
    codex.client->start();
    std::string threadId = co_await codex.startThread();
    co_await codex.startTurn(threadId, "add a file");
    auto surfaced = co_await codex.untilEvent<Event::ServerRequest>();
    asked = surfaced.request;
    JSONValue decline = JSONValue::object({{"decision", "decline"}});
    std::string key = surfaced.request.key();
    co_await codex.client->respond(std::move(key), std::move(decline));
    co_await codex.untilNotification("turn/completed");
  });

  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind.value(), CodexServerRequestCase::fileChange);
  // A null pointer means that the field is absent: the changes below did not come from the
  // request's own parameters.
  EXPECT_EQ(asked->params["changes"], nullptr);
  // The relative path of the patch has become absolute under the project folder, and its "+hi"
  // line has become the content "hi\n".
  EXPECT_EQ(asked->fileChanges, (std::vector<CodexFileChange>{
                                    {(codex.project / "hello.txt").string(), "add", "hi\n"}}));
  EXPECT_FALSE(fs::exists(codex.project / "hello.txt"));
}

TEST(CodexAppServerWithTheRealProgram, AProcessKilledMidTurnIsRelaunchedAndResumesItsThread) {
  RealCodex codex;
  // This approval is never answered, so the turn is certain to be still open when the process is
  // killed.
  codex.provider.enqueue(Provider::Reply::escalatedCommand("true", "waits for an answer"));
  codex.provider.enqueue(Provider::Reply::text("Back again."));
  std::string threadId;
  Event::Exited exited;
  Event::ResumingAfterRestart resuming;
  std::optional<CodexIncomingMessage> resumeAnswer;
  std::vector<std::string> runningWhenKilled;
  codex.run([&]() -> Awaitable<void> {
    codex.client->start();
    threadId = co_await codex.startThread();
    co_await codex.startTurn(threadId, "wait for me");
    co_await codex.untilEvent<Event::ServerRequest>();
    // Taken before the kill, while the turn is still open.
    runningWhenKilled = codex.client->runningControlledThreads();

    // SIGKILL cannot be caught, so the program gets no chance to tidy up. It goes to the whole
    // group and so reaches the program's children too.
    System::signalProcessGroup(codex.launcher->processes.at(0)->processId(), SIGKILL);
    exited = co_await codex.untilEvent<Event::Exited>();
    // The restart is armed right after the event: let it reach its sleep, then end the delay.
    while (codex.clock->nextDeadline() != codex.clock->now() + 3s) {
      // Posting gives the context a turn, in which the client can arm its sleep. A loop without it
      // would spin on the same thread for ever. Advancing too early would be no better: a sleep
      // armed after the move would end 3 seconds later still, and nothing moves the clock again.
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    codex.clock->advance(3s);
    co_await codex.untilEvent<Event::Ready>();
    resuming = co_await codex.untilEvent<Event::ResumingAfterRestart>();

    auto &second = *codex.launcher->processes.at(1);
    // Zero can stand for "not found" because the client's ids start at 1.
    std::int64_t resumeId = 0;
    for (const auto &message : second.sent()) {
      if (const auto *request = std::get_if<CodexIncomingMessage::Request>(&message.value);
          request && request->method == "thread/resume") {
        EXPECT_EQ(request->params,
                  JSONValue::object({{"excludeTurns", true}, {"threadId", threadId}}));
        resumeId = *request->id.numberValue();
      }
    }
    if (resumeId == 0) {
      // Thrown, not asserted: the fatal ASSERT macros contain a plain `return`, which a coroutine
      // does not allow.
      throw std::runtime_error("no thread/resume was sent");
    }
    // The client sent this request by itself, so no caller in the test receives its result; the
    // answer is read from the recorded output instead.
    resumeAnswer = co_await second.answerTo(resumeId);
    // The resumed thread takes a new turn.
    co_await codex.startTurn(threadId, "again");
    co_await codex.untilNotification("turn/completed");
  });

  EXPECT_EQ(runningWhenKilled, std::vector<std::string>{threadId});
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 128 + 9 =
  // 137.
  EXPECT_EQ(exited.exit.status, 128 + SIGKILL);
  EXPECT_EQ(exited.restartingIn, std::optional<Duration>(3s));
  // One for the first launch and one for the relaunch.
  EXPECT_EQ(codex.client->processGeneration(), 2);
  EXPECT_EQ(resuming.threadIds, std::vector<std::string>{threadId});
  ASSERT_TRUE(resumeAnswer);
  EXPECT_TRUE(std::holds_alternative<CodexIncomingMessage::Response>(resumeAnswer->value));
  // The interrupted turn produced no text, so the reply to the second turn is all there is.
  EXPECT_EQ(codex.agentText(), "Back again.");
}

} // namespace
} // namespace kestro::codex
