#include "agent_core/workspace/files/WindowsReplaceRecovery.hpp"

#include "util/Text.hpp"

namespace kestro::WindowsReplaceRecovery {

std::string nameOf(std::string_view path) {
  auto pieces = text::splitDroppingEmpty(path, "\\/");
  return pieces.empty() ? std::string(path) : pieces.back();
}

Outcome recover(std::uint32_t error, const WorkspaceFailure &mapped, const std::string &target,
                const std::string &temporary, const std::string &backup,
                const Operations &operations) {
  using Kind = Outcome::Kind;
  bool temporaryExisted = operations.exists(temporary);
  if (operations.exists(target)) {
    if (temporaryExisted) {
      operations.remove(temporary);
      return {Kind::restored, mapped};
    }
    if (operations.exists(backup)) {
      operations.remove(backup);
    }
    return {Kind::replaced, std::nullopt};
  }
  if (temporaryExisted && operations.move(temporary, target)) {
    if (operations.exists(backup)) {
      operations.remove(backup);
    }
    return {Kind::replaced, std::nullopt};
  }
  if (operations.exists(backup) && operations.move(backup, target)) {
    if (temporaryExisted) {
      operations.remove(temporary);
    }
    return {Kind::restored, mapped};
  }
  std::vector<std::string> kept;
  if (temporaryExisted) {
    kept.push_back(nameOf(temporary));
  }
  if (operations.exists(backup)) {
    kept.push_back(nameOf(backup));
  }
  std::string keptText;
  for (const auto &name : kept) {
    keptText += (keptText.empty() ? "" : ", ") + name;
  }
  return {Kind::interrupted,
          WorkspaceFailure(WorkspaceFailure::Code::failed,
                           "replace interrupted (win32 " + std::to_string(error) + "); kept " +
                               (kept.empty() ? std::string("nothing") : keptText))};
}

} // namespace kestro::WindowsReplaceRecovery
