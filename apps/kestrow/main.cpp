// The windowless program: `daemon` runs the console program's daemon under a launcher bound to
// it, `tray` runs the notification-area icon and the windows, `--help` prints the usage, anything
// else shows the usage notice. The mode is chosen before anything of Qt exists: the daemon mode
// never opens a display (it runs in the logon unit).
#include <string>
#include <vector>

#include "host_kit/daemon/DaemonLauncher.hpp"
#include "host_kit/desktop/WindowlessEntry.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "platform/Console.hpp"
#include "platform/DaemonSupport.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/TiedChild.hpp"
#include "util/BuildConfig.hpp"

int main(int argc, char **argv) {
  using namespace kestro;
  RunningProgram::rememberProgramArgument(argc > 0 ? argv[0] : "kestrow");
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "version")) {
    System::writeWholeIgnoringErrors(1, "kestrow " + std::string(build::version) + "\n");
    return 0;
  }
  const auto choice = WindowlessEntry::choose(arguments);
  const Environment environment = System::currentEnvironment();
  switch (choice.mode) {
  case WindowlessEntry::Choice::Mode::daemon: {
    // What the daemon leaves behind is adopted here and ended when it exits.
    System::becomeChildSubreaper();
    const HostPaths paths = HostPaths::forCurrentUser(environment);
    return DaemonLauncher::run(choice.daemonArguments, paths);
  }
  case WindowlessEntry::Choice::Mode::tray:
    if (const auto missing = System::missingGraphicalSession(environment)) {
      System::writeStandardError("kestrow：" + *missing +
                                 std::string(WindowlessEntry::trayNotStarted) + "\n");
      return 1;
    }
    return TrayApp::run(argc, argv, choice.openSettings, choice.openHome);
  case WindowlessEntry::Choice::Mode::help:
    System::writeWholeIgnoringErrors(1, choice.text + "\n");
    return 0;
  case WindowlessEntry::Choice::Mode::usageError:
    System::writeStandardError(choice.text + "\n");
    return 2;
  case WindowlessEntry::Choice::Mode::usage:
    break;
  }
  // Run from a terminal, the usage is printed there; only a start from the desktop shows the box.
  if (System::isTerminal(1)) {
    System::writeWholeIgnoringErrors(1, std::string(WindowlessEntry::usageText) + "\n");
    return 2;
  }
  if (System::isTerminal(2) || !System::hasGraphicalSession(environment)) {
    System::writeStandardError(std::string(WindowlessEntry::usageText) + "\n");
    return 2;
  }
  return TrayApp::showUsage(argc, argv);
}
