/*
 * Runs a connector call inside two pieces of shared bookkeeping: the context's count of commands
 * per task and the store's live claims. onTask makes its refusals first, so a refused command
 * leaves neither behind. From then on InFlight's destructor undoes the count on every way out,
 * while the claims are released explicitly, once on the failure path and once on the success path.
 * Failures other than cancellation leave through guardedFailure.
 */
#include "connector_kit/dispatch/TaskGuard.hpp"

#include <utility>
#include <vector>

#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

namespace {

// Counts one guarded command of the task for as long as it lives.
class InFlight {
public:
  // Keeps a reference to the map, so the map must outlive this object; onTask ensures that by
  // holding the context for the whole call.
  InFlight(std::map<std::string, std::int64_t> &counts, std::string taskId)
      : counts_(counts), taskId_(std::move(taskId)) {
    ++counts_[taskId_];
  }
  // A copy would lower the count a second time when destroyed.
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;
  ~InFlight() {
    auto found = counts_.find(taskId_);
    const std::int64_t left = (found == counts_.end() ? 1 : found->second) - 1;
    // A count of 2 is stored back as 1, while a count of 1 removes the entry. Removal matters
    // because deleteTask tests only whether the task has an entry, so a leftover zero would block
    // deletion.
    if (left < 1) {
      if (found != counts_.end()) {
        counts_.erase(found);
      }
    } else {
      found->second = left;
    }
  }

private:
  std::map<std::string, std::int64_t> &counts_;
  std::string taskId_;
};

// The connector's failure as the guard reports it: its text and diagnosis, with the task id.
DispatchFailure guardedFailure(std::exception_ptr failure, const std::string &taskId) {
  std::optional<FailureDiagnosis> diagnosis;
  if (const FailureDiagnosis *own = diagnosisOf(failure)) {
    diagnosis = *own;
  }
  bool rejected = false;
  // What the log gives as the reason: the connector's own failure.
  std::exception_ptr cause = failure;
  // Rethrowing is the way to learn the type held by the pointer. A DispatchFailure passes on its
  // rejected flag and its inner cause, so wrapping it again does not hide the original reason;
  // anything else stays its own cause with rejected false.
  try {
    std::rethrow_exception(failure);
  } catch (const DispatchFailure &dispatchFailure) {
    rejected = dispatchFailure.rejectedByDispatcher();
    if (dispatchFailure.cause()) {
      cause = dispatchFailure.cause();
    }
  } catch (...) {
  }
  DispatchFailure guarded(describe(failure), taskId, std::move(diagnosis), rejected,
                          containsPrivateDetail(failure));
  guarded.setCause(cause);
  return guarded;
}

} // namespace

Awaitable<GuardedOutcome> onTask(std::shared_ptr<DispatchContext> context, std::string taskId,
                                 std::optional<TaskRecord> record, TaskBody body) {
  const auto [kind, connector] = context->taskConnector(taskId);
  if (!record) {
    throw DispatchFailure::noSuchTask(taskId);
  }
  if (context->deletingTasks.contains(taskId)) {
    throw DispatchFailure::refusal("这个会话正在删除", taskId);
  }
  if (context->isMerging(taskId, record->workingDirectory())) {
    throw DispatchFailure::refusal("这个会话正在合并", taskId);
  }
  // Nothing suspends between the checks above and this count, so a deletion starting on the same
  // context is either seen by them or finds this entry.
  InFlight counted(context->activeTaskCommands, taskId);

  context->store->claimLive(taskId, std::nullopt);
  std::exception_ptr failure;
  ConnectorOutcome outcome;
  std::string resolved;
  try {
    outcome = co_await body(connector);
    // Inside the try, so that a failure to normalize the answered id also releases the claim.
    resolved = DispatchContext::normalized(outcome.taskId, kind);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Released before either throw below, so a cancelled call gives up its claim too.
    context->store->releaseLive(taskId, std::nullopt);
    rethrowIfCancelled(failure);
    throw guardedFailure(failure, taskId);
  }

  // A new id is claimed before any is released.
  std::vector<std::string> claimed{taskId};
  if (resolved != taskId) {
    context->store->claimLive(resolved, std::nullopt);
    claimed.push_back(resolved);
  }
  // If a command on "claude:a" is answered with "claude:b" and ownership is retained, "claude:a"
  // is released and "claude:b" stays claimed. Without retained ownership both are released. When
  // the id is unchanged the list holds it once, so it is released at most once.
  for (const auto &id : claimed) {
    if (!(id == resolved && outcome.retainsLiveOwnership)) {
      context->store->releaseLive(id, std::nullopt);
    }
  }
  co_return GuardedOutcome{resolved, outcome.runsUnderKestro && connector->runsUnderKestro()};
}

} // namespace kestro::dispatch
