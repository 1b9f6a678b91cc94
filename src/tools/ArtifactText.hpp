#pragma once

// The human-readable description of a shared artifact: Chinese for the command line, English
// for the MCP tools. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/records/Artifact.hpp"

namespace kestro::tools::ArtifactText {

enum class Language { chinese, english };

// The kind label with its size or length, the preview's port or the link's host, and the expiry.
std::vector<std::string> details(const Artifact &artifact, WallTime now, Language language);
// The title followed by the details in brackets.
std::string summary(const Artifact &artifact, WallTime now, Language language);
// Bytes below 1 KB, then KB, MB or GB with at most one decimal below 10.
std::string sizeText(std::int64_t bytes, Language language);
// "m:ss" or "h:mm:ss".
std::string durationText(double seconds);
// Minutes, hours or days until the expiry; nothing when the text is no ISO-8601 time.
std::optional<std::string> expiryText(const std::string &expiresAt, WallTime now,
                                      Language language);

} // namespace kestro::tools::ArtifactText
