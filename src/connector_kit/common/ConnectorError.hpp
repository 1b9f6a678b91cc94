#pragma once

// The error a connector (or the store, for a phone command it refuses) throws: a Chinese
// message that travels to the phone unchanged, whether that message quotes private detail
// (paths, prompts, agent output; then it is logged only in private form), and an optional
// classified failure for the command result.

#include <memory>
#include <optional>
#include <string>

#include "protocol/records/FailureDiagnosis.hpp"
#include "util/Error.hpp"

namespace kestro {

class ConnectorError : public Error {
public:
  ConnectorError(std::string message, bool containsPrivateDetail,
                 std::optional<FailureDiagnosis> diagnosis);

  // The error for a project folder that a folder check found unusable: the permission text
  // for folderAccessDenied, the missing-folder text for every other kind.
  static ConnectorError directory(const FailureDiagnosis &diagnosis, const std::string &path);

  // A plain refusal: the user text alone, no private detail, no diagnosis.
  static ConnectorError refusal(std::string message);

  const std::string &message() const { return ownUserMessage(); }
  bool containsPrivateDetail() const { return containsPrivateDetail_; }
  const std::optional<FailureDiagnosis> &failureDiagnosis() const { return diagnosis_; }

  bool operator==(const ConnectorError &other) const {
    return message() == other.message() && containsPrivateDetail_ == other.containsPrivateDetail_ &&
           diagnosis_ == other.diagnosis_;
  }

private:
  bool containsPrivateDetail_;
  std::optional<FailureDiagnosis> diagnosis_;
};

} // namespace kestro
