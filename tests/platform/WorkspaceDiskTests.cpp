#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Reading looks before it opens: a FIFO (or a device) named by the path, or by a link, is
// refused without being opened at all, so nothing on its other end sees an open.
TEST(WorkspaceDisk, ReadingRefusesWhatIsNoRegularFileWithoutOpeningIt) {
  testing::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "to-pipe");
  FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    alignas(struct inotify_event) char events[4096];
    return ::read(watch.get(), events, sizeof events) > 0;
  };

  for (const fs::path &path : {fifo, dir / "to-pipe"}) {
    SCOPED_TRACE(path.string());
    try {
      WorkspaceDisk::openForReading(path.string());
      ADD_FAILURE() << "a FIFO was opened for reading";
    } catch (const WorkspaceDisk::Refusal &refused) {
      EXPECT_EQ(refused.reason, WorkspaceDisk::Refusal::Reason::notRegularFile);
    }
    EXPECT_FALSE(opened());
  }
  // The watch does see an open.
  FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(opened());

  // A regular file, also through a link, is read and says where it lies.
  dir.write("text", "hello");
  fs::create_symlink("text", dir / "to-text");
  auto file = WorkspaceDisk::openForReading((dir / "to-text").string());
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.finalPath, fs::canonical(dir / "text").string());
  EXPECT_EQ(WorkspaceDisk::readSome(file.descriptor, 64), "hello");
  EXPECT_EQ(::fcntl(file.descriptor.get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  try {
    WorkspaceDisk::openForReading((dir / "missing").string());
    ADD_FAILURE() << "a missing file was opened";
  } catch (const System::Failure &failure) {
    EXPECT_EQ(failure.code(), ENOENT);
  }
}

} // namespace
} // namespace kestro
