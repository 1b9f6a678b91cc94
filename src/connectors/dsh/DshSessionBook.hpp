#pragma once

// The connector's picture of the harness sessions and the `dsh` list it hands the task store:
// the disk scan (the picture while there is no web link), the log file of each session, the
// reconciliation of the web link's or the disk's sessions with the phone-started ones and the
// live episodes, and the forgetting of phone-started sessions the harness has deleted.
//
// Lives on the main context, held by shared_ptr. A reconciliation waits for the ACP side, so a
// newer pass or a stop meanwhile makes its list stale (`reconcileGeneration_`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/dsh/DshInstallation.hpp"
#include "connectors/dsh/DshLiveSessions.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshSessionScanner.hpp"
#include "connectors/dsh/DshTaskMapping.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "connectors/dsh/DshWebConnection.hpp"

namespace kestro::dsh {

class DshSessionBook final : public std::enable_shared_from_this<DshSessionBook> {
public:
  using InstallationFunction = std::function<std::optional<DshInstallation>()>;
  // The ids of the whole session folder tree, of any age; none when a folder cannot be listed.
  using SessionTree =
      std::function<Awaitable<std::optional<std::set<std::string>>>(std::filesystem::path)>;

  struct Configuration {
    DshPaths paths;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<acp::AcpConnector> acp;
    std::shared_ptr<DshWebConnection> link;
    std::shared_ptr<DshLiveSessions> live;
    // Reads the installation's node for the logs' headers, and says whether sessions may be
    // continued without the web link.
    InstallationFunction installation;
    DshTranscriptDecoder::Runner transcriptRunner;
    // Absent: the scanner's listing, run on the blocking pool.
    SessionTree sessionTree;
    std::shared_ptr<Clock> clock;
    // Whether the owner's run loop runs: no list reaches the store when it does not.
    std::function<bool()> isRunning;
  };

  static std::shared_ptr<DshSessionBook> make(Configuration configuration);
  explicit DshSessionBook(Configuration configuration);
  DshSessionBook(const DshSessionBook &) = delete;
  DshSessionBook &operator=(const DshSessionBook &) = delete;

  // Whether there is a first picture of the sessions (a scan, or a web link's list).
  bool hasBaseline() const { return hasBaseline_; }
  // Scans the disk; its sessions are the picture until the next scan or a web link.
  Awaitable<void> scan();
  // A web link's list is the picture from now on.
  void useWebList();
  // Forgets the picture (the connector stopped).
  void reset();
  // Hands the store the complete `dsh` list; nothing before a first picture of the sessions.
  Awaitable<void> reconcile();
  // The log of a session: the scanned one, else one found before, else the session folder's.
  std::optional<std::filesystem::path> logFile(const std::string &sessionId);

private:
  Awaitable<bool> forgetDeletedAcpSessions(std::vector<TaskRecord> acpTasks,
                                           std::vector<DshSessionFacts> base);
  bool isRunning() const { return isRunning_ && isRunning_(); }
  WallTime now() const { return clock_->wallNow(); }

  DshPaths paths_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<acp::AcpConnector> acp_;
  std::shared_ptr<DshWebConnection> link_;
  std::shared_ptr<DshLiveSessions> live_;
  InstallationFunction installation_;
  SessionTree sessionTree_;
  std::shared_ptr<Clock> clock_;
  std::function<bool()> isRunning_;
  std::shared_ptr<DshSessionScanner> scanner_;

  std::optional<std::map<std::string, DshSessionSummary>> scanned_;
  std::map<std::string, std::filesystem::path> logFiles_;
  bool hasBaseline_ = false;
  std::int64_t reconcileGeneration_ = 0;
};

} // namespace kestro::dsh
