/*
 * Turns raw session text and paths into the short strings and project entries that task lists
 * show. The helpers keep no state and can be called in any order; projects() relies on
 * projectName() for its display names.
 */
#include "connector_kit/store/SessionFormatting.hpp"

#include <algorithm>
#include <map>

#include "util/Text.hpp"

namespace kestro::SessionFormatting {

// Trimming comes first so that leading blanks do not use up the limit. The cut itself may still
// leave a blank at the end.
std::string truncate(std::string_view text, std::size_t limit) {
  return text::prefix(text::trimmed(text), limit);
}

// Each white-space character ends a piece, and endPiece skips empty ones: "a", blank, line break,
// "b" gives "a b".
std::string singleLine(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  std::size_t pieceStart = 0;
  auto endPiece = [&](std::size_t end) {
    if (end > pieceStart) {
      if (!out.empty()) {
        out += ' ';
      }
      out.append(text.substr(pieceStart, end - pieceStart));
    }
  };
  while (at < text.size()) {
    auto point = text::codePointAt(text, at);
    // A byte that does not decode counts as one ordinary character, so the loop advances and the
    // byte stays in the output.
    const std::size_t length = point ? point->length : 1;
    if (point && text::isWhiteSpace(point->value)) {
      endPiece(at);
      pieceStart = at + length;
    }
    at += length;
  }
  endPiece(text.size());
  return out;
}

// "/w/app/" gives "app", while "/" gives an empty name. Only the forward slash separates.
std::string projectName(std::string_view path) {
  if (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<Project> projects(const std::vector<TaskRecord> &from, const std::string &agentId) {
  std::map<std::string, std::string> lastUsed;
  for (const auto &task : from) {
    if (task.projectPath.empty()) {
      continue;
    }
    auto &latest = lastUsed[task.projectPath];
    latest = std::max(latest, task.updatedAt);
  }
  std::vector<Project> out;
  for (const auto &[path, at] : lastUsed) {
    out.push_back(Project{agentId, path, projectName(path), at, false, std::nullopt});
  }
  // The map delivers paths in ascending order, and the stable sort keeps that order among equal
  // times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Project &a, const Project &b) { return a.lastUsedAt > b.lastUsedAt; });
  return out;
}

} // namespace kestro::SessionFormatting
