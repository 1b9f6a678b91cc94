/*
 * Runs the client on an io_context the test drives itself, so pending work moves on when a method
 * here settles the loop or advances the clock. A test usually subscribes, calls startReady, and
 * then emits output through a FakeAgentProcess. Published events pile up in `events`, while calls
 * made of the client end in an Outcome. Subscribing before the start is what lets a test see the
 * started and ready events.
 */
#pragma once

// The app-server client over scripted processes in virtual time: the test plays the app-server
// through FakeAgentProcess, moves the clock, and reads the events the client published.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerEventPrinting.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeAgentProcess.hpp"

namespace kestro::codex::harness {

using namespace std::chrono_literals;
using kestro::testing::FakeAgentProcess;
using kestro::testing::FakeAgentProcessLauncher;

// How an asynchronous call ended, once it has.
struct Outcome {
  // Set last, after the value or the error, so a call that still waits reads false with both of
  // them empty.
  bool done = false;
  // A call that returns nothing leaves a default JSONValue here, so success still differs from
  // failure.
  std::optional<JSONValue> value;
  std::exception_ptr error;

  std::optional<CodexAppServerError> failure() const {
    return kestro::testing::errorAs<CodexAppServerError>(error);
  }
};

// Takes the client's own timeout, restart delay and line limit, so tests meet the bounds the
// client defines.
inline CodexAppServer::Configuration testConfiguration() {
  return {"Kestro", "1.2.3", CodexAppServer::defaultRequestTimeout, CodexAppServer::restartDelay,
          CodexAppServer::maxLineBytes};
}

class AppServerHarness {
public:
  explicit AppServerHarness(CodexAppServer::Configuration configuration = testConfiguration())
      : client(CodexAppServer::create(context.get_executor(), launcher, std::move(configuration),
                                      clock)) {}

  // The stream is cancelled first, then the shutdown runs to its end. The last round of ready
  // handlers must come while `events` still exists, because the collector writes to it through a
  // raw pointer.
  ~AppServerHarness() {
    if (stream) {
      stream->cancel();
    }
    auto ending = client->shutdown();
    runMain(context, std::move(ending));
    runReady(context);
  }

  // Starts collecting events into `events`.
  void subscribe() {
    stream = client->events();
    collect(*stream, &events);
  }
  // `into` must outlive the collector, which runs until the stream yields no event. Settling at
  // the end lets the collector reach its first wait before the test goes on.
  void collect(CodexAppServer::EventStream source, std::vector<CodexAppServerEvent> *into) {
    auto collector = [source, into]() -> Awaitable<void> {
      for (;;) {
        auto next = source.next();
        std::optional<CodexAppServerEvent> event = co_await std::move(next);
        if (!event) {
          co_return;
        }
        into->push_back(std::move(*event));
      }
    };
    spawnDetached(context.get_executor(), std::move(collector), "event collector");
    settle();
  }

  void settle() { runReady(context); }
  // Moving the clock makes timers due, and settling runs what they wake: advance(3s) after a crash
  // returns with the next process already launched.
  void advance(Duration duration) {
    clock->advance(duration);
    settle();
  }

  // Counts launches from 0, so the process after the first restart is 1; at() throws if it has not
  // been launched yet.
  FakeAgentProcess &process(std::size_t index) { return *launcher->processes.at(index); }
  FakeAgentProcess &latest() { return *launcher->processes.back(); }

  // Starts the client and answers `initialize` on its first process.
  void startReady() {
    client->start();
    settle();
    answerHandshake(latest());
  }
  // Takes the last message written as the `initialize` request, so call it before the client
  // writes anything else. The id is read from that message because ids keep counting across
  // restarts: in the resumption test the second process already gets its first resume as id 3.
  void answerHandshake(FakeAgentProcess &process) {
    auto messages = process.writtenMessages();
    ASSERT_FALSE(messages.empty());
    answer(process, *messages.back()["id"], JSONValue::object({}));
  }
  void answer(FakeAgentProcess &process, const JSONValue &id, const JSONValue &result) {
    process.emitLine(JSONValue::object({{"id", id}, {"result", result}}));
    settle();
  }

  // Runs `function()` (an asynchronous call of the client) in the background.
  template <typename F> std::shared_ptr<Outcome> call(F function) {
    // Shared by the test and the coroutine, as the call may still be waiting when this returns.
    auto outcome = std::make_shared<Outcome>();
    auto run = [outcome, function]() -> Awaitable<void> {
      try {
        // Called inside the try, so a throw while making the operation is kept as its error too.
        auto operation = function();
        if constexpr (std::is_void_v<typename decltype(operation)::value_type>) {
          co_await std::move(operation);
          outcome->value = JSONValue();
        } else {
          outcome->value = co_await std::move(operation);
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      outcome->done = true;
    };
    // The closure goes along with the coroutine, which reads its captures from it after every
    // suspension.
    spawnDetached(context.get_executor(), std::move(run), "client call");
    settle();
    return outcome;
  }
  std::shared_ptr<Outcome> request(std::string method,
                                   std::optional<JSONValue> params = std::nullopt,
                                   std::optional<Duration> timeout = std::nullopt) {
    // The copied pointer keeps the client alive as long as the request runs.
    auto target = client;
    return call(
        [target, method, params, timeout] { return target->request(method, params, timeout); });
  }

  // The published events of one kind.
  template <typename Case> std::vector<Case> eventsOf() const {
    // Holds copies, so the result stays valid when `events` grows later.
    std::vector<Case> found;
    for (const auto &event : events) {
      if (const auto *match = std::get_if<Case>(&event.value)) {
        found.push_back(*match);
      }
    }
    return found;
  }
  // The methods of the published notifications, in order.
  std::vector<std::string> notificationMethods() const {
    std::vector<std::string> methods;
    for (const auto &published : eventsOf<CodexAppServerEvent::Notification>()) {
      methods.push_back(published.notification.method());
    }
    return methods;
  }

  // The order of these members matters: the clock needs the context, and the client needs the
  // context, launcher and clock. Destruction runs backwards, so the context goes last.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<FakeAgentProcessLauncher> launcher = std::make_shared<FakeAgentProcessLauncher>();
  std::shared_ptr<CodexAppServer> client;
  std::optional<CodexAppServer::EventStream> stream;
  std::vector<CodexAppServerEvent> events;
};

// One JSON line of the app-server, with its line feed.
inline std::string line(const JSONValue &value) { return value.acpLineOrThrow() + "\n"; }

inline JSONValue notification(std::string_view method, JSONValue params) {
  return JSONValue::object({{"method", method}, {"params", std::move(params)}});
}
// The id may be a number or a string, and the client keeps them apart: 1 has the key "#1", "0" the
// key "$0".
inline JSONValue serverRequest(JSONValue id, std::string_view method, JSONValue params) {
  return JSONValue::object(
      {{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
}

} // namespace kestro::codex::harness
