#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/Console.hpp"
#include "platform/PlatformTexts.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// A listening stream socket at `path` (a leading NUL: in the abstract namespace).
FileDescriptor listenAt(const std::string &path) {
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), length), 0);
  EXPECT_EQ(::listen(socket.get(), 4), 0);
  return socket;
}

// A display that is named but not there is no session, and says which display did not answer;
// one whose server takes a connection is.
TEST(GraphicalSession, ADisplayCountsOnlyWhenItsServerAnswers) {
  testing::TempDir runtime("kestro-display");
  const int number = 50000 + static_cast<int>(::getpid() % 9000);
  const std::string x = ":" + std::to_string(number);
  const FileDescriptor wayland = listenAt((runtime / "wayland-test").string());
  {
    const FileDescriptor server =
        listenAt(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number));
    EXPECT_TRUE(System::hasGraphicalSession({{"DISPLAY", x}}));
    EXPECT_TRUE(System::hasGraphicalSession({{"DISPLAY", "unix" + x + ".0"}}));
  }
  EXPECT_EQ(System::missingGraphicalSession({{"DISPLAY", x}}),
            std::string(PlatformTexts::graphicalSessionGone) + "（DISPLAY=" + x + " 连不上）");
  EXPECT_EQ(System::missingGraphicalSession({}), std::string(PlatformTexts::noGraphicalSession));
  EXPECT_EQ(System::missingGraphicalSession({{"DISPLAY", "no display"}}),
            std::string(PlatformTexts::graphicalSessionGone) + "（DISPLAY=no display 连不上）");

  const Environment withWayland = {{"WAYLAND_DISPLAY", "wayland-test"},
                                   {"XDG_RUNTIME_DIR", runtime.path().string()}};
  EXPECT_TRUE(System::hasGraphicalSession(withWayland));
  EXPECT_TRUE(System::hasGraphicalSession(
      {{"WAYLAND_DISPLAY", (runtime / "wayland-test").string()}, {"DISPLAY", x}}));
  EXPECT_EQ(System::missingGraphicalSession({{"WAYLAND_DISPLAY", "wayland-gone"},
                                             {"XDG_RUNTIME_DIR", runtime.path().string()},
                                             {"DISPLAY", x}}),
            std::string(PlatformTexts::graphicalSessionGone) +
                "（WAYLAND_DISPLAY=wayland-gone、DISPLAY=" + x + " 连不上）");
  // Platforms that need no display, and a remote host that is not looked up here.
  EXPECT_TRUE(System::hasGraphicalSession({{"QT_QPA_PLATFORM", "offscreen"}}));
  EXPECT_TRUE(System::hasGraphicalSession({{"DISPLAY", "remote.example:10.0"}}));
}

} // namespace
} // namespace kestro
