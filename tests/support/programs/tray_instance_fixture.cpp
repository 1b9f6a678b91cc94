// Plays a running tray for the single-instance tests: takes the tray instance of the user named
// by HOME and XDG_DATA_HOME, prints "ready", then prints every command it receives, one per line,
// and exits 0 on "quit" (unless started with --ignore-quit). Prints "busy" and exits 3 when
// another tray holds the instance.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host_kit/tray/TrayInstance.hpp"
#include "platform/Environment.hpp"

int main(int argc, char **argv) {
  using namespace kestro;
  const bool ignoreQuit = argc > 1 && std::string(argv[1]) == "--ignore-quit";
  const HostPaths paths = HostPaths::forCurrentUser(System::currentEnvironment());
  auto instance = TrayInstance::acquire(paths);
  if (!instance) {
    std::puts("busy");
    return 3;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    if (const auto command = instance->takeCommand()) {
      std::printf("%s\n", std::string(TrayInstance::toWire(*command)).c_str());
      std::fflush(stdout);
      if (*command == TrayInstance::Command::quit && !ignoreQuit) {
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
