#pragma once

// The error a connector throws for the phone: a Chinese message that travels to the phone as the
// command's error text, whether that message carries private detail (paths, prompts, agent
// output; the dispatcher then logs it only in private form), and an optional diagnosis that the
// dispatcher copies into the command result.

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/FailureDiagnosis.hpp"
#include "util/Error.hpp"

namespace kestro {

class ConnectorError : public Error {
public:
  ConnectorError(std::string message, bool containsPrivateDetail,
                 std::optional<FailureDiagnosis> diagnosis);

  // The error for a project folder that a folder check found unusable: "Kestro 没有权限读取项目
  // 目录：" + path for `folderAccessDenied`, "项目目录不存在：" + path for every other kind.
  static ConnectorError directory(const FailureDiagnosis &diagnosis, const std::string &path);

  const std::string &message() const { return message_; }
  bool containsPrivateDetail() const { return containsPrivateDetail_; }
  const std::optional<FailureDiagnosis> &failureDiagnosis() const { return diagnosis_; }

  bool operator==(const ConnectorError &other) const {
    return message_ == other.message_ && containsPrivateDetail_ == other.containsPrivateDetail_ &&
           diagnosis_ == other.diagnosis_;
  }
  std::size_t hashValue() const {
    return WireHasher().add(message_).add(containsPrivateDetail_).add(diagnosis_).value();
  }

private:
  std::string message_;
  bool containsPrivateDetail_;
  std::optional<FailureDiagnosis> diagnosis_;
};

} // namespace kestro
