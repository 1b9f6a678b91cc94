#pragma once

// What this computer is and which agent connectors it runs, as the phone sees it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec/OpenWireEnum.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/ConnectorRef.hpp"

namespace kestro {

// Operating systems; any other text is carried by `other`.
enum class AgentPlatformCase { other, macos, linux, windows };

template <> struct WireEnumTable<AgentPlatformCase> {
  static constexpr std::string_view name = "AgentPlatform";
  static constexpr AgentPlatformCase unlisted = AgentPlatformCase::other;
  static constexpr std::array<std::pair<AgentPlatformCase, std::string_view>, 3> cases{{
      {AgentPlatformCase::macos, "macos"},
      {AgentPlatformCase::linux, "linux"},
      {AgentPlatformCase::windows, "windows"},
  }};
};

using AgentPlatform = OpenWireEnum<AgentPlatformCase>;

// One model a connector offers, with the validators that every model and effort name passes.
struct ModelOption {
  static constexpr std::size_t maxModels = 24;
  static constexpr std::size_t maxEfforts = 8;
  static constexpr std::size_t maxIdLength = 64;
  static constexpr std::size_t maxEffortLength = 16;
  static constexpr std::size_t displayNameLimit = 40;

  std::string id{};
  std::string displayName{};
  std::optional<std::vector<std::string>> efforts{};
  std::optional<std::string> defaultEffort{};

  // 1 to 64 characters of A-Z, a-z, 0-9 and "._:/-", not beginning with "-".
  static bool isValidId(std::string_view text);
  // 1 to 16 characters of a-z, 0-9 and "-", not beginning with "-".
  static bool isValidEffort(std::string_view text);

  bool operator==(const ModelOption &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static ModelOption fromJSON(const JSONReader &in);
};

// One connector of this computer as the phone sees it.
struct ConnectorInfo {
  enum class Status { ok, degraded, error };

  ConnectorKind kind = ConnectorKind::codex;
  std::optional<std::string> connectorId{};
  std::string displayName{};
  bool available = false;
  bool enabled = false;
  Status status = Status::ok;
  std::int64_t taskCount = 0;
  std::optional<std::string> lastError{};
  std::optional<bool> canStartTask{};
  std::optional<std::vector<ModelOption>> models{};
  std::optional<bool> canAutoApprove{};
  std::optional<bool> canDeleteTasks{};

  // The connector's identity; `connectorId` counts for kind acp only.
  ConnectorRef ref() const { return ConnectorRef(kind, connectorId); }
  ConnectorRef id() const { return ref(); }

  bool operator==(const ConnectorInfo &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static ConnectorInfo fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<ConnectorInfo::Status> {
  static constexpr std::string_view name = "ConnectorInfo.Status";
  static constexpr std::array<std::pair<ConnectorInfo::Status, std::string_view>, 3> cases{{
      {ConnectorInfo::Status::ok, "ok"},
      {ConnectorInfo::Status::degraded, "degraded"},
      {ConnectorInfo::Status::error, "error"},
  }};
};

// Optional services of the computer; an absent flag means the service is offered.
struct HostCapabilities {
  std::optional<bool> remoteControl{};
  std::optional<bool> previews{};
  std::optional<bool> fetchFile{};
  std::optional<bool> fetchChanges{};

  bool supportsRemoteControl() const { return remoteControl.value_or(true); }
  bool supportsPreviews() const { return previews.value_or(true); }
  bool supportsFetchFile() const { return fetchFile.value_or(true); }
  bool supportsFetchChanges() const { return fetchChanges.value_or(true); }

  bool operator==(const HostCapabilities &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static HostCapabilities fromJSON(const JSONReader &in);
};

// This computer as the phone sees it. The flags `worktrees`, `workspace`,
// `canRestartConnectors` and `canChooseProjectParent` are set to true or left absent.
struct AgentInfo {
  static constexpr std::size_t maxConnectors = 16;

  std::string agentId{};
  std::string name{};
  AgentPlatform platform = AgentPlatformCase::other;
  bool online = false;
  std::string lastSeenAt{};
  std::string appVersion{};
  std::vector<ConnectorInfo> connectors{};
  std::optional<std::string> projectsRoot{};
  std::optional<bool> worktrees{};
  std::optional<HostCapabilities> capabilities{};
  std::optional<bool> workspace{};
  std::optional<bool> canRemoveProjects{};
  std::optional<bool> canRestartConnectors{};
  std::optional<bool> canChooseProjectParent{};

  const std::string &id() const { return agentId; }

  bool operator==(const AgentInfo &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static AgentInfo fromJSON(const JSONReader &in);
};

} // namespace kestro
