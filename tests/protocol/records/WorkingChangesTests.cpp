/*
 * Checks the record that describes changed files in a working directory. Building it through make
 * fills in the total from the list unless a total is passed, and encoding leaves out what is
 * unset. Reading accepts long lists and patches but still rejects a status it doesn't know.
 */
#include <gtest/gtest.h>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/WorkingChanges.hpp"

namespace kestro {
namespace {

TEST(WorkingChanges, EncodesWhatIsPresent) {
  // The missing branch writes no key, while the empty list and the zero total are written.
  EXPECT_EQ(ProtocolJSON::encode(WorkingChanges::make("/w", std::nullopt, "g", {})),
            R"({"directory":"/w","files":[],"generatedAt":"g","totalFiles":0})");
  // A file given only a path has the status modified, and that default is written out.
  EXPECT_EQ(ProtocolJSON::encode(ChangedFile{.path = "a.txt"}),
            R"({"path":"a.txt","status":"modified"})");
  EXPECT_EQ(ProtocolJSON::encode(ChangedFile{.path = "new/b.txt",
                                             .oldPath = "old/b.txt",
                                             .status = ChangedFile::Status::renamed}),
            R"({"oldPath":"old/b.txt","path":"new/b.txt","status":"renamed"})");
}

TEST(WorkingChanges, TotalDefaultsToTheFilesGiven) {
  // Three entries with the same path count as three; the total is the list length and not the
  // number of distinct paths.
  std::vector<ChangedFile> files(3, ChangedFile{.path = "f"});
  EXPECT_EQ(WorkingChanges::make("/w", "main", "g", files).totalFiles, 3);
  // A total that is passed in wins, so totalFiles may be larger than the list, here 450 against 3.
  // Code that reads the record can't use the total as an index bound.
  EXPECT_EQ(WorkingChanges::make("/w", "main", "g", files, 450).totalFiles, 450);
  // Sets the optional parts together, including both trailing arguments of make, so the round trip
  // covers them in one go.
  auto full = WorkingChanges::make("/w", "kestro/t1", "g",
                                   {ChangedFile{"a", std::nullopt, ChangedFile::Status::conflicted,
                                                3, 1, false, "@@ -1 +1 @@", true}},
                                   9, "main");
  EXPECT_EQ(fixtures::roundTrip(full), full);
}

TEST(WorkingChanges, ReadersAcceptAnyWellTypedDocument) {
  Json document = toJSONValue(WorkingChanges::make("/w", std::nullopt, "g", {}));
  // 301 files, the first with a patch of 200,001 characters and the others with one character
  // each. Reading keeps them all.
  for (int i = 0; i < 301; ++i) {
    document["files"].push_back({{"path", std::to_string(i)},
                                 {"status", "added"},
                                 {"patch", std::string(i == 0 ? 200001 : 1, 'x')}});
  }
  EXPECT_EQ(ProtocolJSON::decodeValue<WorkingChanges>(document).files.size(), 301u);

  // Damages only the last entry. The index in the path shows that decoding reached it and that 300
  // valid files don't save the document.
  document["files"][300]["status"] = "Modified";
  auto error = fixtures::decodeError<WorkingChanges>(document);
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(error.codingPath()), "files[300].status");
}

} // namespace
} // namespace kestro
