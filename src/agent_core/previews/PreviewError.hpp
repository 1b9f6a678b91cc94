#pragma once

// The one error with which preview sharing refuses a request; its message (Chinese) reaches
// the agent that asked, with nothing added.

#include <string>

#include "util/Error.hpp"

namespace kestro {

class PreviewError : public Error {
public:
  explicit PreviewError(std::string message) : Error(message, message), message_(message) {}

  const std::string &message() const { return message_; }

  friend bool operator==(const PreviewError &a, const PreviewError &b) {
    return a.message_ == b.message_;
  }

private:
  std::string message_;
};

} // namespace kestro
