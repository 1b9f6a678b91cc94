#pragma once

// The failure of an installer or updater step: one user text, shown as it stands.

#include <string>

#include "util/Error.hpp"

namespace kestro {

class ServiceError : public Error {
public:
  explicit ServiceError(std::string message)
      : Error("installer or updater step failed: " + message, message) {}

  const std::string &message() const { return ownUserMessage(); }
};

} // namespace kestro
