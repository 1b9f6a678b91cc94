/*
 * Wires a connector, its app-server client, the task store and a token registry onto one
 * io_context and one virtual clock, with a fake launcher in place of the real program. Tests start
 * an operation, find the request it wrote, feed back an answer and read the result. The helpers
 * that write a line or start an operation run the ready work before returning, so what follows
 * from it can be checked on the next line. Requests are matched to answers through a shared set of
 * answered ids. The handshake has to come first, because the later helpers read from a launched
 * process.
 */
#pragma once

// The Codex connector over a real app-server client on a scripted process, a real task store
// and a real token registry, in virtual time. The test plays the app-server: it answers the
// requests the connector sent (by method) and writes notifications and server requests.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServerHarness.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "support/TempDir.hpp"

namespace kestro::codex::harness {

// How a connector operation ended, once it has.
struct OperationOutcome {
  bool done = false;
  // Stays empty when the operation failed, and also when it succeeded but returns nothing.
  std::optional<ConnectorOutcome> value;
  std::exception_ptr error;

  // An empty string means no error so far, which is also what an unfinished operation gives, so
  // check `done` first.
  std::string message() const {
    if (auto failure = kestro::testing::errorAs<ConnectorError>(error)) {
      return failure->message();
    }
    if (auto failure = kestro::testing::errorAs<CodexAppServerError>(error)) {
      return failure->message();
    }
    return error ? "other error" : "";
  }
};

// The connector and the notification reader hold raw pointers into this object, so it has to stay
// where it was built; the io_context member already rules out copying.
class ConnectorHarness {
public:
  explicit ConnectorHarness(bool sharedDesktop = false) {
    std::filesystem::create_directories(project);
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.outsideProjects.homeDirectory = dir.path().string();
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    configuration.autoApproveURL = dir / "auto-approve.json";
    configuration.phoneTasksURL = phoneTasksFile();
    configuration.clock = clock;
    store = TaskStore::make(context.get_executor(), configuration);
    // The stream is taken before the connector exists, not when the reader first runs.
    auto stream = std::make_shared<TaskEventStream>(store->events());
    auto *sink = &notified;
    // Keeps the events that carry a push and drops the others; it returns when the stream ends.
    auto reader = [stream, sink]() -> Awaitable<void> {
      for (;;) {
        std::optional<kestro::Event> event = co_await stream->next();
        if (!event) {
          co_return;
        }
        if (event->kind == kestro::Event::Kind::notify && event->notify) {
          sink->push_back(*event->notify);
        }
      }
    };
    subscriber = spawnTask(context.get_executor(), std::move(reader), "notifications");
    tokens = TaskContextRegistry::create(clock);
    client = CodexAppServer::create(context.get_executor(), launcher, testConfiguration(), clock);
    CodexConnector::Configuration settings;
    settings.server = client;
    settings.store = store;
    settings.clock = clock;
    auto *seen = &statuses;
    settings.statusObserver = [seen](const CodexConnector::Status &status) {
      seen->push_back(status);
    };
    // Reads the member at each call, so a test may set `tools` after construction; until then the
    // connector gets none.
    settings.tools = [this]() { return tools; };
    settings.registry = tokens;
    settings.sharedDesktop = sharedDesktop;
    connector = CodexConnector::make(context.get_executor(), settings);
  }

  // Stops from the outside in: the connector while its client and store still work, then the
  // client, the reader and the store. The reader is cancelled and run to its end here because it
  // writes to `notified`, which is destroyed before the context that would otherwise still hold
  // the suspended coroutine.
  ~ConnectorHarness() {
    auto stopping = connector->stop();
    runMain(context, std::move(stopping));
    auto ending = client->shutdown();
    runMain(context, std::move(ending));
    subscriber.cancel();
    runReady(context);
    auto closing = store->shutdown();
    runMain(context, std::move(closing));
    runReady(context);
  }

  void settle() { runReady(context); }

  // The id the phone knows a request of the current app-server by.
  std::string phoneId(const std::string &key) const { return key + "@" + client->processLife(); }

  // The newest process, so after a relaunch the helpers below see that one's messages and not the
  // earlier ones. At least one launch must have happened.
  FakeAgentProcess &process() { return *launcher->processes.back(); }

  // Starts the connector and completes the handshake; the model list stays unanswered unless
  // `models` is given.
  void startReady(std::optional<JSONValue> models = std::nullopt) {
    connector->start();
    // The connector has to run first, or there is no initialize request yet for `answer` to find.
    settle();
    answer("initialize", JSONValue::object({}));
    if (models) {
      answer("model/list", *models);
    }
  }

  // The requests written to the app-server with that method, oldest first.
  std::vector<JSONValue> sent(std::string_view method) {
    std::vector<JSONValue> found;
    for (const auto &message : process().writtenMessages()) {
      if (const auto *name = message["method"];
          name && name->stringValue() && *name->stringValue() == method) {
        found.push_back(message);
      }
    }
    return found;
  }
  // Includes notifications as well as requests, since it looks at the method name alone.
  std::vector<std::string> sentMethods() {
    std::vector<std::string> methods;
    for (const auto &message : process().writtenMessages()) {
      if (const auto *name = message["method"]; name && name->stringValue()) {
        methods.push_back(*name->stringValue());
      }
    }
    return methods;
  }
  // The answers written to server requests (messages with an id and no method).
  std::vector<JSONValue> answers() {
    std::vector<JSONValue> found;
    for (const auto &message : process().writtenMessages()) {
      if (message["method"] == nullptr) {
        found.push_back(message);
      }
    }
    return found;
  }

  // Answers the oldest unanswered request of that method.
  void answer(std::string_view method, const JSONValue &result) {
    // Walks the requests from oldest to newest and takes the first whose id is not yet in
    // `answered`. With two requests of one method outstanding, the first call answers the older
    // and the second call the newer. The method must be one sent with an id.
    for (const auto &message : sent(method)) {
      const JSONValue id = *message["id"];
      if (answered.insert(id.acpLineOrThrow()).second) {
        process().emitLine(JSONValue::object({{"id", id}, {"result", result}}));
        settle();
        return;
      }
    }
    // Marks the test as failed but lets it go on, so later checks may fail as a consequence.
    ADD_FAILURE() << "no unanswered " << method << " request";
  }
  // Draws on the same set of ids as `answer`, so a request gets a result or an error, not both.
  void fail(std::string_view method, std::int64_t code, std::string message) {
    for (const auto &request : sent(method)) {
      const JSONValue id = *request["id"];
      if (answered.insert(id.acpLineOrThrow()).second) {
        process().emitLine(JSONValue::object(
            {{"id", id}, {"error", JSONValue::object({{"code", code}, {"message", message}})}}));
        settle();
        return;
      }
    }
    ADD_FAILURE() << "no unanswered " << method << " request";
  }
  void emit(std::string_view method, JSONValue params) {
    process().emitLine(notification(method, std::move(params)));
    settle();
  }
  // The id here is the app-server's own and is not recorded in `answered`; the connector's reply
  // shows up in `answers()`.
  void emitRequest(JSONValue id, std::string_view method, JSONValue params) {
    process().emitLine(serverRequest(std::move(id), method, std::move(params)));
    settle();
  }

  // Runs the operation as a detached coroutine and returns after the first settle, often before it
  // is finished. A `start` comes back with `done` false while thread/start is unanswered, and the
  // same outcome object is filled in by later `answer` calls.
  template <typename F> std::shared_ptr<OperationOutcome> call(F function) {
    auto outcome = std::make_shared<OperationOutcome>();
    auto run = [outcome, function]() -> Awaitable<void> {
      try {
        auto operation = function();
        // A void operation has no value to assign, so the two cases must be split at compile time.
        if constexpr (std::is_void_v<typename decltype(operation)::value_type>) {
          co_await std::move(operation);
        } else {
          outcome->value = co_await std::move(operation);
        }
      } catch (...) {
        // Nobody awaits the detached coroutine, so the exception is stored for the test to
        // inspect.
        outcome->error = std::current_exception();
      }
      outcome->done = true;
    };
    spawnDetached(context.get_executor(), std::move(run), "connector call");
    settle();
    return outcome;
  }

  std::shared_ptr<OperationOutcome> start(std::string prompt, ModelSelection selection = {},
                                          std::optional<std::string> folder = std::nullopt) {
    // The lambda owns copies of the pointer and the request, because the operation may go on after
    // this function has returned.
    auto target = connector;
    auto path = folder.value_or(project.string());
    StartRequest request{path, std::move(prompt), {}, std::move(selection)};
    return call([target, request] { return target->start(request); });
  }
  std::shared_ptr<OperationOutcome> followUp(std::string taskId, std::string prompt,
                                             ImageFiles images = {}) {
    auto target = connector;
    FollowUpRequest request{std::move(taskId), std::move(prompt), std::move(images)};
    return call([target, request] { return target->followUp(request); });
  }
  std::shared_ptr<OperationOutcome> approve(std::string taskId, std::string requestId,
                                            Command::Approve::Decision decision,
                                            std::optional<ApprovalAnswers> answers = std::nullopt) {
    auto target = connector;
    ApproveRequest request{std::move(taskId), std::move(requestId), decision, std::move(answers)};
    return call([target, request] { return target->approve(request); });
  }

  // Starts a task whose thread is "t1" and whose turn "turn-1" runs.
  void startRunningTask() {
    auto started = start("Fix the bug");
    answer("thread/start", JSONValue::object({{"thread", JSONValue::object({{"id", "t1"}})},
                                              {"cwd", project.string()},
                                              {"model", "gpt-5"},
                                              {"reasoningEffort", nullptr}}));
    answer("turn/start", JSONValue::object({}));
    // A fatal assertion leaves this helper but not the calling test, which would carry on without
    // a running task.
    ASSERT_TRUE(started->done);
    ASSERT_FALSE(started->error) << started->message();
    // Sent after `start` has finished; it supplies the turn id that `commandRequestParams` refers
    // to.
    emit("turn/started",
         JSONValue::object({{"threadId", "t1"}, {"turn", JSONValue::object({{"id", "turn-1"}})}}));
  }

  std::optional<TaskRecord> task(const std::string &id) { return store->task(id); }
  std::filesystem::path phoneTasksFile() const { return dir / "support" / "phone-tasks.json"; }

  // Order matters from here on: `project` is built from `dir`, and `clock` from `context`.
  kestro::testing::TempDir dir{"codex-connector"};
  std::filesystem::path project = dir / "demo";
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<FakeAgentProcessLauncher> launcher = std::make_shared<FakeAgentProcessLauncher>();
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> tokens;
  std::shared_ptr<CodexAppServer> client;
  std::shared_ptr<CodexConnector> connector;
  std::optional<AgentToolsConfiguration> tools;
  std::vector<CodexConnector::Status> statuses;
  // The pushes the store sent, oldest first.
  std::vector<Notify> notified;
  TaskHandle subscriber;
  std::set<std::string> answered;
};

// The parameters of the app-server's request to run a shell command in thread `threadId`.
inline JSONValue commandRequestParams(std::string threadId = "t1") {
  // The default thread and the fixed turn match what `startRunningTask` sets up, so the request
  // belongs to that running turn.
  return JSONValue::object({{"threadId", std::move(threadId)},
                            {"turnId", "turn-1"},
                            {"itemId", "item-1"},
                            {"command", "/bin/bash -lc 'touch done'"},
                            {"cwd", "/work/demo"},
                            {"reason", "to mark it"}});
}

} // namespace kestro::codex::harness
