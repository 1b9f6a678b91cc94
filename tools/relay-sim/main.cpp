// kestro-relay-sim: a relay on 127.0.0.1 for tests and offline trials. Prints the port it
// listens on as its first line, then serves until interrupted.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/LoopbackServer.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "relay-sim/RelaySimulator.hpp"

namespace {

// Shown on standard output for --help and on standard error after a usage mistake. The defaults
// quoted here are plain text, so a changed default has to be edited here as well.
constexpr std::string_view usage =
    R"(usage: kestro-relay-sim [options]

A relay on 127.0.0.1 for tests and offline trials. The first line printed is the port.

options:
  --port N                      listen on port N (default 0: any free port)
  --protocol-version V          version announced in X-Protocol-Version (default 3.9)
  --min-version V               refuse hosts and phones older than V with 412 (default 3.0)
  --no-version-header           answer without X-Protocol-Version
  --delay-ms N                  wait N milliseconds before every answer and upgrade
  --refuse-agent-handshake S    refuse every computer WebSocket with HTTP status S
  --preview-lifetime S          previews expire S seconds after they are made (default 3600)
  --verbose                     a line on standard error for every request
  --help                        this text

While it runs, GET /_sim/state shows what it holds and POST /_sim/control flips its switches.
A preview's visitors come as http://<previewId>.preview.localhost:<port>/ (curl and browsers
resolve *.localhost to 127.0.0.1 themselves; other clients connect to 127.0.0.1 with that Host).
)";

// Accepts the text only if all of it is one decimal integer within low..high, both included. For
// "80x" parsing stops at the x, so end falls short of the text's end and the result is nullopt;
// empty text and values too big for int are refused through error.
std::optional<int> number(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Returns the exit status so that main can report and leave in one statement. Status 2 means a bad
// command line, while 1 means the port could not be opened.
int usageError(const std::string &message) {
  std::cerr << "kestro-relay-sim: " << message << "\n\n" << usage;
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  using namespace kestro;
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  sim::RelaySettings settings;
  std::uint16_t port = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view option = arguments[i];
    // Takes the next argument and moves i onto it, so the loop's own ++i then steps past it; call
    // it once per option. The argument is taken even if it looks like an option: "--port
    // --verbose" yields "--verbose", which number() then refuses.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= arguments.size()) {
        return std::nullopt;
      }
      return arguments[++i];
    };
    if (option == "--help" || option == "-h") {
      std::cout << usage;
      return 0;
    }
    if (option == "--no-version-header") {
      settings.sendsVersionHeader = false;
    } else if (option == "--verbose") {
      settings.verbose = true;
    } else if (option == "--port" || option == "--delay-ms" ||
               option == "--refuse-agent-handshake" || option == "--preview-lifetime") {
      auto text = value();
      if (!text) {
        return usageError(std::string(option) + " needs a value");
      }
      if (option == "--port") {
        auto parsed = number(*text, 0, 65535);
        if (!parsed) {
          return usageError("--port must be a number from 0 to 65535");
        }
        port = static_cast<std::uint16_t>(*parsed);
      } else if (option == "--preview-lifetime") {
        // The upper bound is seven days, 604800 seconds, and the message below repeats it as a
        // literal.
        auto parsed = number(*text, 1, 7 * 24 * 3600);
        if (!parsed) {
          return usageError("--preview-lifetime must be a number of seconds from 1 to 604800");
        }
        settings.previewLifetime = std::chrono::seconds(*parsed);
      } else if (option == "--delay-ms") {
        auto parsed = number(*text, 0, 3600 * 1000);
        if (!parsed) {
          return usageError("--delay-ms must be a number of milliseconds");
        }
        settings.delay = std::chrono::milliseconds(*parsed);
      } else {
        // Starting at 200 keeps out 101, the status that would accept a WebSocket upgrade.
        auto parsed = number(*text, 200, 599);
        if (!parsed) {
          return usageError("--refuse-agent-handshake must be an HTTP status from 200 to 599");
        }
        settings.refuseAgentHandshake = *parsed;
      }
    } else if (option == "--protocol-version" || option == "--min-version") {
      auto text = value();
      if (!text || !ProtocolVersion::isWellFormed(*text)) {
        return usageError(std::string(option) + " needs a version such as 3.9");
      }
      (option == "--protocol-version" ? settings.protocolVersion : settings.minimumClientVersion) =
          std::string(*text);
    } else {
      return usageError("unknown option: " + std::string(option));
    }
  }

  System::ignoreBrokenPipeSignal();
  boost::asio::io_context io;
  sim::RelaySimulator relay(io.get_executor(), settings);
  // Optional so that it can be built inside the try block yet outlive it. Declared after io and
  // relay, it is destroyed before them.
  std::optional<sim::LoopbackServer> server;
  try {
    sim::LoopbackServer::Options options;
    options.port = port;
    server.emplace(io.get_executor(), options, relay);
  } catch (const std::exception &error) {
    std::cerr << "kestro-relay-sim: cannot listen on 127.0.0.1:" << port << ": " << error.what()
              << "\n";
    return 1;
  }
  // With port 0 the real number exists only once the server is built, so the relay learns it here,
  // before any handler runs.
  relay.setPort(server->port());
  // std::endl flushes, which matters when a test reads the port through a pipe: io.run() below
  // blocks, and a buffered line would stay unseen.
  std::cout << server->port() << std::endl;
  std::cerr << "kestro-relay-sim: relay at http://127.0.0.1:" << server->port() << std::endl;
  server->start();

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes io.run() return without waiting for open connections, and main then exits with 0.
  signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
  io.run();
  return 0;
}
