#pragma once

// The inspections of failed tasks, run as jobs of their own: a system-permission inspection when
// a task turns failed, and a folder inspection after a failed turn the phone started. Each job
// holds the part weakly and reports back with its id, so a cancelled or superseded inspection
// changes nothing; what a current one finds is recorded in FailureDiagnostics while its task is
// still stored, failed and switched on, and then handed to the owner to publish.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/store/FailureDiagnostics.hpp"
#include "connector_kit/store/StoredTasks.hpp"
#include "connector_kit/store/UUID.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"

namespace kestro {

class FailureInspections : public std::enable_shared_from_this<FailureInspections> {
public:
  // A finding was recorded for the task: its record is to be restamped and published, with the
  // dialog's notification when there is one.
  using Found = std::function<void(const std::string &taskId, std::optional<Notify> notification)>;

  // The diagnostics and the stored tasks must outlive the part.
  static std::shared_ptr<FailureInspections>
  make(Executor executor, std::shared_ptr<Clock> clock, FailureDiagnostics &diagnostics,
       const StoredTasks &tasks, std::shared_ptr<ConnectorRegistry> connectors, Found found);

  FailureInspections(const FailureInspections &) = delete;
  FailureInspections &operator=(const FailureInspections &) = delete;

  // Looks for a system-permission dialog; nothing without an inspector.
  void inspectSystemPermission(const std::string &taskId);
  // Diagnoses the task's working folder; nothing without a probe.
  void inspectFolder(const std::string &taskId, const std::string &path);
  // Starts no more inspections; cancels the running ones and waits for them.
  Awaitable<void> shutdown();

private:
  FailureInspections(Executor executor, std::shared_ptr<Clock> clock,
                     FailureDiagnostics &diagnostics, const StoredTasks &tasks,
                     std::shared_ptr<ConnectorRegistry> connectors, Found found);

  void finishSystemPermission(std::optional<SystemPermissionNotice> notice,
                              const std::string &taskId, const UUID &inspection);
  void finishFolder(std::optional<FailureDiagnosis> diagnosis, const std::string &taskId,
                    const UUID &inspection);
  // Whether the stored task is still failed and its connector switched on.
  bool stillFailed(const std::string &taskId) const;

  Executor executor_;
  std::shared_ptr<Clock> clock_;
  TaskScope jobs_;
  bool shutDown_ = false;
  FailureDiagnostics &diagnostics_;
  const StoredTasks &tasks_;
  std::shared_ptr<ConnectorRegistry> connectors_;
  Found found_;
};

} // namespace kestro
