#pragma once

#include <stdexcept>
#include <string>

namespace kestro {

// Root of the system's own error types. `what()` is the English description meant for logs;
// types that carry a user-facing text add it themselves.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace kestro
