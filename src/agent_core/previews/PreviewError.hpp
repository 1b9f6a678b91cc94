#pragma once

// The one error with which preview sharing refuses a request; its message (Chinese) reaches
// the agent that asked, with nothing added.

#include <string>

#include "util/Error.hpp"

namespace kestro {

class PreviewError : public Error {
public:
  explicit PreviewError(std::string message) : Error("preview refused: " + message, message) {}

  const std::string &message() const { return ownUserMessage(); }

  friend bool operator==(const PreviewError &a, const PreviewError &b) {
    return a.message() == b.message();
  }
};

} // namespace kestro
