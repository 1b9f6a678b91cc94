// fetchFile: uploads a file an agent's message mentioned, once it is checked against the task's
// folder, then publishes the transcript page again so that the file shows as fetched. Only a file
// the named agent message mentions, inside the task's folder, is uploaded, and the descriptor
// uploaded is the one opened at exactly the checked path.

#include <algorithm>
#include <optional>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/handlers/TranscriptPages.hpp"
#include "platform/RegularFile.hpp"

namespace kestro::dispatch {

namespace {

constexpr const char *notInConversation = "这个文件不在对话里";

enum class FileVerdict { notMentioned, outsideProject, ready };

struct CheckedMention {
  FileVerdict verdict = FileVerdict::notMentioned;
  std::optional<System::RegularFile> file;
};

// On the pool: the file is among the message's references, lies inside the folder, and opens as
// a regular file at exactly that path.
CheckedMention checkMention(const std::vector<std::string> &candidates,
                            const std::string &directory, const std::string &path) {
  CheckedMention out;
  const auto refs = TranscriptFileRefs::resolve(candidates, directory);
  if (std::none_of(refs.begin(), refs.end(),
                   [&](const MessageFileRef &ref) { return ref.path == path; })) {
    return out;
  }
  out.verdict = FileVerdict::outsideProject;
  const auto valid = TranscriptFileRefs::validate(path, directory);
  if (!valid || *valid != path) {
    return out;
  }
  auto opened = System::openRegularFile(path);
  if (!opened || opened->finalPath != path) {
    return out;
  }
  out.verdict = FileVerdict::ready;
  out.file = std::move(opened);
  return out;
}

} // namespace

Awaitable<CommandResult> handleFetchFile(std::shared_ptr<DispatchContext> context,
                                         Command command) {
  if (!command.fetchFile) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::FetchFile payload = *command.fetchFile;
  const std::string taskId = payload.taskId;
  auto chosen = context->messageReader(taskId);
  const ConnectorKind kind = chosen.first;
  std::shared_ptr<MessageReader> reader = chosen.second;
  auto files = context->files;
  if (!files) {
    throw DispatchFailure::refusal("本机无法取回文件", taskId);
  }
  const auto record = context->store->task(taskId);
  if (!record) {
    throw DispatchFailure::noSuchTask(taskId);
  }
  const std::string directory = record->workingDirectory();
  TranscriptPage page = co_await reader->entries(taskId, pageSize);

  const auto mentioned =
      std::find_if(page.entries.begin(), page.entries.end(), [&](const TranscriptEntry &entry) {
        return entry.message.id == payload.messageId;
      });
  if (mentioned == page.entries.end() || mentioned->message.role != Message::Role::agent) {
    throw DispatchFailure::refusal(notInConversation, taskId);
  }
  auto check = [candidates = mentioned->pathCandidates, directory, path = payload.path] {
    return checkMention(candidates, directory, path);
  };
  CheckedMention checked = co_await runBlocking(std::move(check));
  if (checked.verdict == FileVerdict::notMentioned) {
    throw DispatchFailure::refusal(notInConversation, taskId);
  }
  if (checked.verdict != FileVerdict::ready) {
    throw DispatchFailure::refusal("这个文件已经不在项目里了", taskId);
  }
  CheckedFile upload{payload.path, std::move(*checked.file)};
  co_await files->fetch(std::move(upload));
  co_await publishPage(context, std::move(page.entries), page.hasMore, taskId, kind, reader,
                       pageSize);
  co_return context->success(command, taskId);
}

} // namespace kestro::dispatch
