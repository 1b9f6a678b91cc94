#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "platform/ProcessSpawn.hpp"
#include "platform/PseudoTerminalSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// The terminal devices this process has open.
std::multiset<std::string> openTerminals() {
  std::multiset<std::string> terminals;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && (target.string().starts_with("/dev/pts/") || target == "/dev/ptmx")) {
      terminals.insert(target.string());
    }
  }
  return terminals;
}

TEST(PseudoTerminalSpawn, OnlyTheMasterAndThePidfdStayHereAndBothCloseOnExec) {
  testing::TempDir folder;
  // A descriptor someone forgot to mark close-on-exec still does not reach the program.
  FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FileDescriptor forgotten(::fcntl(null.get(), F_DUPFD, 77));
  ASSERT_TRUE(forgotten.valid());
  auto before = openTerminals();
  PseudoTerminalSpawnOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"sh", "-c", "cd /proc/$$/fd && echo descriptors: *; exit 3"};
  options.directory = folder.path().string();
  options.columns = 42;
  options.rows = 7;
  auto spawned = System::spawnInPseudoTerminal(options);

  for (const FileDescriptor *fd : {&spawned.master, &spawned.pidfd}) {
    int flags = ::fcntl(fd->get(), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  // The slave went with the child; this process holds the multiplexer alone.
  auto after = openTerminals();
  EXPECT_EQ(after.count("/dev/ptmx"), before.count("/dev/ptmx") + 1);
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(System::terminalSize(spawned.master.get()),
            (std::pair<std::uint16_t, std::uint16_t>{42, 7}));

  // Output up to the end (EIO once the program and its terminal are gone).
  const std::string output = testing::readToEnd(spawned.master);
  // 3 is the folder the shell lists while it reads it.
  EXPECT_EQ(output, "descriptors: 0 1 2 3\r\n");

  auto status = System::collectExitStatus(spawned.processId, true);
  EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::exited, 3}));
}

} // namespace
} // namespace kestro
