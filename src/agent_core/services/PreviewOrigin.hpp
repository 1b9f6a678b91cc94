#pragma once

// What a preview serves: a local port, a static folder, a command that starts a dev server, or
// a handler inside this process named by its key (the workspace channel is one).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestro {

class PreviewFrameSink;
class PreviewTunnelHandler;

struct PreviewOrigin {
  enum class Kind { port, directory, command, inProcess };
  // Makes the handler of one tunnel connection of an in-process origin; any thread.
  using HandlerFactory =
      std::function<std::shared_ptr<PreviewTunnelHandler>(std::shared_ptr<PreviewFrameSink>)>;

  Kind kind = Kind::port;
  // `port` and `command`.
  std::optional<std::int64_t> port{};
  // `directory`: the folder's path.
  std::optional<std::string> directory{};
  // `command`: the command line, the folder it runs in and the path handed to the launcher.
  std::optional<std::string> command{};
  // `inProcess`: the target's identity and the maker of its handlers.
  std::string key{};
  std::optional<std::string> cwd{};
  std::optional<std::string> path{};
  HandlerFactory makeHandler{};

  static PreviewOrigin forPort(std::int64_t port) {
    PreviewOrigin origin;
    origin.port = port;
    return origin;
  }
  static PreviewOrigin forDirectory(std::string directory) {
    PreviewOrigin origin;
    origin.kind = Kind::directory;
    origin.directory = std::move(directory);
    return origin;
  }
  static PreviewOrigin forCommand(std::string command, std::string cwd, std::int64_t port,
                                  std::optional<std::string> path = std::nullopt) {
    PreviewOrigin origin;
    origin.kind = Kind::command;
    origin.command = std::move(command);
    origin.cwd = std::move(cwd);
    origin.port = port;
    origin.path = std::move(path);
    return origin;
  }
  static PreviewOrigin inProcess(std::string key, HandlerFactory makeHandler = {}) {
    PreviewOrigin origin;
    origin.kind = Kind::inProcess;
    origin.key = std::move(key);
    origin.makeHandler = std::move(makeHandler);
    return origin;
  }
  // Same case and the same payload of that case; an in-process origin by its key alone.
  friend bool operator==(const PreviewOrigin &a, const PreviewOrigin &b) {
    if (a.kind != b.kind) {
      return false;
    }
    switch (a.kind) {
    case Kind::port:
      return a.port == b.port;
    case Kind::directory:
      return a.directory == b.directory;
    case Kind::command:
      return a.command == b.command && a.cwd == b.cwd && a.port == b.port && a.path == b.path;
    case Kind::inProcess:
      return a.key == b.key;
    }
    return false;
  }
};

} // namespace kestro
