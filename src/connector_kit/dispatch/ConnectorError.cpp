#include "connector_kit/dispatch/ConnectorError.hpp"

#include <utility>

namespace kestro {

ConnectorError::ConnectorError(std::string message, bool containsPrivateDetail,
                               std::optional<FailureDiagnosis> diagnosis)
    : Error("connector error", message), message_(std::move(message)),
      containsPrivateDetail_(containsPrivateDetail), diagnosis_(std::move(diagnosis)) {
  if (diagnosis_) {
    setDiagnosis(std::make_shared<const FailureDiagnosis>(*diagnosis_));
  }
}

ConnectorError ConnectorError::directory(const FailureDiagnosis &diagnosis,
                                         const std::string &path) {
  std::string message = diagnosis.kind.value() == FailureKind::folderAccessDenied
                            ? "Kestro 没有权限读取项目目录：" + path
                            : "项目目录不存在：" + path;
  return ConnectorError(std::move(message), false, diagnosis);
}

ConnectorError ConnectorError::refusal(std::string message) {
  return ConnectorError(std::move(message), false, std::nullopt);
}

} // namespace kestro
