/*
 * Runs one sub-command from its words to an exit code. CLIRunner::run parses the words, answers
 * help and version itself, gives mcp to runMCP, and for the rest loads the tools environment,
 * builds a service and awaits execute. Whatever touches the process (environment, directories,
 * clock, streams, service factory) comes in through CLIContext, which live fills with the real
 * ones. Failures inside execute travel up as exceptions, and run turns them into a line on
 * standard error and an exit code.
 */
#include "tools/CLIRunner.hpp"

#include <cstdio>

#include "async/Async.hpp"
#include "tools/ArtifactText.hpp"
#include "tools/CLIParser.hpp"
#include "tools/MCPServer.hpp"
#include "tools/StandardIO.hpp"
#include "util/Text.hpp"

namespace kestro::tools {
namespace {

using ArtifactText::Language;

// Gives the Chinese label shown in brackets by the plain-text list. The switch has no default, so
// a kind outside the listed ones ends in the empty string and would print as "[]".
std::string kindLabel(ArtifactKind kind) {
  switch (kind) {
  case ArtifactKind::image:
    return "图片";
  case ArtifactKind::file:
    return "文件";
  case ArtifactKind::video:
    return "视频";
  case ArtifactKind::preview:
    return "预览";
  case ArtifactKind::link:
    return "链接";
  }
  return {};
}

// Repairs the UTF-8 after encoding, and falls back to the JSON word null when encoding throws, so
// that a --json caller still receives something it can parse.
std::string encodedJSON(const Json &value) {
  try {
    return text::repairedUTF8(ProtocolJSON::encode(value));
  } catch (const std::exception &) {
    return "null";
  }
}

// Adds the id and the stop command for previews alone, since stop takes a preview's id.
std::string sharedText(const Artifact &artifact, WallTime now) {
  std::string text = "已分享到手机：" + ArtifactText::summary(artifact, now, Language::chinese);
  if (artifact.kind == ArtifactKind::preview) {
    text += "\n预览 ID：" + artifact.id + "（停止分享：kestro stop " + artifact.id + "）";
  }
  return text;
}

// Takes the context by reference, so the caller has to keep it alive until this coroutine ends;
// run does so by owning the context in its own frame while it awaits. Help, Version and MCP have
// no branch here because run has dealt with them before.
Awaitable<void> execute(CLICommand command, std::shared_ptr<ToolsService> service,
                        const CLIContext &context) {
  const LocalContext local = context.local();
  if (auto *share = std::get_if<CLICommand::Share>(&command.value)) {
    // The path is made absolute here, against the caller's current directory, because the parser
    // leaves paths as they were typed.
    ShareFileRequest request{local.absolutePath(share->path), share->title};
    const Artifact artifact = co_await service->shareFile(std::move(request));
    context.standardOutput(share->json ? encodedJSON(artifact.toJSON())
                                       : sharedText(artifact, context.clock->wallNow()));
  } else if (auto *link = std::get_if<CLICommand::Link>(&command.value)) {
    ShareLinkRequest request{link->url, link->title};
    const Artifact artifact = co_await service->shareLink(std::move(request));
    context.standardOutput(link->json ? encodedJSON(artifact.toJSON())
                                      : sharedText(artifact, context.clock->wallNow()));
  } else if (auto *preview = std::get_if<CLICommand::Preview>(&command.value)) {
    SharePreviewRequest request;
    // A port target fills the port, command and cwd arguments of resolved and leaves the directory
    // empty; a directory target does the reverse. The same resolved function serves the MCP tool,
    // so both front ends build their requests alike.
    if (auto *port = std::get_if<PreviewTarget::Port>(&preview->target.value)) {
      request = SharePreviewRequest::resolved(port->port, std::nullopt, port->command, port->cwd,
                                              preview->title, local);
    } else {
      const auto &directory = std::get<PreviewTarget::Directory>(preview->target.value);
      request = SharePreviewRequest::resolved(std::nullopt, directory.path, std::nullopt,
                                              std::nullopt, preview->title, local);
    }
    const Artifact artifact = co_await service->sharePreview(std::move(request));
    context.standardOutput(preview->json ? encodedJSON(artifact.toJSON())
                                         : sharedText(artifact, context.clock->wallNow()));
  } else if (auto *stop = std::get_if<CLICommand::Stop>(&command.value)) {
    // The id is copied into the request, not moved, because the confirmation below still prints
    // it.
    StopShareRequest request{stop->id};
    co_await service->stopShare(std::move(request));
    // There is no artifact to show after a stop, so JSON mode prints an empty object.
    context.standardOutput(stop->json ? "{}" : "已停止分享：" + stop->id);
  } else if (auto *list = std::get_if<CLICommand::List>(&command.value)) {
    const std::vector<Artifact> artifacts = co_await service->listShares();
    // JSON is tested before emptiness, so an empty list in JSON mode goes through the encoder and
    // isn't replaced by the Chinese sentence.
    if (list->json) {
      context.standardOutput(encodedJSON(toJSONValue(artifacts)));
    } else if (artifacts.empty()) {
      context.standardOutput("这个任务还没有分享任何内容。");
    } else {
      // Read once, so that all rows of the list are worded against the same moment.
      const WallTime now = context.clock->wallNow();
      std::string text;
      for (std::size_t i = 0; i < artifacts.size(); ++i) {
        const Artifact &artifact = artifacts[i];
        // The newline goes before each row but the first: three rows get two newlines and none
        // trails at the end.
        if (i > 0) {
          text += '\n';
        }
        text += "[" + kindLabel(artifact.kind) + "] " +
                ArtifactText::summary(artifact, now, Language::chinese) + "  ID：" + artifact.id;
      }
      context.standardOutput(text);
    }
  }
}

// Serves MCP even when the tools environment can't be loaded: the service then stays null, and the
// server answers tool calls with the reason stored here. That is why run calls this before its own
// environment check, which would end the process with an exit code instead.
Awaitable<void> runMCP(const CLIContext &context) {
  MCPServer::Settings settings;
  settings.version = context.version;
  if (auto found = context.environment.find(std::string(ToolsEnvironment::cliPathVariable));
      found != context.environment.end()) {
    settings.cliPath = found->second;
  }
  // Loading the environment and building the service share one try block, so a failure of either
  // leaves settings.service null.
  try {
    ToolsEnvironment environment = ToolsEnvironment::load(context.environment);
    settings.service = context.makeService(environment);
  } catch (const ToolsError &failure) {
    settings.unavailableReason = failure.message();
    context.standardError("kestro mcp：" + failure.message() + "；工具调用都会返回这条错误。");
  } catch (...) {
    settings.unavailableReason = describeForUser(std::current_exception());
  }
  settings.local = context.local();
  settings.clock = context.clock;
  settings.log = context.standardError;
  auto server = MCPServer::make(std::move(settings));
  auto output = context.standardOutput;
  // The function is copied into the lambda, so the writer doesn't depend on this frame's reference
  // to the context.
  std::function<void(std::string)> write = [output](std::string line) { output(line); };
  AsyncQueue<std::string> lines = context.standardInputLines();
  co_await server->run(std::move(lines), std::move(write));
}

} // namespace

// Prefers the exact name PATH and looks for another spelling only when that is absent, as on
// Windows, where the variable is often called Path. With neither present, path stays empty.
LocalContext CLIContext::local() const {
  LocalContext local{currentDirectory, homeDirectory, std::nullopt};
  if (auto found = environment.find("PATH"); found != environment.end()) {
    local.path = found->second;
  } else {
    for (const auto &[key, value] : environment) {
      if (text::asciiLowercased(key) == "path") {
        local.path = value;
        break;
      }
    }
  }
  return local;
}

CLIContext CLIContext::live(std::shared_ptr<Clock> clock, EnvironmentMap environment,
                            std::string currentDirectory, std::string homeDirectory,
                            std::string version, std::optional<std::string> build) {
  CLIContext context;
  context.environment = std::move(environment);
  context.currentDirectory = std::move(currentDirectory);
  context.homeDirectory = std::move(homeDirectory);
  context.version = std::move(version);
  context.build = std::move(build);
  // The clock passes through Clock::required before it is copied, so the context and the service
  // factory below share the same checked clock.
  clock = Clock::required(std::move(clock), "CLIContext");
  context.clock = clock;
  context.makeService =
      [clock](const ToolsEnvironment &environment) -> std::shared_ptr<ToolsService> {
    return std::make_shared<ToolsClient>(environment, ToolsClient::makeSession(clock));
  };
  context.standardOutput = [](const std::string &line) { StandardIO::writeLine(line, stdout); };
  context.standardError = [](const std::string &line) { StandardIO::writeLine(line, stderr); };
  context.standardInputLines = [] { return StandardIO::inputLines(); };
  return context;
}

std::string CLIRunner::helpText() {
  // A raw string: the line breaks and leading blanks are printed as they stand, and a closing
  // parenthesis directly followed by a double quote would end the literal early. The exit codes
  // listed at the end have to match what run returns.
  return R"(kestro：把这台电脑上的成果分享到用户的手机（Kestro）。

只能在 Kestro 从手机下发的任务里使用：用户不在电脑前，看不到屏幕，也打不开 localhost。

用法：
  kestro share <文件> [--title 标题] [--json]
      分享截图、图片、视频或其他文件（不超过 10 MB，视频会自动压缩）。
  kestro link <URL> [--title 标题] [--json]
      分享一个公网 http(s) 链接。
  kestro preview --port <端口> [--cmd "<命令>" [--cwd <目录>]] [--title 标题] [--json]
      把本机端口上的网页分享为预览。给 --cmd 时由 Kestro 在 --cwd（默认当前目录）
      启动并托管这条 dev server 命令，等端口可连后返回。
  kestro preview --dir <目录> [--title 标题] [--json]
      把静态文件目录分享为预览，目录请求返回 index.html。
  kestro stop <预览 ID>
      停止分享预览（同时停掉 Kestro 托管的命令）。
  kestro list [--json]
      列出这个任务已分享的内容与 ID。
  kestro mcp
      作为 MCP server 运行（stdio）。
  kestro agent list                       列出 Kestro 发现到的 ACP agent
  kestro agent check <id> [--prompt 文字]  自查一个 ACP agent 能不能接入
  kestro --help | --version

说明：
  - 跑 dev server 优先用 --cmd：你在后台自己起的进程可能在这一轮结束时被结束，
    Kestro 托管的命令会一直运行到停止分享或预览过期（约 2 小时）。
  - 页面里的接口请用相对路径或 dev server 的代理；写死的 http://localhost:<其他端口> 在手机上打不开。
  - 相对路径按当前目录解析。--json 输出原始产物 JSON。
  - 退出码：0 成功；1 Kestro 报错或连不上；2 用法错误或不在 Kestro 任务里。)";
}

// Takes both arguments by value, so they live in the coroutine's frame across suspensions,
// including the context that execute and runMCP use by reference.
Awaitable<int> CLIRunner::run(std::vector<std::string> arguments, CLIContext context) {
  context.clock = Clock::required(std::move(context.clock), "CLIRunner");
  // Tested before the words are parsed, so with this variable set every invocation, --help
  // included, prints the missing-environment message and returns 2.
  if (context.environment.contains("KESTRO_CONTEXT_PIPE")) {
    context.standardError(ToolsError::missingEnvironment().message());
    co_return 2;
  }
  std::optional<CLICommand> parsed;
  try {
    parsed = CLIParser::parse(arguments);
  } catch (const CLIUsageError &failure) {
    context.standardError("kestro：" + failure.message() + "\n运行 kestro --help 查看用法。");
    co_return 2;
  }
  // parsed has a value here, because the handler above returns when parse throws.
  CLICommand command = std::move(*parsed);
  // Help, version and mcp are handled before ToolsEnvironment::load, so they also work outside a
  // task.
  if (std::holds_alternative<CLICommand::Help>(command.value)) {
    context.standardOutput(helpText());
    co_return 0;
  }
  if (std::holds_alternative<CLICommand::Version>(command.value)) {
    std::string line = "kestro " + context.version;
    if (context.build) {
      line += " (" + *context.build + ")";
    }
    context.standardOutput(line);
    co_return 0;
  }
  if (std::holds_alternative<CLICommand::MCP>(command.value)) {
    co_await runMCP(context);
    co_return 0;
  }
  // Kept apart from the try block around execute: here only ToolsError is turned into an exit
  // code, and any other exception leaves run.
  std::shared_ptr<ToolsService> service;
  try {
    ToolsEnvironment environment = ToolsEnvironment::load(context.environment);
    service = context.makeService(environment);
  } catch (const ToolsError &failure) {
    context.standardError(failure.message());
    co_return failure.exitCode();
  }
  try {
    co_await execute(std::move(command), service, context);
    // Reached when execute returns without throwing, so 0 means the service call succeeded and the
    // output function was called.
    co_return 0;
  } catch (const ToolsError &failure) {
    // A ToolsError chooses its own exit code; the handlers below use 1 for everything else.
    context.standardError(failure.message());
    co_return failure.exitCode();
  } catch (const boost::system::system_error &failure) {
    // A cancelled operation also arrives as a system_error. It has to go on to the caller and not
    // be printed as a failure with code 1, so this comes before the message.
    rethrowIfCancelled(failure);
    context.standardError("kestro：" + describeForUser(std::current_exception()));
    co_return 1;
  } catch (...) {
    context.standardError("kestro：" + describeForUser(std::current_exception()));
    co_return 1;
  }
}

} // namespace kestro::tools
