#pragma once

// The one kind of refusal of everything that shares files, images, videos and links with the
// phone: a user text and the HTTP-like status the task tools answer with (400 bad input, 502
// relay failure, 503 not paired).

#include <string>
#include <string_view>

#include "util/Error.hpp"

namespace kestro {

class ArtifactServiceError : public Error {
public:
  static constexpr int badInput = 400;
  static constexpr int relayFailure = 502;
  static constexpr int unpaired = 503;
  static constexpr std::string_view notPairedText =
      "尚未配对手机：Kestro 还没有和手机配对，无法把产物发到手机上";

  ArtifactServiceError(std::string message, int status)
      : Error("artifact request failed (" + std::to_string(status) + "): " + message, message),
        status_(status) {}
  // A refusal of bad input (status 400).
  static ArtifactServiceError invalid(std::string message) {
    return ArtifactServiceError(std::move(message), badInput);
  }
  static ArtifactServiceError notPaired() {
    return ArtifactServiceError(std::string(notPairedText), unpaired);
  }

  const std::string &message() const { return ownUserMessage(); }
  int status() const { return status_; }
  bool operator==(const ArtifactServiceError &other) const {
    return message() == other.message() && status_ == other.status_;
  }

private:
  int status_;
};

} // namespace kestro
