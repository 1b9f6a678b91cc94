#pragma once

// Limits and helpers shared by the history sources and connectors that build task records from
// an agent's own history.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::SessionFormatting {

// How far back sources list sessions, and the activity age after which a session is idle.
inline constexpr Duration recentWindow = std::chrono::hours(7 * 24);
inline constexpr Duration idleAfter = std::chrono::hours(24);
// Characters of a task title, of its last message and of a longer detail text.
inline constexpr std::size_t titleLimit = 80;
inline constexpr std::size_t lastMessageLimit = 500;
inline constexpr std::size_t detailLimit = 2000;

// Trimmed, then cut to `limit` characters; no ellipsis.
std::string truncate(std::string_view text, std::size_t limit);
// The pieces of the text between white-space characters (line breaks included), empty pieces
// dropped, joined with one blank.
std::string singleLine(std::string_view text);
// The last path component after dropping one trailing "/".
std::string projectName(std::string_view path);
// One project per exact project path of the tasks, with the latest `updatedAt` as its last use,
// newest first (equal times by path); never pinned, auto-approve absent.
std::vector<Project> projects(const std::vector<TaskRecord> &from, const std::string &agentId);

} // namespace kestro::SessionFormatting
