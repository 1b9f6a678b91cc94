#pragma once

// Starting a development server for a `command` preview. This host starts none: every launch
// is refused with a text that asks the agent to run the server itself and share its port.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/Clock.hpp"

namespace kestro {

// A development server started for a preview; stopped when the preview ends.
class DevServerHandle {
public:
  virtual ~DevServerHandle() = default;
  virtual int port() const = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
};

class DevServerLaunching {
public:
  virtual ~DevServerLaunching() = default;
  virtual boost::asio::awaitable<std::shared_ptr<DevServerHandle>>
  launch(std::string command, std::filesystem::path cwd, int port,
         std::optional<std::string> path) = 0;
};

class DevServerLauncher : public DevServerLaunching {
public:
  // Kept for a launcher that hosts servers; nothing here reads them.
  struct Settings {
    std::optional<std::string> shellPath;
    Duration startupTimeout = std::chrono::seconds(60);
    Duration terminationGrace = std::chrono::seconds(5);
    Duration pollInterval = std::chrono::milliseconds(250);
  };

  DevServerLauncher() = default;
  explicit DevServerLauncher(Settings settings) : settings_(std::move(settings)) {}

  // Always fails with PreviewError(PlatformTexts::devServerRefused); starts nothing.
  boost::asio::awaitable<std::shared_ptr<DevServerHandle>>
  launch(std::string command, std::filesystem::path cwd, int port,
         std::optional<std::string> path) override;

private:
  Settings settings_;
};

} // namespace kestro
