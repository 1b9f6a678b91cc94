#include "agent_core/relay/RelayConnectionState.hpp"

#include <algorithm>
#include <array>

namespace kestro {

namespace {

// Each state's name in the log and its word in the daemon's status.
struct RelayStateNames {
  RelayConnectionState::Kind kind;
  std::string_view logName;
  std::string_view statusWord;
};

constexpr std::array<RelayStateNames, 7> relayStateNames{{
    {RelayConnectionState::Kind::incompatible, "incompatible", "incompatible"},
    {RelayConnectionState::Kind::disconnected, "disconnected", "disconnected"},
    {RelayConnectionState::Kind::connecting, "connecting", "connecting"},
    {RelayConnectionState::Kind::connected, "connected", "connected"},
    {RelayConnectionState::Kind::awaitingClaim, "awaitingClaim", "waitingForClaim"},
    {RelayConnectionState::Kind::replaced, "replaced", "replaced"},
    {RelayConnectionState::Kind::revoked, "revoked", "revoked"},
}};

const RelayStateNames *relayStateNamesOf(RelayConnectionState::Kind kind) {
  const auto found =
      std::find_if(relayStateNames.begin(), relayStateNames.end(),
                   [kind](const RelayStateNames &names) { return names.kind == kind; });
  return found == relayStateNames.end() ? nullptr : &*found;
}

} // namespace

std::string logName(const RelayConnectionState &state) {
  const RelayStateNames *names = relayStateNamesOf(state.kind());
  if (!names) {
    return "unknown";
  }
  std::string name(names->logName);
  if (state.kind() == RelayConnectionState::Kind::incompatible) {
    name += state.problem() == ProtocolIncompatibility::Case::appOutdated ? "(appOutdated)"
                                                                          : "(relayOutdated)";
  }
  return name;
}

std::string_view statusWord(const RelayConnectionState &state) {
  const RelayStateNames *names = relayStateNamesOf(state.kind());
  return names ? names->statusWord : "disconnected";
}

std::string_view incompatibilityText(ProtocolIncompatibility::Case problem) {
  return problem == ProtocolIncompatibility::Case::appOutdated
             ? "Kestro 版本太旧，请更新后再连接"
             : "Relay 版本太旧，请升级 Relay 后再连接";
}

std::string_view relayStatusText(const RelayConnectionState &state, bool paired) {
  using Kind = RelayConnectionState::Kind;
  switch (state.kind()) {
  case Kind::incompatible:
    return incompatibilityText(*state.problem());
  case Kind::disconnected:
    return paired ? "Relay 已断开，稍后重试" : "未配对";
  case Kind::connecting:
    return "正在连接 Relay…";
  case Kind::connected:
    return "已连接 Relay";
  case Kind::awaitingClaim:
    return "等待手机扫码…";
  case Kind::replaced:
    return "另一个 Agent 实例已接管，本实例已停止";
  case Kind::revoked:
    return "未配对";
  }
  return "未配对";
}

} // namespace kestro
