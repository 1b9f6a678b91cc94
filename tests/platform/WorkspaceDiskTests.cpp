#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// An id no file of the test belongs to.
constexpr uid_t otherUser = 65534;

std::optional<int> writeError(const fs::path &path, std::string_view content) {
  try {
    WorkspaceDisk::writeFile(path.string(), content, false, nullptr, ".upload-tmp");
    return std::nullopt;
  } catch (const System::Failure &failure) {
    return failure.code();
  }
}

// A link in a shared sticky folder (as /tmp is) is written through only when this user or the
// folder's owner made it, as the kernel follows links there; anywhere else its owner does not
// matter.
TEST(WorkspaceDisk, WriteFollowsALinkInASharedFolderOnlyWhenATrustedUserMadeIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a link another owner needs root";
  }
  struct Case {
    const char *name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky shared folder", 01777, 0, otherUser, false},
      {"this user's link in a sticky shared folder", 01777, 0, 0, true},
      {"the folder owner's link in a sticky shared folder", 01777, otherUser, otherUser, true},
      {"another user's link in a shared folder without the sticky bit", 0777, 0, otherUser, true},
      {"another user's link in a sticky folder only its owner writes", 01755, 0, otherUser, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("victim", "precious");
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    fs::create_symlink(dir / "victim", shared / "planted");
    ASSERT_EQ(::lchown((shared / "planted").c_str(), c.linkOwner, 0), 0);
    // The workspace file is a link of this user's into the shared folder.
    fs::create_symlink(shared / "planted", dir / "notes");

    const auto error = writeError(dir / "notes", "overwritten");
    if (c.followed) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(testing::readFile(dir / "victim"), "overwritten");
    } else {
      EXPECT_EQ(error, EACCES);
      EXPECT_EQ(testing::readFile(dir / "victim"), "precious");
      EXPECT_TRUE(fs::is_symlink(shared / "planted"));
    }
    EXPECT_FALSE(fs::exists(dir / ".upload-tmp"));
    EXPECT_FALSE(fs::exists(shared / ".upload-tmp"));
  }
}

// A file this user may not write stays as it is, though its folder would let the replace
// through; a writable file beside it is written. Run as another user when the test is root,
// whom no permission stops.
TEST(WorkspaceDisk, AFileThisUserMayNotWriteIsNotReplaced) {
  testing::TempDir dir;
  dir.write("locked", "kept");
  dir.write("open", "old");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const char *name : {"", "locked", "open"}) {
      ASSERT_EQ(::chown((dir / name).c_str(), otherUser, otherUser), 0);
    }
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0)) {
      ::_exit(10);
    }
    const auto locked = writeError(dir / "locked", "overwritten");
    const auto open = writeError(dir / "open", "new");
    ::_exit(locked != EACCES ? 11 : open ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::readFile(dir / "locked"), "kept");
  EXPECT_EQ(fs::status(dir / "locked").permissions(), fs::perms(0444));
  EXPECT_EQ(testing::readFile(dir / "open"), "new");
  EXPECT_FALSE(fs::exists(dir / ".upload-tmp"));
}

// A written file keeps its extended attributes, its access list among them: one that lets
// another user read it stays, and so does the group mask that the permission bits carry.
TEST(WorkspaceDisk, AWrittenFileKeepsItsAccessListAndExtendedAttributes) {
  testing::TempDir dir;
  dir.write("shared", "old");
  const fs::path file = dir / "shared";
  const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &permissions, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  const std::uint32_t version = 2;
  const std::uint32_t none = 0xFFFFFFFF;
  std::string acl(reinterpret_cast<const char *>(&version), 4);
  // Owner rw, another user r, group r, mask r, others nothing.
  acl += entry(0x01, 6, none) + entry(0x02, 4, otherUser) + entry(0x04, 4, none) +
         entry(0x10, 4, none) + entry(0x20, 0, none);
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(::setxattr(file.c_str(), "user.kestro.origin", "phone", 5, 0), 0);
  const auto attribute = [&](const char *name) {
    std::string value(256, '\0');
    const ssize_t got = ::getxattr(file.c_str(), name, value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return got < 0 ? std::string("(none)") : value;
  };
  const std::string aclBefore = attribute("system.posix_acl_access");

  EXPECT_EQ(writeError(file, "new"), std::nullopt);
  EXPECT_EQ(testing::readFile(file), "new");
  EXPECT_EQ(attribute("system.posix_acl_access"), aclBefore);
  EXPECT_EQ(attribute("user.kestro.origin"), "phone");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
}

// The links of a written link are resolved like the kernel's: relative targets, folder links
// and ".." inside them, and a loop or a dangling end fails.
TEST(WorkspaceDisk, WriteResolvesLinkChains) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "deep");
  dir.write("real/deep/file", "old");
  fs::create_directory_symlink("real/deep", dir / "folder");
  fs::create_symlink("../folder/./file", dir / "real" / "hop");
  fs::create_symlink("real/hop", dir / "entry");
  EXPECT_EQ(writeError(dir / "entry", "new"), std::nullopt);
  EXPECT_EQ(testing::readFile(dir / "real" / "deep" / "file"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "entry"));
  EXPECT_TRUE(fs::is_symlink(dir / "real" / "hop"));

  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_EQ(writeError(dir / "loop-a", "x"), ELOOP);
  fs::create_symlink("missing", dir / "dangling");
  EXPECT_EQ(writeError(dir / "dangling", "x"), ENOENT);
  fs::create_symlink("real/deep/file/inner", dir / "through-file");
  EXPECT_EQ(writeError(dir / "through-file", "x"), ENOTDIR);
}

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
