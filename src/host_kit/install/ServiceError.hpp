#pragma once

// The failure of an installer or updater step: one user text, shown as it stands.

#include <string>

#include "util/Error.hpp"

namespace kestro {

class ServiceError : public Error {
public:
  explicit ServiceError(std::string message) : Error(message, message), message_(message) {}

  const std::string &message() const { return message_; }

private:
  std::string message_;
};

} // namespace kestro
