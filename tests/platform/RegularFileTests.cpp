/*
 * Opens a FIFO, a file, a folder, a link and a missing name through openNoFollow by full path and
 * through openBeneath relative to an open folder, and expects the same answers from both. An
 * inotify watch set on the FIFO before any of this records whether an attempt really opened it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/RegularFile.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Type = System::OpenedEntry::Type;

// Both ways of opening a named entry only look at a FIFO (or a device), never open it, so
// nothing on its other end sees an open; files and folders open for reading, links are refused.
TEST(RegularFile, OpeningLooksAtWhatIsNoFileOrFolderWithoutOpeningIt) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  dir.write("text", "hello");
  fs::create_directory(dir / "folder");
  fs::create_symlink("text", dir / "link");
  FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "pipe").c_str(), IN_OPEN), 0);
  // The descriptor does not block, so with no event queued the read returns -1 and this gives
  // false. A successful read takes events off the queue, so they are not reported again by a later
  // call.
  auto opened = [&] {
    alignas(struct inotify_event) char events[4096];
    return ::read(watch.get(), events, sizeof events) > 0;
  };
  System::OpenOutcome root = System::openDirectory(dir.path().string());
  ASSERT_TRUE(root.entry);

  // Pairs a label for failure messages with one way to open, so the loop below holds both to the
  // same expectations.
  struct Way {
    const char *name;
    std::function<System::OpenOutcome(const std::string &)> open;
  };
  const Way ways[] = {
      {"openNoFollow",
       [&](const std::string &name) { return System::openNoFollow((dir / name).string()); }},
      {"openBeneath",
       [&](const std::string &name) { return System::openBeneath(root.entry->descriptor, name); }},
  };
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    auto pipe = way.open("pipe");
    ASSERT_TRUE(pipe.entry);
    EXPECT_EQ(pipe.entry->type, Type::other);
    EXPECT_FALSE(opened());

    auto text = way.open("text");
    ASSERT_TRUE(text.entry);
    EXPECT_EQ(text.entry->type, Type::regular);
    EXPECT_EQ(text.entry->size, 5u);
    // The entry is moved from here, so its type and size are checked before this line.
    auto file = System::regularFile(std::move(*text.entry));
    ASSERT_TRUE(file);
    EXPECT_EQ(System::readToEnd(*file, 64), "hello");
    EXPECT_EQ(file->finalPath, (dir / "text").string());

    auto folder = way.open("folder");
    ASSERT_TRUE(folder.entry);
    EXPECT_EQ(folder.entry->type, Type::directory);
    // An empty name beneath a folder's descriptor succeeds instead of giving ENOENT.
    EXPECT_EQ(System::openBeneath(folder.entry->descriptor, "").error, 0);

    EXPECT_EQ(way.open("link").error, ELOOP);
    EXPECT_EQ(way.open("missing").error, ENOENT);
  }
  // The watch does see an open.
  FileDescriptor reader(::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(opened());
}

} // namespace
} // namespace kestro
