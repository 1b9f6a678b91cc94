/*
 * Gives each connector error two texts: the user text unchanged, and a log text that leaves the
 * user text out when it names private detail. Both factories go through the one constructor, which
 * also hands a diagnosis on to the base class.
 */
#include "connector_kit/common/ConnectorError.hpp"

#include <utility>

namespace kestro {

namespace {

// The log text: the refusal with its user text, unless that text names private detail.
std::string description(const std::string &message, bool containsPrivateDetail) {
  return containsPrivateDetail ? std::string("connector refused (its text names private detail)")
                               : "connector refused: " + message;
}

} // namespace

ConnectorError::ConnectorError(std::string message, bool containsPrivateDetail,
                               std::optional<FailureDiagnosis> diagnosis)
    : Error(description(message, containsPrivateDetail), message),
      containsPrivateDetail_(containsPrivateDetail), diagnosis_(std::move(diagnosis)) {
  // The parameter has already been moved into the member, so the shared copy for the base class is
  // made from the member. Without a diagnosis the base class is told nothing.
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
