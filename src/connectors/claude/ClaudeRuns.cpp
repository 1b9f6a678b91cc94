/*
 * Drives Claude Code turns from a phone prompt to the end of the process. `start` opens a new
 * session and `followUp` continues one: a follow-up answers the question on show, joins the queue
 * behind a running turn, or goes through `resume`. Both paths launch through `run`, which files
 * the process and its control channel under the session id that the run reported. The launcher's
 * `finished` callback leads to `finish`, which takes the result into the session and hands the
 * next queued turn to `resume`. A session record has to be stored before `release` is resumed, and
 * `stop` marks the cut turns before it touches channels or processes.
 */
#include "connectors/claude/ClaudeRuns.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeFailure.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Error.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &turnLogger() {
  static const PlatformLogger log = PlatformLogger::agent("claude");
  return log;
}

// A run ends before its input does: at the end of its input while a permission waits, Claude
// Code takes the request as failed and asks the model once more.
Awaitable<void> endRunThenInput(std::shared_ptr<ChildProcess> child,
                                std::shared_ptr<ClaudeControlChannel> channel) {
  // Both pointers are taken by value, so the process and its channel outlive the maps that `stop`
  // clears while this waits.
  co_await child->terminate();
  // Null when the run had no entry in `controls_`.
  if (channel) {
    channel->close();
  }
}

} // namespace

// The task scope, session table and holds are dereferenced here, so they must be set and must
// outlive this object. `launcher_` is declared after the members it copies from, which makes them
// ready when it is built; moving it up in the class would hand it empty values.
ClaudeRuns::ClaudeRuns(Dependencies dependencies)
    : executor_(std::move(dependencies.executor)), tasks_(*dependencies.tasks),
      clock_(std::move(dependencies.clock)), owner_(std::move(dependencies.owner)),
      sessions_(*dependencies.sessions), holds_(*dependencies.holds),
      offer_(std::move(dependencies.offer)), binary_(std::move(dependencies.binary)),
      tools_(std::move(dependencies.tools)), registry_(std::move(dependencies.registry)),
      currentDirectory_(std::move(dependencies.currentDirectory)),
      launcher_({.executor = executor_,
                 .tasks = &tasks_,
                 .clock = clock_,
                 .owner = owner_,
                 .holds = &holds_,
                 .binary = binary_,
                 .directoryProbe = std::move(dependencies.directoryProbe),
                 .baseEnvironment = std::move(dependencies.baseEnvironment),
                 .finished = [this](StreamJSONReader::Result result,
                                    std::shared_ptr<ClaudeControlChannel> channel) {
                   return finish(std::move(result), std::move(channel));
                 }}) {}

Awaitable<ClaudeRuns::Launch> ClaudeRuns::run(std::vector<std::string> head,
                                              std::optional<AgentToolsInjection> injection,
                                              std::string workingDirectory, std::string stdinLine,
                                              bool folderChecked) {
  // Keeps the owner, and with it this object, alive across the awaits below.
  auto self = owner_();
  Launch launch =
      co_await launcher_.run(std::move(head), std::move(injection), std::move(workingDirectory),
                             std::move(stdinLine), folderChecked);
  // Filed under the id the run reported, which can differ from the one a resume asked for. An
  // older entry under that id is replaced, and `finish` relies on that to tell a newer run from
  // the one that ended.
  ownProcesses_[launch.sessionId] = launch.child;
  controls_[launch.sessionId] = launch.channel;
  co_return launch;
}

bool ClaudeRuns::isOwnTurn(const std::string &sessionId) const {
  // `launching_` covers a resumed session until its process is filed. A process that has exited
  // still counts until `finish` or `forgetEnded` drops it, so a follow-up in that gap is queued
  // and `finish` can pick it up.
  return launching_.contains(sessionId) || ownProcesses_.contains(sessionId);
}

std::shared_ptr<ChildProcess> ClaudeRuns::liveProcess(const std::string &sessionId) const {
  auto process = ownProcesses_.find(sessionId);
  // Stricter than `isOwnTurn`: an entry whose process has exited but whose end is not yet taken in
  // gives null here.
  if (process == ownProcesses_.end() || process->second->exitStatus()) {
    return nullptr;
  }
  return process->second;
}

void ClaudeRuns::forgetEnded(const std::string &sessionId) {
  // Just the process entry goes; the session's channel and queued turns stay where they are.
  if (auto process = ownProcesses_.find(sessionId);
      process != ownProcesses_.end() && process->second->exitStatus()) {
    ownProcesses_.erase(process);
  }
}

std::size_t ClaudeRuns::queuedCount(const std::string &sessionId) const {
  auto found = queued_.find(sessionId);
  return found == queued_.end() ? 0 : found->second.size();
}

// ---- stop --------------------------------------------------------------------------------------

void ClaudeRuns::stop() {
  // Has to come first: it reads `ownProcesses_` and whether each channel is closed, and the steps
  // below change both.
  markCutRuns();
  // The runs that still live are ended first, and what they wait on is never answered: a
  // denial would reach Claude Code before the signal and let it take one more model step.
  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> ending;
  // Being a key in `ending` is what marks a run as live. The value may be null, for a process
  // without a control channel.
  for (const auto &[id, child] : ownProcesses_) {
    if (!child->exitStatus()) {
      auto control = controls_.find(id);
      ending[id] = control == controls_.end() ? nullptr : control->second;
    }
  }
  holds_.stop(
      [&ending](const std::shared_ptr<ClaudeControlChannel> &channel) {
        return std::any_of(ending.begin(), ending.end(),
                           [&](const auto &run) { return run.second == channel; });
      },
      std::string(stoppedText));
  // These runs have already exited, so their channels can close at once. Those of live runs are
  // closed by `endRunThenInput`, after the process tree ended.
  for (const auto &[id, channel] : controls_) {
    if (!ending.contains(id)) {
      channel->close();
    }
  }
  controls_.clear();
  // Emptied before the processes end: `finish` still runs for them and would otherwise start the
  // next waiting turn.
  queued_.clear();
  for (const auto &[id, child] : ownProcesses_) {
    if (auto run = ending.find(id); run != ending.end()) {
      terminations_.push_back(
          tasks_.spawn(executor_, endRunThenInput(child, run->second), "claude stop"));
    }
  }
  ownProcesses_.clear();
  launcher_.stop(terminations_);
}

void ClaudeRuns::markCutRuns() {
  std::vector<std::string> cut;
  for (const auto &[id, child] : ownProcesses_) {
    auto control = controls_.find(id);
    // A run whose result came has answered its turn; only its exit is left.
    const bool answered = control == controls_.end() || control->second->isClosed();
    if (!child->exitStatus() && !answered && sessions_.contains(id)) {
      cut.push_back(id);
    }
  }
  for (const auto &id : cut) {
    const std::string cwd = sessions_.find(id)->projectPath;
    sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                    [](Session &session, const ClaudeHookEvent &) {
                      session.setStatus(TaskStatus::interrupted);
                      session.pendingRequest.reset();
                    });
  }
  if (!cut.empty()) {
    sessions_.publish(true);
  }
}

// ---- phone operations ------------------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeRuns::start(StartRequest request) {
  // Held to the end of the coroutine, since members are used after every await.
  auto self = owner_();
  std::string projectPath = std::move(request.projectPath);
  std::string prompt = std::move(request.prompt);
  ImageFiles images = std::move(request.images);
  ModelSelection selection = std::move(request.selection);
  // Refreshed before the options are read, because `resolve` checks the chosen effort against
  // them.
  co_await offer_->refreshSupportedEfforts();
  auto options = offer_->modelOptions().value_or(std::vector<ModelOption>{});
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // There is no earlier session to inherit from, so a model or effort that was not selected stays
  // empty and its flag is left off.
  std::tie(model, effort) = resolve(selection, nullptr, options);
  std::string input = co_await launcher_.readInput(prompt, images);
  auto injection = AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_);

  auto program = co_await binary_();
  std::optional<std::string> resolvedProgram;
  if (program) {
    // Resolving touches the file system and so runs as blocking work. If it gives nothing, the
    // path is compared as it stands.
    auto resolving = [path = *program] { return System::finalPath(path).value_or(path); };
    resolvedProgram = co_await runBlocking(std::move(resolving));
  }
  std::optional<std::string> name;
  // The first test matters: with no program found both values are empty and would compare equal,
  // dropping the name for no reason. A program that resolves to another path gets its name tried
  // again.
  if (!(binaryWithoutName_ && binaryWithoutName_ == resolvedProgram)) {
    name = sessionName(prompt);
  }
  // Builds a fresh list for each launch, as `run` consumes it. The name is joined to its flag so
  // that a prompt starting with "-" is not read as an option.
  auto head = [&](bool withName) {
    std::vector<std::string> arguments{"-p"};
    if (model) {
      arguments.insert(arguments.end(), {"--model", *model});
    }
    if (effort) {
      arguments.insert(arguments.end(), {"--effort", *effort});
    }
    if (withName && name) {
      arguments.push_back("--name=" + *name);
    }
    return arguments;
  };

  std::optional<Launch> launch;
  // The second launch is awaited outside the handler because C++ allows no `co_await` inside a
  // `catch` block.
  bool retry = false;
  try {
    auto arguments = head(true);
    Launch first = co_await run(std::move(arguments), injection, projectPath, input, false);
    launch = std::move(first);
  } catch (const ConnectorError &error) {
    // Just the plain "no session id" failure of a launch that carried a name is retried. An error
    // with private detail or a diagnosis has a known cause and goes to the caller. The second
    // launch has no handler, so there is one retry at most.
    retry = name && error.message() == noSessionIdText && !error.containsPrivateDetail() &&
            !error.failureDiagnosis();
    if (!retry) {
      throw;
    }
  }
  if (retry) {
    turnLogger().info(LogMessage() << "claude 没吐 init 就退出了，去掉 --name 再起一次");
    auto arguments = head(false);
    // The first launch checked the folder already.
    Launch second = co_await run(std::move(arguments), injection, projectPath, input, true);
    launch = std::move(second);
    // Reached when the launch without a name succeeded, so a program that fails both ways is not
    // remembered.
    binaryWithoutName_ = resolvedProgram;
  }

  const std::string id = launch->sessionId;
  Session session = sessions_.makeSession(id, projectPath, TaskOrigin::watch);
  session.chosenModel = model;
  session.chosenEffort = effort;
  applyPromptTitle(session, prompt, !images.empty());
  // A permission request or question can arrive for this id before its record is made here. It is
  // carried over with its status and diagnosis, or the new record would hide that Claude Code is
  // waiting.
  if (Session *existing = sessions_.find(id); existing && existing->pendingRequest) {
    session.pendingRequest = existing->pendingRequest;
    session.status = existing->status;
    session.failureDiagnosis = existing->failureDiagnosis;
  }
  sessions_.put(id, std::move(session));
  // Resumed after the record is stored: `finish` returns early for an id that the table does not
  // know, and the result would be lost.
  launch->release.resume();
  if (injection) {
    // The injection was made before the session id existed, so its token can be tied to the task
    // only now.
    registry_->bind(injection->token, taskId(id));
  }
  sessions_.publish(true);
  co_return ConnectorOutcome{id, true, true};
}

Awaitable<ConnectorOutcome> ClaudeRuns::followUp(FollowUpRequest request) {
  auto self = owner_();
  std::string taskId = std::move(request.taskId);
  std::string prompt = std::move(request.prompt);
  ImageFiles images = std::move(request.images);
  ModelSelection selection = std::move(request.selection);
  const std::string id = ClaudeSessionTable::nativeId(taskId);
  co_await offer_->refreshSupportedEfforts();
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // Looked up after the await, since the table may have changed while this was suspended.
  if (Session *known = sessions_.find(id)) {
    model = known->chosenModel;
    effort = known->chosenEffort;
  }
  if (!selection.isEmpty()) {
    Session *current = sessions_.find(id);
    auto options = offer_->modelOptions().value_or(std::vector<ModelOption>{});
    std::tie(model, effort) = resolve(selection, current, options);
    // Stored at once, even if this turn only joins the queue, so that later follow-ups without a
    // selection inherit the choice.
    if (current) {
      current->chosenModel = model;
      current->chosenEffort = effort;
    }
  }

  // The question a typed reply answers is the one the phone shows: one held behind another
  // request of the session was never seen, and one whose hook call ended is no longer asked.
  if (holds_.dropEndedHolds()) {
    sessions_.publish(true);
  }
  std::optional<std::string> questionKey;
  if (Session *known = sessions_.find(id); known && known->pendingRequest) {
    const QuestionHold *question = holds_.question(known->pendingRequest->id);
    if (question && question->sessionId == id) {
      questionKey = known->pendingRequest->id;
    }
  }
  if (questionKey) {
    // An answer carries text alone, so the images are refused openly instead of being dropped.
    if (!images.empty()) {
      throw ConnectorError::refusal("Claude 正在等你回答问题，先回答再发图");
    }
    std::string typed = text::trimmed(prompt);
    const QuestionHold *question = holds_.question(*questionKey);
    // A blank reply answers nothing. That case, and a hold that no longer takes the answer, falls
    // through and the prompt is handled as an ordinary turn.
    if (!typed.empty() && question) {
      const ClaudeAskedQuestions asked = question->asked;
      auto answered = asked.answeredInput(asked.claudeAnswers(typed));
      if (holds_.answerQuestion(*questionKey, id, ClaudePermissionDecision::allow(answered))) {
        co_return ConnectorOutcome{id, true, isOwnTurn(id)};
      }
    }
  }

  std::string input = co_await launcher_.readInput(prompt, images);
  // The model and effort are fixed now. A turn queued with one model keeps it even if a later
  // follow-up selects another before this one runs.
  QueuedTurn turn{prompt, std::move(input), !images.empty(), model, effort};
  // Checked after the last await on this path. `resume` enters the id in `launching_` before it
  // first suspends, so a second follow-up finds this one and queues instead of starting a rival
  // run.
  if (isOwnTurn(id)) {
    queued_[id].push_back(std::move(turn));
    co_return ConnectorOutcome{id, true, true};
  }
  std::string reported;
  std::exception_ptr failed;
  try {
    reported = co_await resume(id, std::move(turn));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Follow-ups that came while this turn was starting were meant to follow it: without it
    // they are dropped, as when a queued turn cannot start, rather than run behind a later one.
    queued_.erase(id);
    std::rethrow_exception(failed);
  }
  sessions_.publish(true);
  co_return ConnectorOutcome{reported, true, true};
}

Awaitable<std::string> ClaudeRuns::resume(std::string id, QueuedTurn turn) {
  // Shared by `followUp` and `finish`. Returns the id under which the session goes on, which may
  // not be `id`.
  auto self = owner_();
  // Checked before `launching_` is touched, so a refusal does not leave the session marked as
  // busy.
  if (!ClaudeMessageReader::isSessionId(id)) {
    throw ConnectorError::refusal("会话 id 不合法");
  }
  // The session's own folder wins, then the configured one, then that of this process. If even the
  // last cannot be read, `cwd` stays empty.
  std::string cwd = currentDirectory_;
  if (Session *known = sessions_.find(id)) {
    cwd = known->projectPath;
  } else if (cwd.empty()) {
    std::error_code ignored;
    cwd = std::filesystem::current_path(ignored).string();
  }
  // Marks the session as busy while its process is not yet filed. It is removed when the launch
  // fails and again at the end; an entry left behind would make later follow-ups queue with no run
  // to take them.
  launching_.insert(id);
  auto injection =
      AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_, taskId(id));
  // One argument: a value after a separate "--resume" that starts with "-" would be read as an
  // option, and one that is not a UUID as a session title.
  std::vector<std::string> head{"-p", "--resume=" + id};
  if (turn.model) {
    head.insert(head.end(), {"--model", *turn.model});
  }
  if (turn.effort) {
    head.insert(head.end(), {"--effort", *turn.effort});
  }
  std::optional<Launch> launch;
  std::exception_ptr failed;
  try {
    Launch started = co_await run(std::move(head), injection, cwd, turn.input, false);
    launch = std::move(started);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    launching_.erase(id);
    std::rethrow_exception(failed);
  }

  const std::string reported = launch->sessionId;
  if (reported == id) {
    bool keepsPending = false;
    if (Session *known = sessions_.find(id); known && known->pendingRequest) {
      auto channel = controls_.find(id);
      // True when the request waits on the channel of the run just started, which asked before
      // this point was reached. Setting the session to running would then hide that it needs an
      // answer.
      keepsPending =
          channel != controls_.end() && holds_.isOn(known->pendingRequest->id, channel->second);
    }
    sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, id, cwd),
                    [keepsPending](Session &session, const ClaudeHookEvent &) {
                      if (!keepsPending) {
                        session.setStatus(TaskStatus::running);
                      }
                    });
  } else {
    // Claude Code went on under a new id: a new record takes over, with the model choices of the
    // old one and its title from this prompt. As in `start`, a request that already arrived under
    // the new id is kept.
    Session fresh = sessions_.makeSession(reported, cwd, TaskOrigin::watch);
    if (Session *existing = sessions_.find(reported); existing && existing->pendingRequest) {
      fresh.pendingRequest = existing->pendingRequest;
      fresh.status = existing->status;
      fresh.failureDiagnosis = existing->failureDiagnosis;
    }
    applyPromptTitle(fresh, turn.prompt, turn.hasImages);
    std::optional<Session> old;
    if (Session *previous = sessions_.find(id)) {
      // A copy, because the record is erased below while `releaseHold` still needs it.
      old = *previous;
      fresh.model = old->model;
      fresh.chosenModel = old->chosenModel;
      fresh.chosenEffort = old->chosenEffort;
    }
    sessions_.put(reported, std::move(fresh));
    sessions_.erase(id);
    if (old) {
      holds_.releaseHold(*old);
    }
    sessions_.supersede(id);
    // Follow-ups that came while this run started wait under the old id: they go on the new one.
    if (auto waiting = queued_.find(id); waiting != queued_.end()) {
      auto turns = std::move(waiting->second);
      queued_.erase(waiting);
      // `finish` looks for waiting turns under the id its run reported, so turns left under the
      // old id would not be found. They go behind those already there: [X] and [A, B] become [X,
      // A, B].
      auto &target = queued_[reported];
      target.insert(target.end(), std::make_move_iterator(turns.begin()),
                    std::make_move_iterator(turns.end()));
    }
  }
  // As in `start`, the record and the queue must be in place under the reported id first.
  launch->release.resume();
  sessions_.publish(true);
  if (injection) {
    // The token was made for the old id and is tied to the one that was reported.
    registry_->bind(injection->token, taskId(reported));
  }
  // `run` has filed the process by now, so the reported id counts as busy without a gap.
  launching_.erase(id);
  co_return reported;
}

Awaitable<void> ClaudeRuns::finish(StreamJSONReader::Result result,
                                   std::shared_ptr<ClaudeControlChannel> ended) {
  auto self = owner_();
  // Counts ends of every kind, also those without a session id and those a newer run has replaced.
  ++runEnds_;
  if (!result.sessionId) {
    co_return;
  }
  const std::string id = *result.sessionId;
  // Closes the channel and forgets what was held on it.
  auto closeRun = [this](const std::shared_ptr<ClaudeControlChannel> &channel) {
    channel->close();
    holds_.forgetOn(channel);
  };
  // Channels are compared by identity: if channel B is filed under the id when the run on A ends,
  // only A is cleaned up. No entry at all, as after `stop`, does not mean a newer run, so the end
  // is still taken in below.
  if (auto current = controls_.find(id); current != controls_.end() && current->second != ended) {
    // A newer run of the session (a follow-up after a stop) is under way: the rest is its own.
    closeRun(ended);
    co_return;
  }
  // Dropped before the next turn starts; later, this would erase the entry that `resume` files for
  // the new run.
  ownProcesses_.erase(id);
  if (auto control = controls_.find(id); control != controls_.end()) {
    auto channel = control->second;
    controls_.erase(control);
    closeRun(channel);
  }
  const Session *known = sessions_.find(id);
  if (!known) {
    co_return;
  }
  std::optional<QueuedTurn> next;
  // Takes one turn from the front, so follow-ups run in the order they came. The rest wait for the
  // end of that run.
  if (auto waiting = queued_.find(id); waiting != queued_.end()) {
    if (!waiting->second.empty()) {
      next = std::move(waiting->second.front());
      waiting->second.erase(waiting->second.begin());
    }
    if (waiting->second.empty()) {
      queued_.erase(waiting);
    }
  }
  const bool hasNext = next.has_value();
  sessions_.apply(
      ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, known->projectPath),
      [&result, hasNext](Session &session, const ClaudeHookEvent &) {
        // A turn that `markCutRuns` set to interrupted stays so. With another turn waiting,
        // neither failed nor completed is set, as the session is about to go on.
        if (session.status != TaskStatus::interrupted && !hasNext) {
          if (result.failed) {
            session.setStatus(TaskStatus::failed);
            if (auto diagnosis = ClaudeFailure::diagnosis(result.errorText)) {
              session.failureDiagnosis = diagnosis;
            }
          } else {
            session.setStatus(TaskStatus::completed);
          }
        }
        session.pendingRequest.reset();
        std::string last = text::trimmed(result.lastText.value_or(""));
        // A run without closing text leaves the previous message in place.
        if (!last.empty()) {
          session.lastMessage = text::prefix(last, messageLimit);
        }
      });
  if (next) {
    std::exception_ptr failed;
    try {
      // A new id takes the rest of the queue with it (`resume`).
      co_await resume(id, std::move(*next));
    } catch (...) {
      failed = std::current_exception();
    }
    // The turns behind the failed one were meant to follow it, so they are dropped as well. The
    // error becomes the session's message, since no caller is waiting to receive it.
    if (failed) {
      queued_.erase(id);
      std::string message = text::prefix(describeForUser(failed), messageLimit);
      std::optional<FailureDiagnosis> diagnosis;
      if (const auto *carried = diagnosisOf(failed)) {
        diagnosis = *carried;
      }
      std::string cwd;
      // Looked up again: `resume` suspended, so the earlier pointer may no longer be valid.
      if (Session *session = sessions_.find(id)) {
        cwd = session->projectPath;
      }
      sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                      [&message, &diagnosis](Session &session, const ClaudeHookEvent &) {
                        session.setStatus(TaskStatus::failed);
                        session.lastMessage = message;
                        session.failureDiagnosis = diagnosis;
                      });
    }
  }
  sessions_.publish(true);
}

// ---- helpers ---------------------------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>>
ClaudeRuns::resolve(const ModelSelection &selection, const Session *current,
                    const std::vector<ModelOption> &options) {
  // An explicit model must be among the options. Without one the session's earlier choice is kept,
  // and an empty result leaves the model to Claude Code.
  std::optional<std::string> model;
  if (selection.model) {
    if (!ClaudeModels::option(selection.model, options)) {
      throw ConnectorError::refusal("Claude Code 没有「" + *selection.model + "」这个模型");
    }
    model = selection.model;
  } else if (current) {
    model = current->chosenModel;
  }
  // Finds whose efforts apply. The model the session reported serves for this lookup alone and is
  // not returned, so it does not turn into a `--model` flag.
  std::optional<std::string> lookup = selection.model;
  if (!lookup && current) {
    lookup = current->chosenModel ? current->chosenModel : current->model;
  }
  std::vector<std::string> efforts;
  if (auto option = ClaudeModels::option(lookup, options)) {
    efforts = option->efforts.value_or(std::vector<std::string>{});
  } else if (!options.empty()) {
    // With no matching model, the first option's efforts stand in.
    efforts = options.front().efforts.value_or(std::vector<std::string>{});
  }
  std::optional<std::string> effort;
  // An explicit effort that the model lacks is refused, but an inherited one is silently dropped.
  // With efforts {low, medium}, selecting "high" throws, while a "high" kept from an earlier turn
  // gives no effort.
  if (selection.effort) {
    if (std::find(efforts.begin(), efforts.end(), *selection.effort) == efforts.end()) {
      if (efforts.empty()) {
        throw ConnectorError::refusal("这个模型不能调思考强度");
      }
      throw ConnectorError::refusal("Claude Code 没有「" + *selection.effort + "」这档思考强度");
    }
    effort = selection.effort;
  } else if (current && current->chosenEffort &&
             std::find(efforts.begin(), efforts.end(), *current->chosenEffort) != efforts.end()) {
    effort = current->chosenEffort;
  }
  return {model, effort};
}

std::optional<std::string> ClaudeRuns::sessionName(const std::string &prompt) {
  // Cut before blanks are collapsed, so the name can come out shorter than the limit.
  std::string cut = text::prefix(text::trimmed(prompt), titleLimit);
  std::string name;
  bool gap = false;
  for (std::size_t at = 0; at < cut.size();) {
    auto point = text::codePointAt(cut, at);
    // A byte that cannot be decoded counts as a step of one, so the loop still advances.
    std::size_t length = point ? point->length : 1;
    char32_t value = point ? point->value : 0xFFFD;
    bool control = value < 0x20 || (value >= 0x7F && value <= 0x9F);
    if (control || text::isWhiteSpace(value)) {
      gap = true;
    } else {
      // The space is written when the next visible character comes, which leaves none at either
      // end: "fix\n\tthe  bug" gives "fix the bug".
      if (gap && !name.empty()) {
        name += ' ';
      }
      gap = false;
      name.append(cut, at, length);
    }
    at += length;
  }
  // A prompt of nothing but blanks has no name, and `start` then leaves the flag off.
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

void ClaudeRuns::applyPromptTitle(Session &session, const std::string &prompt, bool hasImages) {
  // With a blank prompt and no images, the title and its source stay as they were.
  std::string title = text::prefix(text::trimmed(prompt), titleLimit);
  if (!title.empty()) {
    session.title = std::move(title);
    session.titleSource = TitleSource::prompt;
  } else if (hasImages) {
    session.title = "图片";
    session.titleSource = TitleSource::placeholder;
  }
}

} // namespace kestro
