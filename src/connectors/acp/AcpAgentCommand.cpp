/*
 * Parses the words of `kestro agent`, then prints the discovered agents or probes one of them, and
 * returns the exit code. A probe starts the agent in a folder of its own, joins its streams to a
 * JSON-RPC peer and drives the handshake, and the turn if one is asked for, through an AcpClient
 * on that peer. Two tasks run beside it: one writes queued lines to the agent, the other feeds the
 * agent's output to the peer, whose handlers print what arrives. They must be running before the
 * first request, since no reply comes in without them. Discovery, launching and printing go
 * through the functions in the Context, which `live` fills with the real ones.
 */
#include "connectors/acp/AcpAgentCommand.hpp"

#include <iostream>
#include <optional>
#include <system_error>

#include "async/AsyncQueue.hpp"
#include "async/TaskScope.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpClient.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "connectors/acp/AcpStdinWriter.hpp"
#include "platform/SystemSupport.hpp"
#include "util/VisibleControls.hpp"

namespace kestro::acp::AcpAgentCommand {

namespace {

std::string yesNo(bool value) { return value ? "是" : "否"; }

std::string originText(AcpAgentSpec::Origin origin) {
  switch (origin) {
  case AcpAgentSpec::Origin::builtin:
    return "内置";
  case AcpAgentSpec::Origin::manifest:
    return "清单";
  case AcpAgentSpec::Origin::registry:
    return "注册表";
  }
  // Reached only by a value outside the three enumerators, which have all returned above.
  return "";
}

void list(const Context &context) {
  const AcpDiscoveryResult found = context.discover();
  const std::map<std::string, bool> overrides = context.enabledOverrides();
  if (found.agents.empty()) {
    context.output("没有发现 ACP agent。清单放在 " +
                   (context.home / ".kestro" / "agents").string() + "/<id>.json");
  }
  for (const auto &agent : found.agents) {
    auto choice = overrides.find(agent.id);
    // An explicit choice wins over the agent's default: with `defaultEnabled` true and an override
    // of false the row says 已停用.
    const bool enabled = choice != overrides.end() ? choice->second : agent.defaultEnabled;
    std::string command = "（没有启动命令，只能经反向扩展接入）";
    // The joined command is for reading only: the arguments are not quoted, and the launch uses
    // the separate list.
    if (agent.executable) {
      command = *agent.executable;
      for (const auto &argument : agent.arguments) {
        command += " " + argument;
      }
    }
    // A manifest's texts are shown on one row each, whatever they hold.
    context.output(text::visibleControls(agent.id) + "\t" + text::visibleControls(agent.name) +
                   "\t" + originText(agent.origin) + "\t" + (enabled ? "已启用" : "已停用") + "\t" +
                   text::visibleControls(command));
  }
  // Rejected manifests are listed even when no agent was found, so the message above may be
  // followed by the reasons.
  for (const auto &problem : found.problems) {
    context.output("✗ " + text::visibleControls(problem.file) + "：" +
                   text::visibleControls(problem.reason));
  }
}

void removeFolder(const std::filesystem::path &folder) {
  // With an error code a failed removal does not throw a filesystem error, which would replace the
  // exception that `check` is about to rethrow.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored); // removes links, never follows them
}

// The agent's streams as one JSON-RPC peer, as the connector wires them: lines go out through
// one writer in call order, and a write that fails means the agent no longer reads, so the peer
// closes with that error and the process ends (waiting requests fail at once instead of running
// into their time limits); output goes to the peer, and at its end the peer closes with the
// exit's description.
struct Wiring {
  std::shared_ptr<JSONRPCPeer> peer;
  TaskHandle writer;
  TaskHandle reader;
};

// Starts both stream tasks and returns their handles; the caller has to cancel them when the probe
// ends.
Wiring wire(const Executor &executor, const std::shared_ptr<AgentProcess> &handle,
            const Context &context) {
  // The peer's send function, the writer and the reader all work on this queue: send pushes lines,
  // the writer takes them, and the reader finishes it once the process has exited.
  auto outgoing = AsyncQueue<std::string>::unbounded();
  auto send = [outgoing](std::string line) mutable { outgoing.push(std::move(line)); };
  Wiring wiring;
  wiring.peer = JSONRPCPeer::create(executor, send, context.clock);
  // Weak, so that the writer task alone does not keep the peer alive.
  std::weak_ptr<JSONRPCPeer> weakPeer = wiring.peer;
  wiring.writer =
      spawnTask(executor, writeAgentStdin(outgoing, handle, weakPeer, nullptr), "acp check stdin");

  auto output = context.output;
  JSONRPCPeer::RequestHandler onRequest = [output](std::string method,
                                                   JSONValue) -> Awaitable<JSONValue> {
    // Any method but the permission request is refused, which fits the handshake: `initialize`
    // declares neither file access nor a terminal.
    if (method != "session/request_permission") {
      throw JSONRPCError(JSONRPCError::methodNotFound, "check 模式不支持 " + method);
    }
    output("（agent 请求审批；check 模式一律回 cancelled）");
    // Answered at once, because an agent left waiting for approval would hold the turn until its
    // time limit.
    co_return AcpPermissionOutcome::cancelled().json();
  };
  JSONRPCPeer::NotificationHandler onNotification = [output](std::string method,
                                                             JSONValue params) -> Awaitable<void> {
    // Null when the params have no `update`; such a notification is dropped silently, as is one
    // with another method.
    const JSONValue *member = params["update"];
    if (method != "session/update" || member == nullptr) {
      co_return;
    }
    AcpSessionUpdate update = AcpSessionUpdate::fromJSON(*member);
    using U = AcpSessionUpdate;
    if (const auto *agent = std::get_if<U::AgentMessage>(&update.value)) {
      // An empty chunk would print a bare prefix, so it is skipped.
      if (!agent->content.text.empty()) {
        output("agent: " + agent->content.text);
      }
      co_return;
    }
    // An announced call and a later update to it each print a row; other kinds of update leave
    // this null and print nothing.
    const AcpToolCall *call = nullptr;
    if (const auto *announced = std::get_if<U::ToolCall>(&update.value)) {
      call = &announced->call;
    } else if (const auto *updated = std::get_if<U::ToolCallUpdate>(&update.value)) {
      call = &updated->call;
    }
    if (call != nullptr) {
      // The label falls back from title to kind to id, so an update without a title but with the
      // kind `read` prints 工具: read, and one with neither still prints its id.
      output("工具: " +
             text::visibleControls(call->title.value_or(call->kind.value_or(call->toolCallId))));
    }
  };
  // The handlers go in before the reader is spawned, so no message from the agent can meet a peer
  // without them.
  wiring.peer->setHandlers(std::move(onRequest), std::move(onNotification));

  // The reader owns the peer and the process handle while it runs; the peer's handlers capture
  // only the output function and keep neither alive.
  std::shared_ptr<JSONRPCPeer> peer = wiring.peer;
  auto reader = [handle, peer, outgoing]() mutable -> Awaitable<void> {
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await handle->readStdout();
      } catch (...) {
        // Cancellation must leave the task. Any other read error leaves `chunk` empty and so
        // counts as the end of the output.
        if (isCancellation(std::current_exception())) {
          throw;
        }
      }
      if (!chunk) {
        break;
      }
      co_await peer->receive(std::move(*chunk));
    }
    // The peer is closed only after the exit, because its closing text carries the status: status
    // 1 gives 退出码 1. This wait has no limit of its own, but requests still pending meanwhile have
    // theirs.
    AgentProcessExit exit = co_await handle->waitForExit();
    outgoing.finish();
    peer->close("agent 进程退出了（退出码 " + std::to_string(exit.status) + "）");
  };
  wiring.reader = spawnTask(executor, std::move(reader), "acp check stdout");
  return wiring;
}

// Returns 0 when every step succeeded and 1 for a failure it has printed; a cancellation is
// rethrown after the cleanup. The parameters are taken by value, as the coroutine's frame must own
// them across its suspensions.
Awaitable<int> check(std::string id, std::optional<std::string> prompt, Context context) {
  const AcpDiscoveryResult found = context.discover();
  // Points into `found`, which lives in the same frame, so it stays valid across the awaits. With
  // a repeated id the first agent is taken.
  const AcpAgentSpec *agent = nullptr;
  for (const auto &candidate : found.agents) {
    if (candidate.id == id) {
      agent = &candidate;
      break;
    }
  }
  if (agent == nullptr) {
    context.error("kestro：没有发现 id 为 " + text::visibleControls(id) +
                  " 的 agent（先跑 kestro agent list 看看）");
    co_return 1;
  }
  if (!agent->executable) {
    context.error("kestro：" + text::visibleControls(agent->name) +
                  " 没有启动命令：只能由 agent 自己经反向扩展连 " +
                  (context.home / ".kestro" / "run" / "acp.sock").string());
    co_return 1;
  }
  const std::string name = agent->name;

  // A folder of its own for the agent, owner-only; failures show later, if at all.
  const std::filesystem::path folder =
      context.temporaryDirectory / ("kestro-check-" + UUID::random().text());
  try {
    System::makePrivateDirectory(folder);
  } catch (...) {
  }

  AcpLaunchRequest request;
  request.executable = *agent->executable;
  request.arguments = agent->arguments;
  request.environment =
      AgentBinary::environment(request.executable, agent->environment, context.environment);
  request.workingDirectory = folder.string();

  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<AgentProcess> handle;
  try {
    // Nothing is wired yet, so when the launch throws only the folder has to be undone.
    handle = context.launcher(request)->launch(executor);
  } catch (...) {
    context.error("kestro：起不来：" + AcpConnector::describe(std::current_exception()));
    removeFolder(folder);
    co_return 1;
  }
  Wiring wiring = wire(executor, handle, context);
  AcpClient client(wiring.peer);

  int code = 0;
  try {
    std::string version = "check";
    Duration handshakeLimit = handshakeTimeout;
    AcpCapabilities capabilities = co_await client.initialize(version, handshakeLimit);
    context.output("ACP 协议版本: " + std::to_string(capabilities.protocolVersion));
    context.output("loadSession: " + yesNo(capabilities.loadSession));
    context.output("图片: " + yesNo(capabilities.images));
    context.output("session/list: " + yesNo(capabilities.listSessions));
    context.output("登录方式: " + std::to_string(capabilities.authMethodCount) + " 种");
    // Without a prompt the probe ends at the handshake and no session is created.
    if (prompt) {
      std::string cwd = folder.string();
      std::string sessionId = co_await client.newSession(cwd, {});
      context.output("会话: " + sessionId);
      // AcpClient puts no limit on a turn, so one is put around it here; an empty result means
      // that `promptTimeout` passed first. The message spells out 300 seconds and has to change
      // along with that constant.
      auto turn = client.prompt(sessionId, *prompt, {});
      std::optional<AcpStopReason> stop =
          co_await withTimeout(*context.clock, std::move(turn), promptTimeout);
      if (!stop) {
        throw ConnectorError::refusal("等 " + name + " 回应超过 300 秒，可能是卡住了");
      }
      context.output("结束原因: " + std::string(toWire(*stop)));
    }
  } catch (...) {
    // A cancelled probe still ends its tasks and its process and removes the folder. It cannot
    // join the tasks as the normal path does, because co_await is not allowed inside a catch
    // handler.
    if (isCancellation(std::current_exception())) {
      wiring.reader.cancel();
      wiring.writer.cancel();
      handle->terminate();
      removeFolder(folder);
      throw;
    }
    context.error("kestro：失败：" + AcpConnector::describe(std::current_exception()));
    // A failure only sets the code, so success and failure share the cleanup below.
    code = 1;
  }
  wiring.reader.cancel();
  wiring.writer.cancel();
  handle->terminate();
  // The stream tasks end before the probe does, so none is left waiting on the agent's streams.
  co_await wiring.reader.join();
  co_await wiring.writer.join();
  // The folder is the agent's working directory, so it goes last, after the process was told to
  // end.
  removeFolder(folder);
  co_return code;
}

} // namespace

std::string usage() {
  return "用法：\n"
         "  kestro agent list                       列出 Kestro 发现到的 ACP agent\n"
         "  kestro agent check <id> [--prompt 文字]  拉起这个 agent 跑一次握手；带 --prompt "
         "时在临时目录里真实跑一轮";
}

Context Context::live(std::shared_ptr<Clock> clock) {
  Context context;
  context.clock = Clock::required(std::move(clock), "AcpAgentCommand");
  context.home = System::homeDirectory();
  // A copy for the lambda to capture: one that referred to the local `context` would dangle once
  // this function has returned.
  const std::filesystem::path home = context.home;
  context.discover = [home] {
    return AcpDiscovery::discover(home / ".kestro" / "agents", AcpRegistrySnapshot::entries());
  };
  context.enabledOverrides = [] { return std::map<std::string, bool>{}; };
  context.launcher = AcpLaunchRequest::subprocessOn(context.clock);
  // Flushed at each line so that the agent's text shows as it arrives, even when the output is a
  // pipe.
  context.output = [](const std::string &line) { std::cout << line << '\n' << std::flush; };
  context.error = [](const std::string &line) { std::cerr << line << '\n' << std::flush; };
  std::error_code error;
  // The error code keeps an unusable temporary folder from throwing; `/tmp` is used then.
  context.temporaryDirectory = std::filesystem::temp_directory_path(error);
  if (error) {
    context.temporaryDirectory = "/tmp";
  }
  context.environment = System::currentEnvironment();
  return context;
}

Awaitable<int> run(std::vector<std::string> arguments, Context context) {
  // Every word is checked: `list` takes none, `check` one id and `--prompt` with its text.
  // Anything else is a usage error, told first and followed by the usage.
  const auto usageError = [&context](std::string problem) {
    context.error("kestro：" + problem);
    context.error(usage());
    return 2;
  };
  const auto problemWith = [](const std::string &word) {
    // A lone "-" is no option: "-x" is reported as 不认识的选项, while "-" is reported as 多余的参数.
    return (word.size() > 1 && word.front() == '-' ? "不认识的选项 " : "多余的参数 ") + word;
  };
  if (!arguments.empty() && arguments[0] == "list") {
    if (arguments.size() > 1) {
      co_return usageError(problemWith(arguments[1]));
    }
    list(context);
    co_return 0;
  }
  if (!arguments.empty() && arguments[0] == "check") {
    std::optional<std::string> id;
    std::optional<std::string> prompt;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      const std::string &word = arguments[i];
      if (word == "--prompt") {
        // The word after `--prompt` is taken as the text whatever it looks like, so `check a
        // --prompt --help` sends "--help"; only a missing word is an error.
        if (i + 1 >= arguments.size()) {
          co_return usageError("--prompt 后面要跟一句话");
        }
        // The first prompt is the one sent.
        const std::string &text = arguments[++i];
        prompt = prompt.value_or(text);
      } else if (id || (word.size() > 1 && word.front() == '-')) {
        // A second id ends here as well as an unknown option: `check a b` reports b.
        co_return usageError(problemWith(word));
      } else {
        id = word;
      }
    }
    if (!id) {
      co_return usageError("check 后面要跟 agent 的 id");
    }
    // The context is moved away only here, after the last possible use of `usageError`, which
    // refers to it.
    int code = co_await check(*id, std::move(prompt), std::move(context));
    co_return code;
  }
  if (arguments.empty()) {
    co_return usageError("agent 后面要跟 list 或 check");
  }
  co_return usageError(arguments[0].size() > 1 && arguments[0].front() == '-'
                           ? "不认识的选项 " + arguments[0]
                           : "不认识的子命令 " + arguments[0]);
}

} // namespace kestro::acp::AcpAgentCommand
