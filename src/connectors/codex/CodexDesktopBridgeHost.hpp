#pragma once

// A desktop bridge: stands in for the `codex app-server` the Codex desktop app starts, runs the
// real program as its child, and lets this system's app-server client share it over loopback
// HTTP ("/status", "/connect", "/send", "/poll", each with the bridge's bearer token). The
// desktop app speaks newline-delimited JSON-RPC on the bridge's standard input and output; the
// routing decisions belong to CodexBridgeRouter. Once the desktop app's `initialize` has been
// answered the bridge publishes its descriptor ("connection.json", owner-only) in its folder,
// and removes it when the real program has ended.
//
// Nothing in the host daemon starts a bridge; a program that wants one builds it over its own
// standard streams and awaits `run`.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "platform/Environment.hpp"

namespace kestro::codex {

// Cuts a byte stream into lines; a line longer than the limit is dropped whole, up to its line
// feed, instead of being buffered.
struct BridgeLineBuffer {
  static constexpr std::size_t maxLineBytes = 16 * 1024 * 1024;

  std::string buffer;
  bool discarding = false;

  // The complete lines this chunk finishes, without their line feeds, empty ones included.
  std::vector<std::string> append(std::string_view chunk);
};

class CodexDesktopBridgeHost {
public:
  static constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
  static constexpr std::size_t maxQueuedMessages = 512;
  static constexpr std::size_t maxQueuedBytes = 32 * 1024 * 1024;
  static constexpr Duration pollHoldLimit = std::chrono::seconds(20);

  struct Options {
    std::string executable; // the real Codex program
    std::vector<std::string> arguments;
    Environment environment;
    std::filesystem::path directory; // where the descriptor is published
    // The desktop app's streams: what it writes and where its answers go.
    int desktopInput = 0;
    int desktopOutput = 1;
    // Required.
    std::shared_ptr<Clock> clock{};
  };

  // Nothing is started yet.
  CodexDesktopBridgeHost(Executor executor, Options options);
  ~CodexDesktopBridgeHost();
  CodexDesktopBridgeHost(const CodexDesktopBridgeHost &) = delete;
  CodexDesktopBridgeHost &operator=(const CodexDesktopBridgeHost &) = delete;

  // Runs the bridge until the real program ends and returns its exit status. Throws
  // CodexBridgeRouter::Failure (`forbiddenMethod`) when the folder is open to others, and the
  // error of a program or server that cannot start (a started program is ended first).
  Awaitable<std::int32_t> run();

  // This run's identity, as published in the descriptor.
  const std::string &instance() const;
  // The bearer token the endpoints require and the bound port (once `run` has started the
  // server), for the program that owns the bridge. Never log the token.
  const std::string &bearerToken() const;
  std::optional<std::uint16_t> port() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro::codex
