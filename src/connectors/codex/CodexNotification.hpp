#pragma once

// The app-server's notifications as typed values: thread, turn and item lifecycle, agent text
// deltas and server errors, with the thread items and file changes they carry, and how each one
// moves a task's status. Decoding never fails: a known method whose params lack what it needs
// becomes `Other` with the method and the params unchanged.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connector_kit/rpc/JSONValue.hpp"
#include "protocol/codec/OpenWireEnum.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

enum class CodexThreadState { unknown, notLoaded, idle, active, systemError };
enum class CodexTurnState { unknown, inProgress, completed, interrupted, failed };

} // namespace kestro::codex

namespace kestro {
template <> struct WireEnumTable<codex::CodexThreadState> {
  static constexpr std::string_view name = "CodexThreadStatus";
  static constexpr codex::CodexThreadState unlisted = codex::CodexThreadState::unknown;
  static constexpr std::array<std::pair<codex::CodexThreadState, std::string_view>, 4> cases{{
      {codex::CodexThreadState::notLoaded, "notLoaded"},
      {codex::CodexThreadState::idle, "idle"},
      {codex::CodexThreadState::active, "active"},
      {codex::CodexThreadState::systemError, "systemError"},
  }};
};
template <> struct WireEnumTable<codex::CodexTurnState> {
  static constexpr std::string_view name = "CodexTurnStatus";
  static constexpr codex::CodexTurnState unlisted = codex::CodexTurnState::unknown;
  static constexpr std::array<std::pair<codex::CodexTurnState, std::string_view>, 4> cases{{
      {codex::CodexTurnState::inProgress, "inProgress"},
      {codex::CodexTurnState::completed, "completed"},
      {codex::CodexTurnState::interrupted, "interrupted"},
      {codex::CodexTurnState::failed, "failed"},
  }};
};
} // namespace kestro

namespace kestro::codex {

// A status text, compared exactly; any other text (the empty one too) is `unknown` carrying it.
using CodexThreadStatus = OpenWireEnum<CodexThreadState>;
using CodexTurnStatus = OpenWireEnum<CodexTurnState>;

// One file change of an item or an approval request.
struct CodexFileChange {
  std::string path;
  std::string kind; // "add", "delete", "update", …
  std::string diff;

  // Needs a string `path`. The kind is a string `kind`, else the `type` of a `kind` object (the
  // app-server's own shape), else "update"; the diff is a string `diff`, else empty.
  static std::optional<CodexFileChange> fromJSON(const JSONValue &value);
  bool operator==(const CodexFileChange &) const = default;
};

// One thread item as received.
struct CodexItem {
  std::string id;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> command;
  std::vector<CodexFileChange> changes; // the readable elements of `changes`, in order
  JSONValue raw;                        // the whole item

  // Needs string members `id` and `type`.
  static std::optional<CodexItem> fromJSON(const JSONValue &value);
  bool operator==(const CodexItem &) const = default;
};

struct CodexNotification {
  struct ThreadStarted {
    std::string threadId;
    JSONValue thread;
    bool operator==(const ThreadStarted &) const = default;
  };
  struct ThreadStatusChanged {
    std::string threadId;
    CodexThreadStatus status{CodexThreadState::unknown};
    bool operator==(const ThreadStatusChanged &) const = default;
  };
  struct TurnStarted {
    std::string threadId;
    std::string turnId;
    bool operator==(const TurnStarted &) const = default;
  };
  struct TurnCompleted {
    std::string threadId;
    std::string turnId;
    CodexTurnStatus status{CodexTurnState::unknown};
    std::optional<std::string> error;
    std::optional<std::string> errorInfo; // the kind of the turn's error
    bool operator==(const TurnCompleted &) const = default;
  };
  struct AgentMessageDelta {
    std::string threadId;
    std::string itemId;
    std::string delta;
    bool operator==(const AgentMessageDelta &) const = default;
  };
  struct ItemStarted {
    std::string threadId;
    std::optional<std::string> turnId;
    CodexItem item;
    bool operator==(const ItemStarted &) const = default;
  };
  struct ItemCompleted {
    std::string threadId;
    std::optional<std::string> turnId;
    CodexItem item;
    bool operator==(const ItemCompleted &) const = default;
  };
  struct ServerError {
    std::string message;
    bool operator==(const ServerError &) const = default;
  };
  struct Other {
    std::string method;
    JSONValue params;
    bool operator==(const Other &) const = default;
  };

  std::variant<ThreadStarted, ThreadStatusChanged, TurnStarted, TurnCompleted, AgentMessageDelta,
               ItemStarted, ItemCompleted, ServerError, Other>
      value;

  static CodexNotification make(std::string_view method, const JSONValue &params);

  // The wire method ("thread/started", …; `Other` keeps its own).
  std::string method() const;
  // The thread of the first seven cases; for `Other` a string params.threadId.
  std::optional<std::string> threadId() const;
  // The status a task takes on this notification, if it changes it.
  std::optional<TaskStatus> statusTransition() const;

  bool operator==(const CodexNotification &) const = default;
};

} // namespace kestro::codex
