#include "host_kit/tray/TrayControl.hpp"

#include "host_kit/tray/TrayInstance.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::TrayControl {

bool closeRunningTray(const HostPaths &paths, Patience patience) {
  int error = 0;
  const FileDescriptor socket = System::connectLocalSocket(TrayInstance::socketFile(paths), error);
  if (!socket) {
    return false;
  }
  // The listening process, as the kernel knows it: only a tray of this user is ended.
  const auto peer = System::peerCredentials(socket.get());
  if (!peer || peer->userId != System::currentUserId()) {
    return false;
  }
  const std::string quit = std::string(TrayInstance::toWire(TrayInstance::Command::quit)) + "\n";
  if (peer->processId == PlatformProcess::currentPID()) {
    System::writeAll(socket.get(), quit);
    return false;
  }
  // Opened before asking, so that the handle names this process even if its id is reused.
  const FileDescriptor process = System::openProcessHandle(peer->processId);
  System::writeAll(socket.get(), quit);
  if (!process) {
    return !System::processExists(peer->processId);
  }
  if (System::waitForProcessEnd(process.get(), static_cast<int>(patience.quit.count()))) {
    return true;
  }
  System::killProcessHandle(process.get());
  return System::waitForProcessEnd(process.get(), static_cast<int>(patience.kill.count()));
}

} // namespace kestro::TrayControl
