#pragma once

// The host services the command dispatcher reaches, each through a small interface of its own.
// Every service is optional: without it the dispatcher refuses the commands that need it. All
// operations are coroutines awaited on the main context; one marked as failing throws an error
// whose user text goes to the phone.
//
// | Interface                  | Serves                                          |
// |----------------------------|-------------------------------------------------|
// | MessageAttachmentResolving | images of transcript pages, uploaded as artifacts |
// | AttachmentReceiving        | images the phone sends with a prompt            |
// | FileFetching               | files an agent mentioned, uploaded for the phone |
// | WorkingChangesUploading    | a task's working-tree changes                   |
// | WorktreeManaging           | git worktrees of phone-started tasks            |
// | RemoteControlling          | the phone's session on this computer's files and terminals |
// | ConnectorRestarting        | stopping and starting one connector             |

#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/TranscriptEntry.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "platform/RegularFile.hpp"
#include "protocol/records/Artifact.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "util/Error.hpp"

namespace kestro {

// A new worktree for a task and the folder inside it where the task's agent starts.
struct WorktreeCreation {
  std::string workingDirectory{};
  ManagedWorktree worktree{};

  bool operator==(const WorktreeCreation &) const = default;
};

enum class WorktreeMergeOutcome {
  // Merged into the base branch and removed.
  merged,
  // Merged, but the worktree held new changes afterwards, so it was kept.
  mergedButKept
};

// Transcript messages ready for the phone: one per entry given, in order, with the entries'
// images as uploaded attachments, and one flag per message while its upload still runs.
struct ResolvedAttachments {
  std::vector<Message> messages{};
  std::vector<bool> pending{};

  bool hasPending() const {
    for (bool flag : pending) {
      if (flag) {
        return true;
      }
    }
    return false;
  }
};

// Why the host refused to control a connector.
class ConnectorControlRefusal : public Error {
public:
  enum class Reason {
    // A start, restart or stop of the same connector is already under way.
    busy,
    // The host cannot control connectors now (not ready, or shutting down); nothing was done.
    unavailable
  };

  explicit ConnectorControlRefusal(Reason reason)
      : Error(reason == Reason::busy ? "connector control busy" : "connector control unavailable"),
        reason_(reason) {}
  static ConnectorControlRefusal busy() { return ConnectorControlRefusal(Reason::busy); }
  static ConnectorControlRefusal unavailable() {
    return ConnectorControlRefusal(Reason::unavailable);
  }

  Reason reason() const { return reason_; }
  bool operator==(const ConnectorControlRefusal &other) const { return reason_ == other.reason_; }

private:
  Reason reason_;
};

// A file that passed the checks of a file fetch: `path` is the checked path, and `file` was opened
// without following a link in the last place and confirmed to lie at exactly that path. The
// uploader reads the open descriptor, so what leaves the computer is what was checked.
struct CheckedFile {
  std::string path;
  System::RegularFile file;
};

class MessageAttachmentResolving {
public:
  virtual ~MessageAttachmentResolving() = default;
  // Messages for the entries, their images uploaded or queued for upload as artifacts of this
  // computer (`agentId`). Never throws.
  virtual Awaitable<ResolvedAttachments> resolve(std::vector<TranscriptEntry> entries,
                                                 std::string agentId) = 0;
  // Returns once the uploads queued so far have finished. Never throws.
  virtual Awaitable<void> drainPending() = 0;
};

class AttachmentReceiving {
public:
  virtual ~AttachmentReceiving() = default;
  // Fetches the images the phone attached to command `commandId` and stores them on this
  // computer; their local files, in order. Throws an error whose text goes to the phone.
  virtual Awaitable<ImageFiles> receive(std::string commandId,
                                        std::vector<MessageAttachment> attachments,
                                        std::string agentId) = 0;
};

class FileFetching {
public:
  virtual ~FileFetching() = default;
  // Uploads the checked file for the phone; the id of the artifact that carries it. Throws.
  virtual Awaitable<std::string> fetch(CheckedFile file) = 0;
  // The artifact id of a file fetched earlier, by its path; absent when never fetched. Never
  // throws.
  virtual Awaitable<std::optional<std::string>> artifactId(std::string path) = 0;
};

class WorkingChangesUploading {
public:
  virtual ~WorkingChangesUploading() = default;
  // Reads and uploads the working-tree changes of `directory` (against the worktree when one is
  // given); the artifact id, absent when nothing was uploaded. Throws.
  virtual Awaitable<std::optional<std::string>> upload(std::string directory,
                                                       std::optional<ManagedWorktree> worktree) = 0;
};

class WorktreeManaging {
public:
  virtual ~WorktreeManaging() = default;
  // A new git worktree for a task that is to start in `directory`; absent when the folder is not
  // inside a git working tree. Throws with a user text when git fails.
  virtual Awaitable<std::optional<WorktreeCreation>> create(std::string directory) = 0;
  // Removes and forgets a worktree without merging. Never throws; does nothing while another
  // operation on the same worktree is under way.
  virtual Awaitable<void> discard(ManagedWorktree worktree) = 0;
  // The managed worktree whose folder is `path` or contains it. Never throws.
  virtual Awaitable<std::optional<ManagedWorktree>> worktree(std::string path) = 0;
  // Commits what the worktree holds with `message`, merges it into its base branch and removes
  // it. Throws with a user text when it cannot.
  virtual Awaitable<WorktreeMergeOutcome> mergeAndRemove(ManagedWorktree worktree,
                                                         std::string message) = 0;
};

class RemoteControlling {
public:
  virtual ~RemoteControlling() = default;
  // Starts the phone's session on this computer; the artifact that describes it. Throws.
  virtual Awaitable<Artifact> startSession() = 0;
  // Ends the session if one runs. Never throws.
  virtual Awaitable<void> stopSession() = 0;
};

class ConnectorRestarting {
public:
  virtual ~ConnectorRestarting() = default;
  // Stops and starts the connector again. Throws ConnectorControlRefusal or another error.
  virtual Awaitable<void> restartConnector(ConnectorRef ref) = 0;
  // Whether a start, restart or stop of the connector is under way. Never throws. Default: no.
  virtual Awaitable<bool> isControllingConnector(ConnectorRef ref);
};

} // namespace kestro
