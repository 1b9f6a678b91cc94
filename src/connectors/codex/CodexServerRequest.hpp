#pragma once

// A request the app-server sends to the host and that waits for an answer (an approval or a
// question), classified by its method. A method the host does not know is still delivered, as
// kind `other`, so that its receiver can refuse it explicitly.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexRequestId.hpp"
#include "protocol/codec/OpenWireEnum.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {
enum class CodexServerRequestCase { other, commandExecution, fileChange, permissions, userInput };
} // namespace kestro::codex

namespace kestro {
// The texts are the request methods, compared exactly.
template <> struct WireEnumTable<codex::CodexServerRequestCase> {
  static constexpr std::string_view name = "CodexServerRequest.Kind";
  static constexpr codex::CodexServerRequestCase unlisted = codex::CodexServerRequestCase::other;
  static constexpr std::array<std::pair<codex::CodexServerRequestCase, std::string_view>, 4> cases{{
      {codex::CodexServerRequestCase::commandExecution, "item/commandExecution/requestApproval"},
      {codex::CodexServerRequestCase::fileChange, "item/fileChange/requestApproval"},
      {codex::CodexServerRequestCase::permissions, "item/permissions/requestApproval"},
      {codex::CodexServerRequestCase::userInput, "item/tool/requestUserInput"},
  }};
};
} // namespace kestro

namespace kestro::codex {

struct CodexServerRequest {
  // The classification of the method; `other` carries the method.
  using Kind = OpenWireEnum<CodexServerRequestCase>;

  CodexRequestId id;
  std::string method;
  Kind kind{CodexServerRequestCase::other};
  std::optional<std::string> threadId;
  std::optional<std::string> turnId;
  std::optional<std::string> itemId;
  JSONValue params;
  // The file changes the client holds for the request's item.
  std::vector<CodexFileChange> fileChanges;
  // Names the app-server process the request came from; empty for one built by hand.
  std::string life;

  // Sets the kind from the method and reads the three ids when they are strings in the params.
  CodexServerRequest(CodexRequestId id, std::string method, JSONValue params,
                     std::vector<CodexFileChange> fileChanges = {});

  static Kind kindOf(std::string_view method) { return Kind(std::string(method)); }
  // Command, file-change and permission requests ask for an approval; a question does not.
  static bool isApproval(const Kind &kind);
  static std::optional<PendingRequest::Kind> pendingRequestKind(const Kind &kind);

  std::string key() const { return id.key(); }
  // The id the phone answers by: the key and the process's life. Each app-server numbers its
  // requests from 0 again, so a late answer to a request of an ended process never names one
  // of the next.
  std::string phoneId() const { return life.empty() ? key() : key() + "@" + life; }

  bool operator==(const CodexServerRequest &) const = default;
};

} // namespace kestro::codex
