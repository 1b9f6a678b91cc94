// Transcripts and fetches: transcript pages for the phone, files an agent mentioned, and the
// images the phone sends with a prompt.

#include <algorithm>
#include <climits>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "platform/RegularFile.hpp"
#include "protocol/records/Event.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &dispatcherLog() {
  static const PlatformLogger log = PlatformLogger::agent("dispatcher");
  return log;
}

} // namespace

// ---- transcript pages --------------------------------------------------------------------------

Awaitable<CommandDispatcher::CompletedPage>
CommandDispatcher::complete(std::vector<TranscriptEntry> entries, std::string taskId) {
  auto self = shared_from_this();
  const std::string agentId = store_->identity().agentId;
  std::vector<Message> messages;
  std::vector<bool> pending;
  bool hasPending = false;
  if (auto resolver = attachments_) {
    std::vector<TranscriptEntry> given = entries;
    ResolvedAttachments resolved = co_await resolver->resolve(std::move(given), agentId);
    hasPending = resolved.hasPending();
    // One message per entry; an entry the resolver left without a message keeps its own.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      messages.push_back(i < resolved.messages.size() ? std::move(resolved.messages[i])
                                                      : entries[i].message);
      pending.push_back(i < resolved.pending.size() && resolved.pending[i]);
    }
  } else {
    for (const auto &entry : entries) {
      messages.push_back(entry.message);
      pending.push_back(false);
    }
  }

  const bool mentionsFiles =
      std::any_of(entries.begin(), entries.end(), [](const TranscriptEntry &entry) {
        return entry.message.role == Message::Role::agent && !entry.pathCandidates.empty();
      });
  if (mentionsFiles) {
    if (auto record = store_->task(taskId)) {
      std::vector<std::vector<std::string>> candidates;
      for (const auto &entry : entries) {
        candidates.push_back(entry.message.role == Message::Role::agent
                                 ? entry.pathCandidates
                                 : std::vector<std::string>{});
      }
      auto resolveAll = [candidates, folder = record->workingDirectory()] {
        std::vector<std::vector<MessageFileRef>> out;
        for (const auto &paths : candidates) {
          out.push_back(paths.empty() ? std::vector<MessageFileRef>{}
                                      : TranscriptFileRefs::resolve(paths, folder));
        }
        return out;
      };
      std::vector<std::vector<MessageFileRef>> refs = co_await runBlocking(std::move(resolveAll));
      for (std::size_t i = 0; i < refs.size(); ++i) {
        if (refs[i].empty()) {
          continue;
        }
        if (auto files = files_) {
          for (std::size_t n = 0; n < refs[i].size(); ++n) {
            std::optional<std::string> known = co_await files->artifactId(refs[i][n].path);
            refs[i][n].artifactId = std::move(known);
          }
        }
        messages[i].files = std::move(refs[i]);
      }
    }
  }

  CompletedPage page;
  page.hasPending = hasPending;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message &message = messages[i];
    if (pending[i] || !text::isBlank(message.text) ||
        (message.attachments && !message.attachments->empty()) ||
        (message.files && !message.files->empty())) {
      page.messages.push_back(message);
    }
  }
  co_return page;
}

void CommandDispatcher::emitMessages(const std::string &taskId, std::vector<Message> messages,
                                     bool hasMore) {
  TaskMessages page;
  page.taskId = taskId;
  page.agentId = "";
  page.messages = std::move(messages);
  page.hasMore = hasMore;
  page.fetchedAt = nowText();
  store_->emit(Event::makeTaskMessages(std::move(page)));
}

std::pair<ConnectorKind, std::shared_ptr<MessageReader>>
CommandDispatcher::messageReader(const std::string &taskId) const {
  const auto kind = parseTaskKind(taskId);
  if (!kind) {
    throw DispatchFailure::refusal("无法识别的任务 id：" + taskId, taskId);
  }
  auto found = readers_.find(*kind);
  if (found == readers_.end()) {
    throw DispatchFailure::refusal("本机读不了 " + std::string(toWire(*kind)) + " 的对话记录",
                                   taskId);
  }
  if (!store_->connectors()->isEnabled(*kind)) {
    throw DispatchFailure::refusal(std::string(toWire(*kind)) + " 连接器已停用", taskId);
  }
  return {*kind, found->second};
}

Awaitable<void> CommandDispatcher::fetchMessages(Command::FetchMessages payload) {
  auto self = shared_from_this();
  auto chosen = messageReader(payload.taskId);
  const ConnectorKind kind = chosen.first;
  std::shared_ptr<MessageReader> reader = chosen.second;
  int limit = pageSize;
  if (payload.limit && *payload.limit < pageSize) {
    limit = static_cast<int>(std::max<std::int64_t>(*payload.limit, INT_MIN));
  }
  TranscriptPage page = co_await reader->entries(payload.taskId, limit);
  co_await publish(std::move(page.entries), page.hasMore, payload.taskId, kind, reader, limit);
}

Awaitable<void> CommandDispatcher::publish(std::vector<TranscriptEntry> entries, bool hasMore,
                                           std::string taskId, ConnectorKind kind,
                                           std::shared_ptr<MessageReader> reader, int limit) {
  auto self = shared_from_this();
  CompletedPage page = co_await complete(std::move(entries), taskId);
  emitMessages(taskId, std::move(page.messages), hasMore);
  auto resolver = attachments_;
  if (!page.hasPending || !resolver) {
    co_return;
  }
  // Sends the page once more when its images are uploaded; at most one refresh per fetch.
  std::weak_ptr<CommandDispatcher> weak = self;
  auto refresh = [weak, resolver, taskId, kind, reader, limit]() -> Awaitable<void> {
    co_await resolver->drainPending();
    if (auto dispatcher = weak.lock()) {
      co_await dispatcher->refreshMessages(taskId, kind, reader, limit);
    }
  };
  tasks_.spawn(executor_, std::move(refresh), "transcript refresh");
}

Awaitable<void> CommandDispatcher::refreshMessages(std::string taskId, ConnectorKind kind,
                                                   std::shared_ptr<MessageReader> reader,
                                                   int limit) {
  auto self = shared_from_this();
  if (!store_->connectors()->isEnabled(kind)) {
    dispatcherLog().info(LogMessage() << logPublic(std::string(toWire(kind))) << " 已停用，不补发 "
                                      << logPublic(taskId) << " 的对话");
    co_return;
  }
  std::optional<TranscriptPage> page;
  std::exception_ptr failure;
  try {
    page = co_await reader->entries(taskId, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isCancellation(failure)) {
      std::rethrow_exception(failure);
    }
    const std::string text = describe(failure);
    dispatcherLog().error(LogMessage()
                          << "补发 " << logPublic(taskId) << " 的对话失败："
                          << (containsPrivateDetail(failure) ? logPrivate(text) : logPublic(text)));
    co_return;
  }
  CompletedPage completed = co_await complete(std::move(page->entries), taskId);
  emitMessages(taskId, std::move(completed.messages), page->hasMore);
}

// ---- file fetches ------------------------------------------------------------------------------

Awaitable<void> CommandDispatcher::fetchFile(Command::FetchFile payload) {
  auto self = shared_from_this();
  const std::string taskId = payload.taskId;
  auto chosen = messageReader(taskId);
  const ConnectorKind kind = chosen.first;
  std::shared_ptr<MessageReader> reader = chosen.second;
  auto files = files_;
  if (!files) {
    throw DispatchFailure::refusal("本机无法取回文件", taskId);
  }
  const auto record = store_->task(taskId);
  if (!record) {
    throw DispatchFailure::refusal("本机没有这个任务：" + taskId, taskId);
  }
  const std::string directory = record->workingDirectory();
  TranscriptPage page = co_await reader->entries(taskId, pageSize);

  const TranscriptEntry *mentioned = nullptr;
  for (const auto &entry : page.entries) {
    if (entry.message.id == payload.messageId) {
      mentioned = &entry;
      break;
    }
  }
  constexpr const char *notInConversation = "这个文件不在对话里";
  if (!mentioned || mentioned->message.role != Message::Role::agent) {
    throw DispatchFailure::refusal(notInConversation, taskId);
  }

  // The look at the conversation, the check against the project and the open all run on the
  // pool; what is uploaded is the descriptor opened at exactly the checked path.
  enum class Verdict { notMentioned, outsideProject, ready };
  struct Checked {
    Verdict verdict = Verdict::notMentioned;
    std::optional<System::RegularFile> file;
  };
  auto check = [candidates = mentioned->pathCandidates, directory,
                path = payload.path]() -> Checked {
    Checked out;
    const auto refs = TranscriptFileRefs::resolve(candidates, directory);
    if (std::none_of(refs.begin(), refs.end(),
                     [&](const MessageFileRef &ref) { return ref.path == path; })) {
      return out;
    }
    out.verdict = Verdict::outsideProject;
    const auto valid = TranscriptFileRefs::validate(path, directory);
    if (!valid || *valid != path) {
      return out;
    }
    auto opened = System::openRegularFile(path);
    if (!opened || opened->finalPath != path) {
      return out;
    }
    out.verdict = Verdict::ready;
    out.file = std::move(opened);
    return out;
  };
  Checked checked = co_await runBlocking(std::move(check));
  if (checked.verdict == Verdict::notMentioned) {
    throw DispatchFailure::refusal(notInConversation, taskId);
  }
  if (checked.verdict != Verdict::ready) {
    throw DispatchFailure::refusal("这个文件已经不在项目里了", taskId);
  }
  CheckedFile upload{payload.path, std::move(*checked.file)};
  co_await files->fetch(std::move(upload));
  co_await publish(std::move(page.entries), page.hasMore, taskId, kind, reader, pageSize);
}

Awaitable<ImageFiles>
CommandDispatcher::receiveImages(Command command,
                                 std::optional<std::vector<MessageAttachment>> attachments,
                                 ConnectorKind kind) {
  auto self = shared_from_this();
  if (!attachments || attachments->empty()) {
    co_return ImageFiles{};
  }
  if (!acceptsImages(kind)) {
    throw DispatchFailure::refusal("这个 Agent 暂不支持发图");
  }
  auto inbox = inbox_;
  if (!inbox) {
    throw DispatchFailure::refusal("本机无法接收图片");
  }
  co_return co_await inbox->receive(command.id, std::move(*attachments), command.agentId);
}

} // namespace kestro
