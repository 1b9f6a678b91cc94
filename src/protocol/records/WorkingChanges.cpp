/*
 * Describes a changed file and the document listing such files to Boost.Describe, with hashing and
 * JSON left to the RecordFields helpers. Only the builder does work of its own, filling in the
 * file count.
 */
#include "protocol/records/WorkingChanges.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(ChangedFile, (),
                      (path, oldPath, status, added, removed, binary, patch, truncated))

std::size_t ChangedFile::hashValue() const { return RecordFields::hash(*this); }

Json ChangedFile::toJSON() const { return RecordFields::toJSON(*this); }

ChangedFile ChangedFile::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<ChangedFile>(in);
}

WorkingChanges WorkingChanges::make(std::string directory, std::optional<std::string> branch,
                                    std::string generatedAt, std::vector<ChangedFile> files,
                                    std::optional<std::int64_t> totalFiles,
                                    std::optional<std::string> mergeTarget) {
  // Counted before `files` is moved into the result. A caller that has cut its list passes the
  // earlier count: 300 files with a total of 450 keep 450, while without a total the count is 300.
  // A total that is passed is not compared with the list.
  const auto total = totalFiles.value_or(static_cast<std::int64_t>(files.size()));
  return WorkingChanges{
      std::move(directory),  std::move(branch), std::move(generatedAt), std::move(files), total,
      std::move(mergeTarget)};
}

BOOST_DESCRIBE_STRUCT(WorkingChanges, (),
                      (directory, branch, generatedAt, files, totalFiles, mergeTarget))

std::size_t WorkingChanges::hashValue() const { return RecordFields::hash(*this); }

Json WorkingChanges::toJSON() const { return RecordFields::toJSON(*this); }

WorkingChanges WorkingChanges::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkingChanges>(in);
}

} // namespace kestro
