/*
 * Moves JSON messages between three parties: the desktop app's descriptors, a child process and
 * one agent client on a local HTTP server. Two reader tasks cut the byte streams into lines and
 * hand each message that parses to the router, and `/send` hands it the agent's; the deliveries it
 * returns go out through `deliver`. Messages for the agent answer a waiting poll or sit in a
 * bounded queue, both kept in `State`. `run` checks the folder, starts the child and the server,
 * and only then spawns the readers; the child's exit starts the teardown.
 */
#include "connectors/codex/CodexDesktopBridgeHost.hpp"

#include <span>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/AgentSubprocess.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/rpc/ReadableHandle.hpp"
#include "connectors/codex/CodexBridgeRouter.hpp"
#include "platform/Console.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Hex.hpp"

namespace kestro::codex {

namespace fs = std::filesystem;
using Response = LocalHookServer::Response;
using Reply = LocalHookServer::Reply;

namespace {

// A version-4 UUID from the secure random source.
std::string randomUUID() {
  auto bytes = crypto::randomBytes(16);
  // The high half of byte 6 carries the version: 0xAB is masked to 0x0B and becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 carry the variant and must be binary 10: 0xFF is masked to 0x3F and
  // becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuidText(std::span<const std::uint8_t, 16>(bytes.data(), 16));
}

// Compares without stopping at the first difference, so the time taken tells nothing of the
// token.
bool sameSecret(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front because the loop walks only `given`; a correct but
  // shortened token has no differing byte to find.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t index = 0; index < given.size(); ++index) {
    // The modulo keeps the index inside `expected` when `given` is longer. `expected` must not be
    // empty; the caller's starts with "Bearer ".
    difference |= static_cast<unsigned char>(given[index] ^ expected[index % expected.size()]);
  }
  return difference == 0;
}

// A parse failure becomes an empty result, so the readers can skip the line and the HTTP routes
// can answer with an error status.
std::optional<JSONValue> decodeLine(const std::string &line) {
  try {
    return JSONValue::parse(line);
  } catch (...) {
    return std::nullopt;
  }
}

// Encoding is done inside the `try`, so a value that cannot be encoded gives the client a 500
// instead of an exception out of the handler.
Response json(const JSONValue &value) {
  try {
    return Response::json(value.acpLineOrThrow());
  } catch (...) {
    return Response::text(500, "encode failed");
  }
}

Response bridgeClosed() { return Response::text(503, "bridge closed"); }

} // namespace

// Given "ab\ncd" this returns "ab" and keeps "cd"; a following "e\n\n" then returns "cde" and an
// empty line.
std::vector<std::string> BridgeLineBuffer::append(std::string_view chunk) {
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
    // The first line feed after an overflow ends the dropped line: its tail is not returned, and
    // clearing the flag lets the next line through. A line of exactly `maxLineBytes` is still
    // accepted.
    if (!discarding && end - start <= maxLineBytes) {
      lines.push_back(buffer.substr(start, end - start));
    }
    discarding = false;
    start = end + 1;
  }
  buffer.erase(0, start);
  // Only an unfinished line is left here. Throwing it away once it is too long bounds what is kept
  // between calls, and the flag remembers that its remainder must go too.
  if (buffer.size() > maxLineBytes) {
    buffer.clear();
    discarding = true;
  }
  return lines;
}

// Held by `shared_ptr` because coroutines outlive the calls that start them: the reader tasks keep
// a strong reference, the server's handler a weak one.
struct CodexDesktopBridgeHost::State : std::enable_shared_from_this<State> {
  State(Executor executor, Options options)
      : executor(std::move(executor)), options(std::move(options)), instance(randomUUID()),
        token(randomUUID() + randomUUID()) {}

  Executor executor;
  Options options;
  const std::string instance;
  const std::string token; // never logged
  CodexBridgeRouter router;
  std::shared_ptr<AgentSubprocess> process;
  std::unique_ptr<LocalHookServer> server;
  // Empty until the server has started; no descriptor can be published before that.
  std::optional<std::uint16_t> port;
  bool published = false;
  std::deque<JSONValue> agentQueue;
  // The encoded size of what `agentQueue` holds. Change the two together, since the limit in
  // `queueForAgent` relies on this count.
  std::size_t agentQueueBytes = 0;
  // The one poll still waiting for an answer. It is taken out of the field before it is answered,
  // so no later message tries to use it again.
  std::shared_ptr<LocalHookServer::Hold> pollHold;
  TaskScope tasks;

  void terminateProgram() {
    if (process) {
      process->terminate();
    }
  }

  void writeDesktop(const std::string &line) const {
    System::writeWholeIgnoringErrors(options.desktopOutput, line);
  }

  // Sends the deliveries one after another, in the router's order. An encoding error, a missing
  // child or a failed write throws and leaves the rest unsent; both callers respond by terminating
  // the child.
  Awaitable<void> deliver(std::vector<CodexBridgeRouter::Delivery> deliveries) {
    for (auto &delivery : deliveries) {
      std::string line = delivery.message.acpLineOrThrow() + "\n";
      switch (delivery.kind) {
      case CodexBridgeRouter::Delivery::Kind::upstream: {
        if (!process) {
          throw Error("Codex bridge: no upstream program to write to");
        }
        // The local copy keeps the subprocess object alive while the write is suspended, whatever
        // happens to `process` meanwhile.
        auto program = process;
        co_await program->writeStdin(std::move(line));
        break;
      }
      case CodexBridgeRouter::Delivery::Kind::desktop:
        writeDesktop(line);
        break;
      case CodexBridgeRouter::Delivery::Kind::agent:
        queueForAgent(delivery.message, line.size());
        break;
      }
    }
  }

  void queueForAgent(const JSONValue &message, std::size_t size) {
    // A poll is held only while the queue is empty, so answering it directly cannot overtake an
    // older message.
    if (pollHold) {
      auto hold = std::exchange(pollHold, nullptr);
      JSONValue batch = JSONValue::Array{message};
      // If the hold no longer takes an answer, the message falls through to the queue instead of
      // being lost.
      if (hold->answer(json(batch))) {
        return;
      }
    }
    // Both limits must hold: with 511 messages waiting one more fits if its bytes do, with 512 it
    // is refused however small it is.
    if (agentQueue.size() < maxQueuedMessages && agentQueueBytes + size <= maxQueuedBytes) {
      agentQueue.push_back(message);
      agentQueueBytes += size;
      return;
    }
    // The agent is too far behind: cut it off rather than grow.
    router.detach();
    agentQueue.clear();
    agentQueueBytes = 0;
  }

  void publishIfReady() {
    // Needs the answered handshake and a bound port, and publishes once per run. The flag is set
    // only after `publish` returns, so a throw leaves it open for another try.
    if (!router.initializeResult() || published || !port) {
      return;
    }
    try {
      DesktopBridgeDescriptor descriptor{*port, token, PlatformProcess::currentPID(),
                                       PlatformProcess::parentPID(), instance};
      descriptor.publish(options.directory);
      published = true;
    } catch (...) {
      // Tried again after the next delivered line.
    }
  }

  // One message from the desktop app or the real program.
  Awaitable<void> accept(const JSONValue &message, bool fromDesktop) {
    auto deliveries = fromDesktop ? router.desktop(message) : router.upstream(message);
    try {
      co_await deliver(std::move(deliveries));
    } catch (...) {
      // Ending the child is how a failed delivery closes the whole bridge: `run` is waiting for
      // that exit and then tears everything down.
      terminateProgram();
      co_return;
    }
    // Comes after the delivery, so the messages this one caused are written out before the
    // descriptor appears.
    publishIfReady();
  }

  Awaitable<void> readDesktop(AsyncQueue<std::string> chunks) {
    BridgeLineBuffer lines;
    for (;;) {
      auto next = chunks.next();
      std::optional<std::string> chunk = co_await std::move(next);
      // No chunk means the queue has ended, which the input handler in `run` brings about when the
      // desktop's input closes.
      if (!chunk) {
        break;
      }
      for (const auto &line : lines.append(*chunk)) {
        if (auto message = decodeLine(line)) {
          co_await accept(*message, true);
        }
      }
    }
    // The desktop app is gone: so is the bridge.
    terminateProgram();
  }

  Awaitable<void> readUpstream(std::shared_ptr<AgentSubprocess> program) {
    BridgeLineBuffer lines;
    for (;;) {
      std::optional<std::string> chunk;
      try {
        auto read = program->readStdout();
        chunk = co_await std::move(read);
      } catch (const boost::system::system_error &error) {
        // Cancellation has to pass through so that the task scope can stop this reader. Other read
        // errors leave `chunk` empty and count as the end of the output.
        rethrowIfCancelled(error);
      } catch (const Error &) {
      }
      if (!chunk) {
        co_return;
      }
      for (const auto &line : lines.append(*chunk)) {
        if (auto message = decodeLine(line)) {
          co_await accept(*message, false);
        }
      }
    }
  }

  Awaitable<Reply> handle(LocalHookServer::Request request) {
    const auto authorization = request.header("authorization");
    // Checked before the path is looked at, so even an unknown route answers 401 without the
    // token.
    if (!authorization || !sameSecret(*authorization, "Bearer " + token)) {
      co_return Response::text(401, "unauthorized");
    }
    if (request.path == "/status") {
      co_return json(JSONValue::object(
          {{"ready", router.initializeResult().has_value()}, {"instance", instance}}));
    }
    if (request.path == "/connect") {
      if (!router.initializeResult()) {
        co_return Response::text(503, "desktop handshake pending");
      }
      std::string session = randomUUID();
      auto replay = router.attach(session);
      // The replay replaces the queue, so nothing left over for an earlier session reaches the new
      // one.
      agentQueue.assign(replay.begin(), replay.end());
      agentQueueBytes = 0;
      for (const auto &message : replay) {
        try {
          agentQueueBytes += message.acpLineOrThrow().size();
        } catch (...) {
        }
      }
      if (pollHold) {
        // Releases the previous client's waiting poll with a 409, so it learns at once that its
        // session has been taken over.
        std::exchange(pollHold, nullptr)->answer(Response::text(409, "replaced"));
      }
      co_return json(
          JSONValue::object({{"session", session}, {"initialize", *router.initializeResult()}}));
    }
    if (request.path == "/send") {
      std::optional<JSONValue> body = decodeLine(request.body);
      const JSONValue *session = body ? (*body)["session"] : nullptr;
      const JSONValue *message = body ? (*body)["message"] : nullptr;
      // The session must be a string while the message may be any JSON value:
      // {"session":"s","message":{}} passes, {"session":1,"message":{}} gets a 400.
      if (!session || !session->stringValue() || !message) {
        co_return Response::text(400, "invalid message");
      }
      std::vector<CodexBridgeRouter::Delivery> deliveries;
      try {
        deliveries = router.agent(*message, *session->stringValue());
      } catch (const CodexBridgeRouter::Failure &) {
        co_return Response::text(409, "stale or unsupported command");
      }
      try {
        co_await deliver(std::move(deliveries));
      } catch (...) {
        terminateProgram();
        co_return Response::text(503, "Codex upstream unavailable");
      }
      // Confirms only that the deliveries were carried out; messages for the agent come back
      // through `/poll`.
      co_return Response::json("{}");
    }
    if (request.path == "/poll") {
      std::optional<JSONValue> body = decodeLine(request.body);
      if (!body) {
        co_return Response::text(409, "stale session");
      }
      std::optional<std::string> session;
      if (const JSONValue *given = (*body)["session"]; given && given->stringValue()) {
        session = *given->stringValue();
      }
      if (session != router.agentSession()) {
        co_return Response::text(409, "stale session");
      }
      // The whole backlog goes out as one array, in arrival order, and the byte count returns to
      // zero with it.
      if (!agentQueue.empty()) {
        JSONValue::Array batch(agentQueue.begin(), agentQueue.end());
        agentQueue.clear();
        agentQueueBytes = 0;
        co_return json(JSONValue(std::move(batch)));
      }
      if (pollHold) {
        // A newer poll takes the place of an older one, which ends with an empty batch. This keeps
        // a single hold to answer.
        std::exchange(pollHold, nullptr)->answer(Response::json("[]"));
      }
      pollHold = std::make_shared<LocalHookServer::Hold>(pollHoldLimit,
                                                         [] { return Response::json("[]"); });
      co_return pollHold;
    }
    co_return Response::text(404, "unknown route");
  }

  Awaitable<std::int32_t> run() {
    // A private folder, or nothing starts.
    // An existing folder keeps its permissions: one open to others is refused, not repaired.
    if (!fs::exists(options.directory)) {
      System::makePrivateDirectory(options.directory);
    }
    const auto permissions = fs::status(options.directory).permissions();
    // No group or other bit may be set: mode 0700 passes, 0750 is refused. A folder created just
    // above is checked as well.
    if ((permissions & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      throw CodexBridgeRouter::Failure(CodexBridgeRouter::Failure::Kind::forbiddenMethod);
    }

    Environment environment = options.environment;
    // Erased from a copy: the child starts without these variables and `options.environment` stays
    // as given.
    for (const char *name :
         {"CODEX_CLI_PATH", "KESTRO_CODEX_REAL_CLI", "KESTRO_CODEX_BRIDGE_DIRECTORY"}) {
      environment.erase(name);
    }
    AgentSubprocess::Options start;
    start.executablePath = options.executable;
    start.arguments = options.arguments;
    start.environment = std::move(environment);
    start.forwardStderr = true;
    start.clock = options.clock;
    process = AgentSubprocess::start(executor, std::move(start));

    LocalHookServer::Options serverOptions;
    serverOptions.supportDirectory = options.directory;
    serverOptions.maxBodyBytes = maxBodyBytes;
    serverOptions.clock = options.clock;
    // `State` owns the server and the server keeps the handler, so a strong reference here would
    // form a cycle and neither would be freed.
    std::weak_ptr<State> weak = weak_from_this();
    LocalHookServer::Handler handler =
        [weak](LocalHookServer::Request request) -> Awaitable<Reply> {
      if (auto self = weak.lock()) {
        co_return co_await self->handle(std::move(request));
      }
      co_return bridgeClosed();
    };
    server = std::make_unique<LocalHookServer>(executor, serverOptions, std::move(handler));
    // The exception is carried out of the `catch` block because `co_await` is not allowed inside a
    // handler, and the child's end must be awaited before rethrowing.
    std::exception_ptr startFailure;
    try {
      port = server->start();
    } catch (...) {
      startFailure = std::current_exception();
    }
    if (startFailure) {
      // No upstream is left behind without its bridge.
      auto program = std::exchange(process, nullptr);
      program->terminate();
      auto ended = program->waitForTermination();
      co_await std::move(ended);
      server.reset();
      std::rethrow_exception(startFailure);
    }

    // The desktop app's input, read as it arrives so that cancelling the reader works.
    auto chunks = AsyncQueue<std::string>::unbounded();
    ReadableHandle input(executor, System::duplicateDescriptor(options.desktopInput));
    input.setReadabilityHandler([chunks](std::string_view bytes) {
      // An empty read marks the end of the input; finishing the queue passes that on to
      // `readDesktop`.
      if (bytes.empty()) {
        chunks.finish();
      } else {
        chunks.push(std::string(bytes));
      }
    });
    // The reader tasks hold this reference, so `State` cannot disappear while they are suspended;
    // `tasks.shutdown()` below ends them.
    auto self = shared_from_this();
    tasks.spawn(
        executor, [self, chunks]() -> Awaitable<void> { co_await self->readDesktop(chunks); },
        "bridge desktop reader");
    tasks.spawn(
        executor,
        [self, program = process]() -> Awaitable<void> { co_await self->readUpstream(program); },
        "bridge upstream reader");

    auto program = process;
    auto wait = program->waitForExit();
    AgentProcessExit exit = co_await std::move(wait);

    // Teardown runs from the sources inwards: input stops, the cancelled queue wakes the desktop
    // reader, and both tasks end before the server goes. The descriptor is removed last, by
    // `instance`, so that one belonging to another run is not the target.
    input.finishReading();
    chunks.cancel();
    co_await tasks.shutdown();
    auto stopping = server->shutdown();
    co_await std::move(stopping);
    server.reset();
    DesktopBridgeDescriptor::removeIfOwned(options.directory, instance);
    if (pollHold) {
      std::exchange(pollHold, nullptr)->answer(bridgeClosed());
    }
    co_return exit.status;
  }
};

CodexDesktopBridgeHost::CodexDesktopBridgeHost(Executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

CodexDesktopBridgeHost::~CodexDesktopBridgeHost() = default;

Awaitable<std::int32_t> CodexDesktopBridgeHost::run() {
  // The local copy keeps the state alive if the host object is destroyed while this coroutine is
  // suspended.
  auto state = state_;
  co_return co_await state->run();
}

const std::string &CodexDesktopBridgeHost::instance() const { return state_->instance; }

const std::string &CodexDesktopBridgeHost::bearerToken() const { return state_->token; }

std::optional<std::uint16_t> CodexDesktopBridgeHost::port() const { return state_->port; }

} // namespace kestro::codex
