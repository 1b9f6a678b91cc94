/*
 * Exercises publishing, reading and removing a bridge descriptor, which is kept as connection.json
 * in a folder. The tests work in temporary folders and look at real permission bits on disk.
 * Reading is the strict side: the content, the modes of file and folder and the kind of file must
 * fit, or the result is empty.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Well over the 32 characters that the table below shows to be enough, so rows using it turn on
// something else.
const std::string token(72, 't');

// The values are matched to the fields by position, so reordering the fields of the type changes
// what these numbers mean here.
DesktopBridgeDescriptor sampleDescriptor(std::string instance = "run-1") {
  return {4321, token, 100, 99, std::move(instance)};
}

fs::perms mode(unsigned bits) { return static_cast<fs::perms>(bits); }

TEST(DesktopBridgeDescriptor, PublishesOwnerOnlyAndReadsItBack) {
  testing::TempDir folder;
  // Two levels that do not exist yet, so publish has to create the parent as well.
  const auto directory = folder / "support" / "codex-desktop-bridge";
  sampleDescriptor().publish(directory);
  EXPECT_EQ(fs::status(directory).permissions(), mode(0700));
  EXPECT_EQ(fs::status(directory / "connection.json").permissions(), mode(0600));
  EXPECT_EQ(DesktopBridgeDescriptor::read(directory), sampleDescriptor());
}

// Every refused row departs from an acceptable descriptor in one way, and the limits are tested
// from both sides: port 65535 passes while 0 and 65536 fail, and 32 token characters pass while 31
// fail.
TEST(DesktopBridgeDescriptor, ReadsOnlyAnOwnerOnlyFileWithAUsablePortAndToken) {
  const struct {
    const char *label;
    std::string text;
    unsigned fileMode;
    unsigned folderMode;
    bool accepted;
  } cases[] = {
      {"valid",
       R"({"port":65535,"token":")" + std::string(32, 'x') +
           R"(","pid":1,"parentPID":2,"instance":"i"})",
       0600, 0700, true},
      {"port 0", R"({"port":0,"token":")" + token + R"(","pid":1,"parentPID":2,"instance":"i"})",
       0600, 0700, false},
      {"port 65536",
       R"({"port":65536,"token":")" + token + R"(","pid":1,"parentPID":2,"instance":"i"})", 0600,
       0700, false},
      {"31-character token",
       R"({"port":1,"token":")" + std::string(31, 'x') +
           R"(","pid":1,"parentPID":2,"instance":"i"})",
       0600, 0700, false},
      {"no parentPID", R"({"port":1,"token":")" + token + R"(","pid":1,"instance":"i"})", 0600,
       0700, false},
      {"text port",
       R"({"port":"1","token":")" + token + R"(","pid":1,"parentPID":2,"instance":"i"})", 0600,
       0700, false},
      {"not JSON", "{", 0600, 0700, false},
      {"file readable by the group",
       R"({"port":1,"token":")" + token + R"(","pid":1,"parentPID":2,"instance":"i"})", 0640, 0700,
       false},
      {"folder open to others",
       R"({"port":1,"token":")" + token + R"(","pid":1,"parentPID":2,"instance":"i"})", 0600, 0701,
       false},
  };
  for (const auto &c : cases) {
    testing::TempDir folder;
    const auto directory = folder / "bridge";
    auto file = folder.write("bridge/connection.json", c.text);
    // Modes are set after the write, because the file must exist first and its initial mode
    // depends on the umask.
    fs::permissions(file, mode(c.fileMode));
    fs::permissions(directory, mode(c.folderMode));
    EXPECT_EQ(DesktopBridgeDescriptor::read(directory).has_value(), c.accepted) << c.label;
  }
  testing::TempDir empty;
  EXPECT_FALSE(DesktopBridgeDescriptor::read(empty / "missing"));
}

TEST(DesktopBridgeDescriptor, DoesNotFollowALinkInPlaceOfTheFile) {
  testing::TempDir folder;
  // The link's target is a properly published descriptor, so the refusal can be put down to the
  // link itself.
  sampleDescriptor().publish(folder / "elsewhere");
  const auto directory = folder / "bridge";
  fs::create_directory(directory);
  // Without this the umask would decide the folder's mode, and that could cause the refusal
  // instead.
  fs::permissions(directory, mode(0700));
  fs::create_symlink(folder / "elsewhere" / "connection.json", directory / "connection.json");
  EXPECT_FALSE(DesktopBridgeDescriptor::read(directory));
}

TEST(DesktopBridgeDescriptor, RemovesOnlyItsOwnInstance) {
  testing::TempDir folder;
  const auto directory = folder / "bridge";
  sampleDescriptor("other-run").publish(directory);
  DesktopBridgeDescriptor::removeIfOwned(directory, "run-1");
  EXPECT_TRUE(fs::exists(directory / "connection.json"));
  DesktopBridgeDescriptor::removeIfOwned(directory, "other-run");
  EXPECT_FALSE(fs::exists(directory / "connection.json"));
}

} // namespace
} // namespace kestro
