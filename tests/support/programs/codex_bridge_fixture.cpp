// A desktop bridge over this program's own standard streams, for the tests that play the
// desktop app: codex_bridge_fixture <descriptor folder> <program> [arguments...]. The program
// gets this process's environment. Exits with the program's status, or 70 when the bridge
// cannot run.
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connectors/codex/CodexDesktopBridgeHost.hpp"
#include "platform/Environment.hpp"
#include "platform/SystemSupport.hpp"

int main(int argc, char **argv) {
  using namespace kestro;
  if (argc < 3) {
    std::fprintf(stderr, "usage: codex_bridge_fixture <folder> <program> [arguments...]\n");
    return 64;
  }
  System::ignoreBrokenPipeSignal();
  codex::CodexDesktopBridgeHost::Options options;
  options.directory = argv[1];
  options.executable = argv[2];
  options.arguments.assign(argv + 3, argv + argc);
  options.environment = System::currentEnvironment();
  options.clock = Clock::system();
  boost::asio::io_context context;
  try {
    codex::CodexDesktopBridgeHost host(context.get_executor(), std::move(options));
    return runMain(context, host.run());
  } catch (const std::exception &error) {
    std::fprintf(stderr, "codex_bridge_fixture: %s\n", error.what());
    return 70;
  }
}
