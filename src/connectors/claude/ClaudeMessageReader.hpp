#pragma once

// The transcript reader of Claude Code tasks. A session's transcript is a JSON Lines file
// `<claude home>/projects/<project folder>/<session id>.jsonl`; the reader finds it in whichever
// project folder holds it and turns its conversation lines into entries: the user's prompts with
// their images, the agent's replies, and one short line per tool call. Sub-agent lines,
// bookkeeping and the blocks Claude Code injects into message text are left out.
//
// The session id comes from the phone, so it goes into a path only when it is a UUID in its text
// form; the transcript is read only when it is a regular file (not a link, FIFO or device).
//
// Also here: which "thinking" blocks are narration the user may see, and the checked removal of
// one session's transcript.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

class ClaudeMessageReader final : public MessageReader {
public:
  // Safe to call from any thread; asked once per page request, so a new Claude home takes effect
  // on the next one.
  using PathsFunction = std::function<ClaudePaths()>;

  // Tags whose blocks Claude Code injects into message text, in removal order.
  static constexpr std::array<std::string_view, 2> injectedTags{"system-reminder",
                                                                "task-notification"};

  explicit ClaudeMessageReader(PathsFunction paths);

  ConnectorKind kind() const override { return ConnectorKind::claude; }

  // The newest page of the task's transcript, read on the blocking pool. Throws ConnectorError
  // "没找到这个会话的记录文件" when no project folder holds it (or the id is not a UUID) and
  // "读不到会话记录文件" when it cannot be read; a task id of another kind fails in
  // nativeTaskId.
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

  // The same for a session id and a projects folder, blocking.
  static TranscriptPage page(const std::filesystem::path &projectsDirectory,
                             const std::string &sessionId, int limit);

  // The entries of one transcript line (empty for every line that shows nothing): the message
  // entry, then one tool entry per tool call. `ordinal` names a line without "uuid".
  static std::vector<TranscriptEntry> lineEntries(std::string_view line, std::size_t ordinal,
                                                  bool extractPaths);

  // A message body: its text (none for a body that is neither a string nor a list), its images
  // (only when asked) and one summary per tool call.
  struct Content {
    std::optional<std::string> text;
    std::vector<ImageSource> images;
    std::vector<std::string> tools;
  };
  static Content content(const Json *body, bool includeImages);

  // The text without the injected tag blocks; an unclosed block runs to the end of the text.
  static std::string removingInjectedTags(std::string_view text);

  // One line for a tool call: "$ <command>", "调用 <tool>：<file name>",
  // "调用 <tool>：<pattern, query, url, description or prompt>" or "调用 <tool>".
  static std::string toolSummary(std::string_view name, const Json *input);

  // The trimmed thinking text of a "thinking" block whose signature marks it as narration; none
  // for every other block.
  static std::optional<std::string> narrationText(const Json &block);

  // A UUID in its text form (8-4-4-4-12 hexadecimal digits, either letter case).
  static bool isSessionId(std::string_view text);

  // Removes the session's transcript from whichever project folder holds it, after checking that
  // it is a regular file named after the session right inside a project folder. Nothing to
  // remove is no error. Throws ConnectorError "会话 id 不合法", "会话记录目录不可用，不能删除"
  // or "会话记录路径不安全，不能删除"; file-system errors other than a missing entry pass
  // through as std::filesystem::filesystem_error.
  static void deleteTranscript(const std::string &sessionId,
                               const std::filesystem::path &projectsDirectory);

private:
  PathsFunction paths_;
};

// A strict scan of one level of a Protocol Buffers message.
namespace ClaudeProtobufFields {
// The payload of the last length-delimited occurrence of `field`; none when it never occurs or
// when anything in the message is malformed (even after a match).
std::optional<std::string> bytes(std::uint64_t field, std::string_view message);
} // namespace ClaudeProtobufFields

} // namespace kestro
