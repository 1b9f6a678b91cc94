#pragma once

// The uncommitted changes of the folder a task works in, as the phone reads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

struct ChangedFile {
  enum class Status { modified, added, deleted, renamed, untracked, conflicted };

  // Within the working tree; also the file's identity.
  std::string path{};
  // Where a renamed file was.
  std::optional<std::string> oldPath{};
  Status status = Status::modified;
  std::optional<std::int64_t> added{};
  std::optional<std::int64_t> removed{};
  std::optional<bool> binary{};
  // Unified diff, possibly cut or left out by the document's limits.
  std::optional<std::string> patch{};
  std::optional<bool> truncated{};

  const std::string &id() const { return path; }

  bool operator==(const ChangedFile &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static ChangedFile fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<ChangedFile::Status> {
  static constexpr std::string_view name = "ChangedFile.Status";
  static constexpr std::array<std::pair<ChangedFile::Status, std::string_view>, 6> cases{{
      {ChangedFile::Status::modified, "modified"},
      {ChangedFile::Status::added, "added"},
      {ChangedFile::Status::deleted, "deleted"},
      {ChangedFile::Status::renamed, "renamed"},
      {ChangedFile::Status::untracked, "untracked"},
      {ChangedFile::Status::conflicted, "conflicted"},
  }};
};

// The limits bind the producer; a reader accepts any well-typed document.
struct WorkingChanges {
  static constexpr std::size_t maxFiles = 300;
  static constexpr std::size_t maxPatchBytes = 200000;
  static constexpr std::size_t maxTotalPatchBytes = 4000000;
  // The content type under which the document is uploaded.
  static constexpr std::string_view contentType = "application/json";

  std::string directory{};
  std::optional<std::string> branch{};
  std::string generatedAt{};
  std::vector<ChangedFile> files{};
  // Changed files found before the list was cut to `maxFiles`.
  std::int64_t totalFiles = 0;
  // For a task worktree: the branch it is compared with and merged into.
  std::optional<std::string> mergeTarget{};

  // `totalFiles` defaults to the number of files given.
  static WorkingChanges make(std::string directory, std::optional<std::string> branch,
                             std::string generatedAt, std::vector<ChangedFile> files,
                             std::optional<std::int64_t> totalFiles = std::nullopt,
                             std::optional<std::string> mergeTarget = std::nullopt);

  bool operator==(const WorkingChanges &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkingChanges fromJSON(const JSONReader &in);
};

} // namespace kestro
