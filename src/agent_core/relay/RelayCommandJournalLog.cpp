// The command journal's log read at open: its header, its lines, handed to the memory.

#include "agent_core/relay/RelayCommandJournalLog.hpp"

#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandJournalDocument.hpp"
#include "agent_core/relay/RelayCommandJournalFormat.hpp"
#include "platform/AppendFile.hpp"
#include "platform/MemoryTuning.hpp"

namespace kestro {

using namespace journal_log;

RelayCommandJournalLog::RelayCommandJournalLog(Executor executor,
                                               std::optional<std::filesystem::path> file,
                                               std::string agentId,
                                               RelayCommandJournalMemory &memory, TaskScope &tasks)
    : executor_(std::move(executor)), file_(std::move(file)), agentId_(std::move(agentId)),
      memory_(memory), tasks_(tasks) {
  if (file_) {
    appender_ = std::make_shared<System::AppendFile>(*file_);
  }
}

void RelayCommandJournalLog::detach() {
  detached_ = true;
  *stopped_ = true;
}

void RelayCommandJournalLog::load() {
  memory_.beginLoad();
  struct LoadEnds {
    RelayCommandJournalMemory &memory;
    ~LoadEnds() { memory.endLoad(); }
  } loadEnds{memory_};
  removeLeftoverTemporaries(*file_);
  std::error_code ec;
  std::filesystem::path source = *file_;
  if (legacyFile_) {
    removeLeftoverTemporaries(*legacyFile_);
    if (!std::filesystem::exists(*legacyFile_, ec)) {
      legacyFile_.reset();
    } else {
      // Only the earlier form is there: it is read, and rewritten as the log. With the log there
      // too, a process ended between the two: the log holds it all.
      if (!std::filesystem::exists(*file_, ec)) {
        source = *legacyFile_;
      }
      rewriteDue_ = true;
    }
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    if (std::filesystem::exists(source, ec)) {
      // There but not readable: what it held may have run.
      relayClientLog().error("命令记录读不出来，从头开始");
      startAfresh();
    } else if (legacyFile_) {
      changed();
    }
    return;
  }
  std::size_t lines = 0;
  std::size_t unreadable = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || isRoom(line)) {
      continue;
    }
    // The first line may be a whole journal of the earlier form.
    if (line.size() > (lines == 0 ? maxDocumentBytes : maxLineBytes)) {
      // Damage, or a tampered file: not parsed, and its buffer not kept.
      std::string().swap(line);
      if (lines++ == 0) {
        relayClientLog().error("命令记录读不出来，从头开始");
        startAfresh();
        return;
      }
      ++unreadable;
      continue;
    }
    if (lines++ == 0) {
      // The header, or the whole journal of the earlier form.
      if (!readFirstLine(line)) {
        return;
      }
      std::string().swap(line);
      continue;
    }
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !memory_.apply(json)) {
      ++unreadable;
    }
  }
  loggedLines_ = lines;
  if (lines > 0 && !endsWithLineBreak(source)) {
    // The last change is whole but lost its line break to a cut: an append would be glued to
    // it and both would be unreadable. The log is rewritten before anything is added.
    rewriteDue_ = true;
  }
  if (memory_.foreignResults() > 0) {
    relayClientLog().error(LogMessage() << "命令记录里有 " << logPublic(memory_.foreignResults())
                                        << " 条结果不属于记着它的命令，已丢弃");
    rewriteDue_ = true;
  }
  if (unreadable > 0) {
    // A line cut by a crash in the middle of an append, or damage: the rest still counts, and
    // the log is rewritten so that nothing is appended behind a cut line.
    relayClientLog().error(LogMessage()
                           << "命令记录里有 " << logPublic(unreadable) << " 行读不出来，已跳过");
    rewriteDue_ = true;
  }
  memory_.finishLoad();
  if (rewriteDue_) {
    changed();
  }
  // Reading a large log leaves the heap much larger than what it describes.
  MemoryTuning::releaseFreeMemory();
}

void RelayCommandJournalLog::startAfresh() {
  memory_.startAfresh();
  rewriteDue_ = true;
  changed();
}

bool RelayCommandJournalLog::readFirstLine(std::string_view text) {
  // Read as a stream: the earlier form's document holds the whole journal. Its outbox's ids
  // come first, for the entries whose results are read from there.
  std::unordered_set<std::string> inOutbox;
  std::optional<DocumentTop> top = readDocument(text, "outbox", [&](Json stored) {
    if (auto id = textMember(stored, "commandId")) {
      inOutbox.insert(std::move(*id));
    }
  });
  const Json members = top ? std::move(top->members) : Json::object();
  const std::optional<std::int64_t> format = integerMember(members, "format");
  const bool ours = textMember(members, "agentId") == agentId_;
  if (format == legacyFormat && ours) {
    if (!loadLegacy(text, *top, inOutbox)) {
      startAfresh();
      return false;
    }
    rewriteDue_ = true;
    return true;
  }
  if (format == journalFormat && ours) {
    if (const auto created = millisecondsMember(members, "forgottenCreated")) {
      memory_.setForgottenCreated(*created);
    } else if (const auto until = millisecondsMember(members, "forgottenUntil")) {
      memory_.setForgottenCreated(RelayCommandJournalMemory::creationFor(std::nullopt, *until));
    }
    return true;
  }
  if (textMember(members, "agentId") && !ours) {
    // Another pairing's: its commands were sealed for another computer and cannot come back as
    // this one's.
    relayClientLog().info("命令记录属于另一次登记，从头开始");
    startAfresh();
    memory_.setForgottenCreated(std::nullopt);
    return false;
  }
  relayClientLog().error("命令记录读不出来，从头开始");
  startAfresh();
  return false;
}

bool RelayCommandJournalLog::loadLegacy(std::string_view text, const DocumentTop &top,
                                        const std::unordered_set<std::string> &inOutbox) {
  try {
    if (!top.arrays.contains("entries") || !top.arrays.contains("outbox")) {
      throw std::runtime_error("the journal holds no entries or no outbox");
    }
    const auto entries = readDocument(text, "entries", [&](Json stored) {
      // A result waiting in the outbox is read from there.
      const bool waiting = inOutbox.count(stored.at("id").get<std::string>()) != 0;
      if (!memory_.apply(stored, "entry", !waiting)) {
        throw std::runtime_error("an entry does not read");
      }
    });
    // The outbox of that form could hold results of ids it no longer remembered: every one is
    // kept, the outbox's bound in bytes applying once the whole log has been read.
    const auto outbox = readDocument(text, "outbox", [&](Json stored) {
      memory_.applyWaitingResult(stored.at("commandId").get<std::string>(),
                                 ProtocolJSON::decodeValue<CommandResult>(stored));
    });
    if (!entries || !outbox) {
      throw std::runtime_error("the journal does not read");
    }
    return true;
  } catch (const std::exception &failure) {
    relayClientLog().error(LogMessage()
                           << "命令记录读不出来，从头开始：" << logPublic(failure.what()));
    return false;
  }
}

} // namespace kestro
