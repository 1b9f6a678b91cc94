/*
 * Presents the bridge's HTTP endpoints as a process with stdin, stdout and an exit. Text written
 * to the handle is cut into lines, and each parsed message goes through `send`, which first makes
 * sure a session is open. What comes back reaches the reader through one output queue, filled by
 * the poll loop and by the locally answered `initialize`. Both directions share one state object,
 * whose closed flag, exit value and waiter lists decide how waiting coroutines end. Nothing is
 * polled until the client has sent `initialized`.
 */
#include "connectors/codex/CodexBridgeProcess.hpp"

#include <boost/asio/post.hpp>

#include <optional>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro::codex {

namespace {

// Only `rejected` puts the status into its text; the other kinds ignore it. The last return covers
// a value outside the enum.
std::string caseName(CodexBridgeError::Kind kind, int status) {
  switch (kind) {
  case CodexBridgeError::Kind::rejected:
    return "rejected(" + std::to_string(status) + ")";
  case CodexBridgeError::Kind::closed:
    return "closed";
  case CodexBridgeError::Kind::invalidMessage:
    return "invalidMessage";
  }
  return "unknown";
}

// What "/connect" yields: `session` goes into the body of each later poll and send, `initialize`
// is kept to answer the client's own request.
struct Handshake {
  std::string session;
  JSONValue initialize;
};

// One connection to the bridge, shared by a handle's writer, its receive loop and its closing.
// Lives on the handle's executor; every step re-checks `closed` after a wait.
class RemoteState : public std::enable_shared_from_this<RemoteState> {
public:
  RemoteState(Executor executor, DesktopBridgeDescriptor descriptor, std::shared_ptr<Clock> clock)
      : executor_(std::move(executor)), descriptor_(std::move(descriptor)),
        http_(BeastHTTPClient::Configuration{.clock = clock}) {}

  // Unbounded because `emit` is a plain function and cannot wait for the reader to make room.
  AsyncQueue<std::string> output = AsyncQueue<std::string>::unbounded();

  Awaitable<void> send(JSONValue message) {
    if (closed_) {
      throw CodexBridgeError(CodexBridgeError::Kind::closed);
    }
    // Every message waits for the handshake, so the first write opens the session, and a failed
    // connection surfaces here as the writer's exception.
    Handshake handshake = co_await connect();
    const JSONValue *method = message["method"];
    const std::string *name = method ? method->stringValue() : nullptr;
    if (name && *name == "initialize") {
      const JSONValue *id = message["id"];
      if (id == nullptr) {
        throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
      }
      // The stored result goes out under the client's own id: a request with id 1 puts
      // {"id":1,"result":…} on the output, and nothing is posted for it.
      emit(JSONValue::object({{"id", *id}, {"result", handshake.initialize}}));
      co_return;
    }
    if (name && *name == "initialized") {
      if (!polling_) {
        // Set before the spawn, so a repeated `initialized` cannot start a second loop polling the
        // same session.
        polling_ = true;
        // The state owns the task scope, so a strong pointer in the spawned closure would make the
        // two own each other. The loop takes a strong one only once it runs.
        std::weak_ptr<RemoteState> weak = weak_from_this();
        tasks_.spawn(
            executor_,
            [weak]() -> Awaitable<void> {
              if (auto self = weak.lock()) {
                co_await self->pollLoop();
              }
            },
            "bridge poll loop");
      }
      co_return;
    }
    std::string path = "/send";
    JSONValue body = JSONValue::object({{"session", handshake.session}, {"message", message}});
    co_await post(std::move(path), std::move(body));
  }

  void close(std::int32_t status) {
    if (closed_) {
      return;
    }
    // Set before anything is woken, so that a resumed coroutine sees the closed state. The first
    // close wins: `terminate` after a failed poll leaves the exit at -1.
    closed_ = true;
    tasks_.cancel();
    output.finish();
    // Has to precede the resumes: `waitForExit` loops until there is an exit value and would
    // otherwise register again.
    exit_ = AgentProcessExit{status, std::nullopt};
    // The list is moved out first, so a waiter that registers again while being resumed cannot
    // change the vector under this loop.
    for (auto &waiter : std::exchange(exitWaiters_, {})) {
      waiter.resume();
    }
    for (auto &waiter : std::exchange(connectWaiters_, {})) {
      waiter.resume();
    }
  }

  // Defers the close to the executor instead of running it in the caller's stack; the captured
  // pointer keeps the state alive until then.
  void scheduleClose(std::int32_t status) {
    boost::asio::post(executor_, [self = shared_from_this(), status] { self->close(status); });
  }

  Awaitable<AgentProcessExit> waitForExit() {
    while (!exit_) {
      OneShot<void> exited;
      // Registered before the wait, so that a close finds it in the list. A caller that comes
      // after the exit skips the loop and gets the stored value at once.
      exitWaiters_.push_back(exited);
      auto wait = exited.value();
      co_await std::move(wait);
    }
    co_return *exit_;
  }

private:
  // The one connection attempt of this handle; callers that come while it runs wait for it, and
  // a failed attempt fails every later call the same way.
  Awaitable<Handshake> connect() {
    // Looks at the outcome again after each wake-up: success and failure are both final, and only
    // a caller that finds no outcome and no running attempt goes on to connect.
    for (;;) {
      if (handshake_) {
        co_return *handshake_;
      }
      if (connectFailure_) {
        std::rethrow_exception(connectFailure_);
      }
      if (!connecting_) {
        break;
      }
      // `close` wakes the waiters while the attempt may still be running; without this check they
      // would queue up again.
      if (closed_) {
        throw CodexBridgeError(CodexBridgeError::Kind::closed);
      }
      OneShot<void> done;
      connectWaiters_.push_back(done);
      auto wait = done.value();
      co_await std::move(wait);
    }
    // No wait lies between leaving the loop and this line, so two callers on the executor cannot
    // both start an attempt.
    connecting_ = true;
    try {
      std::string path = "/connect";
      JSONValue empty = JSONValue::object({});
      JSONValue answer = co_await post(std::move(path), std::move(empty));
      const JSONValue *session = answer["session"];
      const JSONValue *initialize = answer["initialize"];
      if (!session || !session->stringValue() || !initialize) {
        throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
      }
      handshake_ = Handshake{*session->stringValue(), *initialize};
    } catch (...) {
      // Kept rather than thrown at once, because the flag must be cleared and the waiters woken
      // first. It also catches a refused status or a bad port from `post`.
      connectFailure_ = std::current_exception();
    }
    connecting_ = false;
    for (auto &waiter : std::exchange(connectWaiters_, {})) {
      waiter.resume();
    }
    if (connectFailure_) {
      std::rethrow_exception(connectFailure_);
    }
    co_return *handshake_;
  }

  Awaitable<void> pollLoop() {
    Handshake handshake;
    try {
      handshake = co_await connect();
    } catch (...) {
      // The loop has no caller to throw to, so its failures show as exit status -1 and the end of
      // the output.
      close(-1);
      co_return;
    }
    while (!closed_) {
      std::optional<JSONValue> answer;
      try {
        std::string path = "/poll";
        JSONValue body = JSONValue::object({{"session", handshake.session}});
        answer = co_await post(std::move(path), std::move(body));
      } catch (...) {
        close(-1);
        co_return;
      }
      // Only an array is a valid poll answer. An empty one emits nothing and leads straight to the
      // next poll.
      const JSONValue::Array *messages = answer->arrayValue();
      if (messages == nullptr) {
        close(-1);
        co_return;
      }
      for (const auto &message : *messages) {
        emit(message);
      }
    }
  }

  // Sends one JSON body and returns the parsed answer. Anything but status 200 throws, even
  // another success code: 204 gives "rejected(204)".
  Awaitable<JSONValue> post(std::string path, JSONValue body) {
    if (closed_) {
      throw CodexBridgeError(CodexBridgeError::Kind::closed);
    }
    if (descriptor_.port < 1 || descriptor_.port > 65535) {
      throw CodexBridgeError(CodexBridgeError::Kind::invalidMessage);
    }
    HTTPRequest request = HTTPRequest::loopbackPost(descriptor_.port, path, body.acpLineOrThrow());
    request.headers = {{"Authorization", "Bearer " + descriptor_.token},
                       {"Content-Type", "application/json"}};
    auto exchange = http_.send(std::move(request));
    HTTPResponse response = co_await std::move(exchange);
    if (response.status != 200) {
      throw CodexBridgeError(CodexBridgeError::Kind::rejected, response.status);
    }
    co_return JSONValue::parse(response.body);
  }

  void emit(const JSONValue &message) {
    // An answer may arrive after the handle was closed during the request; its messages are
    // dropped because the output is already finished.
    if (closed_) {
      return;
    }
    try {
      output.push(message.acpLineOrThrow() + "\n");
    } catch (...) {
      // A value that cannot be encoded is skipped.
    }
  }

  Executor executor_;
  DesktopBridgeDescriptor descriptor_;
  BeastHTTPClient http_;
  std::optional<Handshake> handshake_;
  // Never cleared, so a handle whose connection failed stays unusable and a new attempt needs a
  // new handle.
  std::exception_ptr connectFailure_;
  bool connecting_ = false;
  std::vector<OneShot<void>> connectWaiters_;
  bool polling_ = false;
  bool closed_ = false;
  TaskScope tasks_;
  std::optional<AgentProcessExit> exit_;
  std::vector<OneShot<void>> exitWaiters_;
};

class CodexBridgeProcessHandle final : public AgentProcess {
public:
  explicit CodexBridgeProcessHandle(std::shared_ptr<RemoteState> state)
      : state_(std::move(state)) {}

  Awaitable<std::optional<std::string>> readStdout() override {
    auto next = state_->output.next();
    co_return co_await std::move(next);
  }

  // Splits the data at newlines and sends the pieces one after another, so their order holds. No
  // remainder is kept between calls: an unterminated last piece is parsed as a whole message. For
  // "a\n\nb" the pieces are 0–1, an empty one at 2 that is skipped, and 3–4; `start` then becomes
  // 5, past the size of 4, and the loop ends.
  Awaitable<void> writeStdin(std::string data) override {
    // The local copy keeps the state alive across the waits even if the handle drops its own.
    auto state = state_;
    std::size_t start = 0;
    while (start <= data.size()) {
      auto end = data.find('\n', start);
      if (end == std::string::npos) {
        end = data.size();
      }
      if (end > start) {
        JSONValue message = JSONValue::parse(std::string_view(data).substr(start, end - start));
        co_await state->send(std::move(message));
      }
      start = end + 1;
    }
  }

  void terminate() override { state_->scheduleClose(0); }

  Awaitable<AgentProcessExit> waitForExit() override {
    auto state = state_;
    try {
      co_return co_await state->waitForExit();
    } catch (const boost::system::system_error &error) {
      rethrowIfCancelled(error);
      // A system error that `rethrowIfCancelled` does not throw again is reported as an exit of
      // -1, so the caller still gets an exit value.
      co_return AgentProcessExit{-1, std::nullopt};
    }
  }

private:
  std::shared_ptr<RemoteState> state_;
};

} // namespace

CodexBridgeError::CodexBridgeError(Kind kind, int status)
    : Error(caseName(kind, status)), kind_(kind), status_(status) {}

std::shared_ptr<AgentProcess> CodexBridgeProcessLauncher::launch(const Executor &executor) const {
  // Each launch gets a state of its own, and with it a separate session, output queue and exit.
  auto state = std::make_shared<RemoteState>(executor, descriptor_, clock_);
  return std::make_shared<CodexBridgeProcessHandle>(std::move(state));
}

} // namespace kestro::codex
