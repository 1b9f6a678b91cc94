/*
 * Runs a fixture program as the tray of a temporary user and checks how other programs find it,
 * send it commands and close it over its local socket. TrayRig gives the fixture and the test the
 * same home, so both arrive at the same socket file, and the fixture reports what happens to it as
 * lines on standard output. A test that collects the tray's exit status itself then sets processId
 * to 0, which keeps the rig's destructor from signalling a process id that may have been reused.
 * Other tests play the tray inside the test process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "host_kit/tray/TrayControl.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/FullQueueListener.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// A temporary user with a tray played by tray_instance_fixture.
struct TrayRig {
  // The order of these members matters: the environment is built from the home's path, and the
  // paths from both.
  testing::TempDir home{"kestro-tray"};
  Environment environment;
  HostPaths paths;
  SpawnedProcess tray;

  TrayRig()
      : environment(makeEnvironment(home.path())), paths(environment, home.path(), std::nullopt) {}

  static Environment makeEnvironment(const std::filesystem::path &home) {
    // Starts from the real environment so the fixture keeps what it needs to run, and replaces
    // only the variables that lead to the user's files.
    Environment environment = System::currentEnvironment();
    environment["HOME"] = home.string();
    environment["XDG_DATA_HOME"] = (home / "data").string();
    return environment;
  }

  SpawnedProcess startFixture(std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.arguments = {testing::builtProgram("tray_instance_fixture").string()};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.environment = environment;
    options.standardInput = SpawnOptions::Stream::null;
    // The fixture's errors appear in the test's own output, while standard output is left for
    // nextLine() to read.
    options.standardError = SpawnOptions::Stream::inherit;
    return System::spawnProcess(options);
  }

  void startTray(std::vector<std::string> extra = {}) {
    tray = startFixture(std::move(extra));
    // Waiting for "ready" makes sure the socket is there before a test connects; otherwise a tray
    // still starting would look like none at all.
    ASSERT_EQ(nextLine(tray), "ready");
  }

  static std::optional<std::string> nextLine(const SpawnedProcess &process) {
    return System::readLine(process.standardOutput.get(), 256, 60000);
  }

  ~TrayRig() {
    if (tray.processId > 0) {
      // SIGKILL also ends a tray that is stopped or ignores quit, so a failed test leaves no
      // process behind.
      System::signalProcess(tray.processId, SIGKILL);
      System::collectExitStatus(tray.processId, true);
    }
  }
};

TEST(TrayControl, NoTrayGivesFalseAtOnceAlsoOverAStaleSocket) {
  TrayRig rig;
  EXPECT_FALSE(TrayControl::closeRunningTray(rig.paths));
  // A tray that died leaves its socket file; nobody listens there.
  rig.startTray();
  // SIGKILL gives the tray no chance to remove its socket file, and collecting the status makes
  // sure it is dead before the file is tried.
  System::signalProcess(rig.tray.processId, SIGKILL);
  System::collectExitStatus(rig.tray.processId, true);
  rig.tray.processId = 0;
  // Without the leftover file the next check would only repeat the first one.
  ASSERT_TRUE(std::filesystem::exists(TrayInstance::socketFile(rig.paths)));
  EXPECT_FALSE(TrayControl::closeRunningTray(rig.paths));
}

TEST(TrayControl, ARunningTrayIsAskedToQuitAndTrueComesOnceItIsGone) {
  TrayRig rig;
  rig.startTray();
  EXPECT_TRUE(TrayControl::closeRunningTray(rig.paths));
  // The line was written before the tray exited and still waits in the pipe.
  EXPECT_EQ(TrayRig::nextLine(rig.tray), "quit");
  const auto status = System::collectExitStatus(rig.tray.processId, true);
  rig.tray.processId = 0;
  ASSERT_TRUE(status);
  // A normal exit with 0 shows that the tray left by itself and was not killed.
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::exited, 0}));
}

TEST(TrayControl, AFrozenTrayIsKilledAfterItsPatience) {
  TrayRig rig;
  rig.startTray();
  // The kernel still queues connections for a stopped process, so connecting works but nobody
  // answers. SIGKILL takes effect even on a stopped process.
  System::signalProcess(rig.tray.processId, SIGSTOP);
  EXPECT_TRUE(TrayControl::closeRunningTray(rig.paths));
  const auto status = System::collectExitStatus(rig.tray.processId, true);
  rig.tray.processId = 0;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
}

TEST(TrayControl, ATrayThatIgnoresQuitIsKilledAndStillCountsAsClosed) {
  TrayRig rig;
  rig.startTray({"--ignore-quit"});
  EXPECT_TRUE(TrayControl::closeRunningTray(
      rig.paths, {std::chrono::milliseconds(300), std::chrono::milliseconds(2000)}));
  const auto status = System::collectExitStatus(rig.tray.processId, true);
  rig.tray.processId = 0;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
}

TEST(TrayInstance, ASecondStartFindsTheFirstAndForwardsItsOption) {
  TrayRig rig;
  rig.startTray();
  // The fixture already holds the instance, so acquiring it from this process gives null rather
  // than an error.
  EXPECT_EQ(TrayInstance::acquire(rig.paths), nullptr);
  auto second = rig.startFixture();
  EXPECT_EQ(TrayRig::nextLine(second), "busy");
  // The rig tracks only its first tray, so the second one is collected here.
  EXPECT_EQ(System::collectExitStatus(second.processId, true),
            (ExitStatus{ExitStatus::Kind::exited, 3}));
  EXPECT_TRUE(TrayInstance::forward(rig.paths, TrayInstance::Command::home));
  // The command is read from the first tray's output, which shows that it arrived and not merely
  // that it was sent.
  EXPECT_EQ(TrayRig::nextLine(rig.tray), "home");
  EXPECT_TRUE(TrayInstance::forward(rig.paths, TrayInstance::Command::settings));
  EXPECT_EQ(TrayRig::nextLine(rig.tray), "settings");
}

// Runs `step` on a thread of its own; should it wait in the kernel for a tray that never
// accepts, the listener goes away after a minute to let it out, and the test fails.
template <typename F> auto unlessHeld(testing::ListenerWithAFullQueue &tray, F step) {
  // The async policy forces a real thread; a deferred step would run only inside get(), where no
  // time limit applies. An exception from the step comes out of get() on the test's thread.
  auto running = std::async(std::launch::async, std::move(step));
  if (running.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "held by a tray that stopped accepting";
    tray.acceptor.close();
  }
  return running.get();
}

// A second start, the updater and the uninstaller each give up on a tray that stopped accepting
// (its queue of waiting connections full) after their patience, naming its socket; once the
// tray takes its connections again the second start gets through.
TEST(TrayInstance, ATrayThatStoppedAcceptingDoesNotHoldTheOtherPrograms) {
  TrayRig rig;
  const auto socket = TrayInstance::socketFile(rig.paths);
  // No tray has run for this user, so the socket's folder must be made before the listener can
  // bind there.
  HostPaths::makePrivateDirectory(socket.parent_path());
  testing::ListenerWithAFullQueue tray(socket);
  // Connections left waiting are the sign that the queue is really full; without them the checks
  // below would prove nothing.
  ASSERT_FALSE(tray.waiting.empty());
  const auto patience = std::chrono::milliseconds(200);

  const std::string failure = unlessHeld(tray, [&]() -> std::string {
    try {
      TrayInstance::forward(rig.paths, TrayInstance::Command::settings, patience);
      // Returned as text so that an unexpected success fails the comparison below with a readable
      // message.
      return "forwarded to a full queue";
    } catch (const Error &error) {
      return error.userMessage();
    }
  });
  // EAGAIN is what Linux reports when a local socket's queue has no room for another connection.
  EXPECT_EQ(failure,
            "连不上正在运行的托盘（" + socket.string() + "）：" + System::errorMessage(EAGAIN));
  // False here means that the tray could not be reached, not that none exists.
  EXPECT_FALSE(unlessHeld(tray, [&] {
    return TrayControl::closeRunningTray(rig.paths, {patience, patience, patience});
  }));

  tray.takeWaiting();
  // Forwarding succeeds before anyone accepts, because the kernel queues the connection and its
  // line. That is why accept() can follow on the same thread.
  EXPECT_TRUE(unlessHeld(tray, [&] {
    return TrayInstance::forward(rig.paths, TrayInstance::Command::home, patience);
  }));
  auto peer = tray.acceptor.accept();
  boost::asio::streambuf line;
  boost::asio::read_until(peer, line, '\n');
  EXPECT_EQ(
      std::string(boost::asio::buffers_begin(line.data()), boost::asio::buffers_end(line.data())),
      "home\n");
}

TEST(TrayInstance, TheSocketIsOwnerOnlyAndUnknownLinesAreIgnored) {
  TrayRig rig;
  auto instance = TrayInstance::acquire(rig.paths);
  ASSERT_NE(instance, nullptr);
  const auto mode = std::filesystem::status(TrayInstance::socketFile(rig.paths)).permissions();
  // The mask leaves the nine permission bits, of which only the owner's read and write may be set.
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(instance->takeCommand()); // nobody waiting
  int error = 0;
  auto peer = System::connectLocalSocket(TrayInstance::socketFile(rig.paths), error);
  ASSERT_TRUE(peer);
  // The capital letter makes this an unknown word, as commands are matched by their exact
  // lower-case spelling.
  System::writeAll(peer.get(), "Home\n");
  EXPECT_FALSE(instance->takeCommand());
  EXPECT_EQ(TrayInstance::commandFromWire("quit"), TrayInstance::Command::quit);
}

} // namespace
} // namespace kestro
