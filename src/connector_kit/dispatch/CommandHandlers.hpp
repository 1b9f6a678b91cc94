#pragma once

// One handler per command kind, each in a file of its own under handlers/. A handler takes the
// dispatcher's shared context and the command, does the kind's work, and answers with the
// command's successful result. It throws on failure (a DispatchFailure for the dispatcher's own
// refusals, whatever a connector or service threw otherwise), and the dispatcher completes the
// failure into a failed result. Connector switches and restarts build their whole result
// themselves, failed ones included, and throw only when cancelled.
//
// | Kind                | Handler                   | Work                                      |
// |---------------------|---------------------------|-------------------------------------------|
// | startTask           | handleStartTask           | a new task, in a new project or worktree  |
// | followUp            | handleFollowUp            | a further prompt, through the task guard  |
// | approve             | handleApprove             | an approval or answers, through the guard |
// | interrupt           | handleInterrupt           | the running turn ended, through the guard |
// | deleteTask          | handleDeleteTask          | a stopped desktop session deleted         |
// | removeProject       | handleRemoveProject       | a project dismissed from the phone's list |
// | fetchMessages       | handleFetchMessages       | a transcript page published               |
// | fetchFile           | handleFetchFile           | a file the agent mentioned, uploaded      |
// | fetchChanges        | handleFetchChanges        | a task's working changes, uploaded        |
// | mergeWorktree       | handleMergeWorktree       | a task worktree merged and removed        |
// | setConnectorEnabled | handleSetConnectorEnabled | a connector switched on or off            |
// | restartConnector    | handleRestartConnector    | a connector restarted by the host         |
// | remoteControl       | handleRemoteControl       | the remote-control session started/ended  |

#include <memory>

#include "async/Async.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro::dispatch {

// The refusal of a switch or restart while the connector is being switched, restarted, started
// or stopped.
inline constexpr const char *busyConnectorText = "这个 Agent 正在启动或停止，稍后再试";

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

} // namespace kestro::dispatch
