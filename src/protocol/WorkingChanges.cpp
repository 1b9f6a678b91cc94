/*
 * Converts a set of changed files to and from JSON, each file with its status and optional line of
 * details such as counts and patch text. make fills in the total when the caller gives none, while
 * fromJSON demands totalFiles and takes it as it stands, without comparing it with the number of
 * files listed.
 */
#include "protocol/WorkingChanges.hpp"

namespace kestro {

// Covers the same eight members as toJSON, patch text included, so files that differ only in their
// patch normally hash apart.
std::size_t ChangedFile::hashValue() const {
  return WireHasher()
      .add(path)
      .add(oldPath)
      .add(status)
      .add(added)
      .add(removed)
      .add(binary)
      .add(patch)
      .add(truncated)
      .value();
}

Json ChangedFile::toJSON() const {
  return JSONObjectWriter()
      .set("path", path)
      .set("oldPath", oldPath)
      .set("status", status)
      .set("added", added)
      .set("removed", removed)
      .set("binary", binary)
      .set("patch", patch)
      .set("truncated", truncated)
      .take();
}

ChangedFile ChangedFile::fromJSON(const JSONReader &in) {
  ChangedFile file;
  file.path = in.required<std::string>("path");
  file.oldPath = in.optional<std::string>("oldPath");
  file.status = in.required<Status>("status");
  // A missing count stays empty instead of becoming 0, so 0 is a count that was really sent.
  file.added = in.optional<std::int64_t>("added");
  file.removed = in.optional<std::int64_t>("removed");
  file.binary = in.optional<bool>("binary");
  file.patch = in.optional<std::string>("patch");
  file.truncated = in.optional<bool>("truncated");
  return file;
}

WorkingChanges WorkingChanges::make(std::string directory, std::optional<std::string> branch,
                                    std::string generatedAt, std::vector<ChangedFile> files,
                                    std::optional<std::int64_t> totalFiles,
                                    std::optional<std::string> mergeTarget) {
  // The size has to be taken before files is moved away below. Three files without totalFiles give
  // 3; three files with a totalFiles of 250 keep 250, so the total may exceed the list.
  const auto total = totalFiles.value_or(static_cast<std::int64_t>(files.size()));
  return WorkingChanges{
      std::move(directory),  std::move(branch), std::move(generatedAt), std::move(files), total,
      std::move(mergeTarget)};
}

Json WorkingChanges::toJSON() const {
  return JSONObjectWriter()
      .set("directory", directory)
      .set("branch", branch)
      .set("generatedAt", generatedAt)
      .set("files", files)
      .set("totalFiles", totalFiles)
      .set("mergeTarget", mergeTarget)
      .take();
}

WorkingChanges WorkingChanges::fromJSON(const JSONReader &in) {
  WorkingChanges changes;
  changes.directory = in.required<std::string>("directory");
  changes.branch = in.optional<std::string>("branch");
  changes.generatedAt = in.required<std::string>("generatedAt");
  changes.files = in.required<std::vector<ChangedFile>>("files");
  changes.totalFiles = in.required<std::int64_t>("totalFiles");
  changes.mergeTarget = in.optional<std::string>("mergeTarget");
  return changes;
}

} // namespace kestro
