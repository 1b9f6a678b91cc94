#pragma once

// What a share may serve and how it is shown: the check and normal form of an origin with the
// target by which a task's earlier preview is replaced, the title on the phone, the text of a
// relay refusal, and the key by which the task tools recognise a preview artifact's target.
// Pure functions; only `validate` looks at the file system.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent_core/services/PreviewOrigin.hpp"

namespace kestro {

// What a preview serves, for replacement: a hosted dev server and a plain port on the same port
// are the same target.
struct PreviewTarget {
  enum class Kind { port, directory, inProcess };
  Kind kind = Kind::port;
  std::int64_t port = 0;
  // The folder's resolved path, or the in-process key.
  std::string text{};

  bool operator==(const PreviewTarget &) const = default;
};

namespace PreviewShareRules {

inline constexpr std::size_t maxTitleCharacters = 80;

// The origin as it will be served (a folder by its resolved path) and its target; throws
// PreviewError with the refusal's text.
std::pair<PreviewOrigin, PreviewTarget> validate(const PreviewOrigin &origin);

// The trimmed title when it is not blank, else one named after the origin; at most 80
// characters.
std::string resolveTitle(const std::optional<std::string> &title, const PreviewOrigin &origin);

// The failure a share reports for a failed creation at the relay: a PreviewError, or a
// cancellation (operation_aborted) passed on as one.
std::exception_ptr relayError(std::exception_ptr error);

// "port:<p>" for ports and commands, "dir:<lexically normal path>", "inproc:<key>".
std::string artifactOriginKey(const PreviewOrigin &origin);

} // namespace PreviewShareRules

} // namespace kestro
