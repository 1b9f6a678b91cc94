#pragma once

// The Codex home folder the host shares between the connector catalogue, the Codex observer and
// the Codex connectors.

#include <filesystem>

#include "async/LockedValue.hpp"

namespace kestro {

// Replaced when the setting changes; any thread.
using CodexHomeBox = LockedValue<std::filesystem::path>;

} // namespace kestro
