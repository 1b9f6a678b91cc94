#include "host_kit/tray/TrayControl.hpp"

#include "host_kit/tray/TrayInstance.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::TrayControl {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("tray");
  return log;
}

} // namespace

bool closeRunningTray(const HostPaths &paths, Patience patience) {
  std::optional<TrayInstance::Connection> tray;
  try {
    tray = TrayInstance::connectToRunning(paths, patience.connect);
  } catch (const Error &failure) {
    // A tray that takes no connection cannot be asked, nor told apart from another process.
    logger().warning(LogMessage("closing the tray: ") << logPublic(failure.what()));
    return false;
  }
  if (!tray) {
    return false;
  }
  const FileDescriptor &socket = tray->socket;
  const System::PeerCredentials &peer = tray->peer;
  const std::string quit = std::string(TrayInstance::toWire(TrayInstance::Command::quit)) + "\n";
  if (peer.processId == PlatformProcess::currentPID()) {
    System::writeAll(socket.get(), quit);
    return false;
  }
  // Opened before asking, so that the handle names this process even if its id is reused.
  const FileDescriptor process = System::openProcessHandle(peer.processId);
  System::writeAll(socket.get(), quit);
  if (!process) {
    return !System::processExists(peer.processId);
  }
  if (System::waitForProcessEnd(process.get(), static_cast<int>(patience.quit.count()))) {
    return true;
  }
  System::killProcessHandle(process.get());
  return System::waitForProcessEnd(process.get(), static_cast<int>(patience.kill.count()));
}

} // namespace kestro::TrayControl
