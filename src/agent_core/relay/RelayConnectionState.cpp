#include "agent_core/relay/RelayConnectionState.hpp"

namespace kestro {

std::string logName(const RelayConnectionState &state) {
  using Kind = RelayConnectionState::Kind;
  switch (state.kind()) {
  case Kind::incompatible:
    return state.problem() == ProtocolIncompatibility::Case::appOutdated
               ? "incompatible(appOutdated)"
               : "incompatible(relayOutdated)";
  case Kind::disconnected:
    return "disconnected";
  case Kind::connecting:
    return "connecting";
  case Kind::connected:
    return "connected";
  case Kind::awaitingClaim:
    return "awaitingClaim";
  case Kind::replaced:
    return "replaced";
  case Kind::revoked:
    return "revoked";
  }
  return "unknown";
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
