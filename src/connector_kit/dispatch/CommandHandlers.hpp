#pragma once

// One handler per command kind, each in a file of its own under handlers/, and the one table
// (`commandRoutes`) through which the dispatcher finds a kind's handler and how to run it. A
// handler takes the dispatcher's shared context and the command, does the kind's work, and
// answers with the command's successful result. It throws on failure (a DispatchFailure for the
// dispatcher's own refusals, whatever a connector or service threw otherwise), and the
// dispatcher completes the failure into a failed result, unless its route says the handler
// builds its own result: those answer their failures themselves and throw only when cancelled.

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "util/WireEnum.hpp"

namespace kestro::dispatch {

// The refusal of a switch or restart while the connector is being switched, restarted, started
// or stopped.
inline constexpr const char *busyConnectorText = "这个 Agent 正在启动或停止，稍后再试";
// The refusal of a switch or restart of a connector this computer does not have.
inline std::string unknownConnectorText(const ConnectorRef &ref) {
  if (ref.kind() == ConnectorKind::acp) {
    return "本机没有这个 ACP agent：" + ref.id().value_or("");
  }
  return "本机没有 " + std::string(toWire(ref.kind())) + " 连接器";
}

Awaitable<CommandResult> handleStartTask(std::shared_ptr<DispatchContext> context, Command command);
Awaitable<CommandResult> handleFollowUp(std::shared_ptr<DispatchContext> context, Command command);
Awaitable<CommandResult> handleApprove(std::shared_ptr<DispatchContext> context, Command command);
Awaitable<CommandResult> handleInterrupt(std::shared_ptr<DispatchContext> context, Command command);
Awaitable<CommandResult> handleDeleteTask(std::shared_ptr<DispatchContext> context,
                                          Command command);
Awaitable<CommandResult> handleRemoveProject(std::shared_ptr<DispatchContext> context,
                                             Command command);
Awaitable<CommandResult> handleFetchMessages(std::shared_ptr<DispatchContext> context,
                                             Command command);
Awaitable<CommandResult> handleFetchFile(std::shared_ptr<DispatchContext> context, Command command);
Awaitable<CommandResult> handleFetchChanges(std::shared_ptr<DispatchContext> context,
                                            Command command);
Awaitable<CommandResult> handleMergeWorktree(std::shared_ptr<DispatchContext> context,
                                             Command command);
Awaitable<CommandResult> handleSetConnectorEnabled(std::shared_ptr<DispatchContext> context,
                                                   Command command);
Awaitable<CommandResult> handleRestartConnector(std::shared_ptr<DispatchContext> context,
                                                Command command);
Awaitable<CommandResult> handleRemoteControl(std::shared_ptr<DispatchContext> context,
                                             Command command);

// How the dispatcher runs a kind.
struct CommandRoute {
  // Whether the command waits for one of the dispatcher's bounded slots before it runs.
  enum class Weight { light, heavy };
  // Who answers a failure: the dispatcher completes what the handler threw, or the handler
  // builds its whole result, failed ones included.
  enum class Result { completed, own };

  Command::Kind kind;
  Awaitable<CommandResult> (*handler)(std::shared_ptr<DispatchContext>, Command);
  Weight weight;
  Result result;
};

inline constexpr std::array<CommandRoute, WireEnumTable<Command::Kind>::cases.size()> commandRoutes{
    {
        // a new task, in a new project or worktree
        {Command::Kind::startTask, &handleStartTask, CommandRoute::Weight::heavy,
         CommandRoute::Result::completed},
        // a further prompt, through the task guard
        {Command::Kind::followUp, &handleFollowUp, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // an approval or answers, through the guard
        {Command::Kind::approve, &handleApprove, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // the running turn ended, through the guard
        {Command::Kind::interrupt, &handleInterrupt, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // a stopped desktop session deleted
        {Command::Kind::deleteTask, &handleDeleteTask, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // a project dismissed from the phone's list
        {Command::Kind::removeProject, &handleRemoveProject, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // a transcript page published
        {Command::Kind::fetchMessages, &handleFetchMessages, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
        // a file the agent mentioned, uploaded
        {Command::Kind::fetchFile, &handleFetchFile, CommandRoute::Weight::heavy,
         CommandRoute::Result::completed},
        // a task's working changes, uploaded
        {Command::Kind::fetchChanges, &handleFetchChanges, CommandRoute::Weight::heavy,
         CommandRoute::Result::completed},
        // a task worktree merged and removed
        {Command::Kind::mergeWorktree, &handleMergeWorktree, CommandRoute::Weight::heavy,
         CommandRoute::Result::completed},
        // a connector switched on or off
        {Command::Kind::setConnectorEnabled, &handleSetConnectorEnabled,
         CommandRoute::Weight::light, CommandRoute::Result::own},
        // a connector restarted by the host
        {Command::Kind::restartConnector, &handleRestartConnector, CommandRoute::Weight::light,
         CommandRoute::Result::own},
        // the remote-control session started or ended
        {Command::Kind::remoteControl, &handleRemoteControl, CommandRoute::Weight::light,
         CommandRoute::Result::completed},
    }};

// Every kind has exactly one route.
constexpr bool routesEveryKindOnce() {
  for (const auto &[kind, name] : WireEnumTable<Command::Kind>::cases) {
    std::size_t found = 0;
    for (const CommandRoute &route : commandRoutes) {
      found += route.kind == kind ? 1 : 0;
    }
    if (found != 1) {
      return false;
    }
  }
  return true;
}
static_assert(routesEveryKindOnce(), "every command kind needs exactly one route");

// The route of the kind; null only for a value outside the enumeration.
constexpr const CommandRoute *routeOf(Command::Kind kind) {
  for (const CommandRoute &route : commandRoutes) {
    if (route.kind == kind) {
      return &route;
    }
  }
  return nullptr;
}

} // namespace kestro::dispatch
