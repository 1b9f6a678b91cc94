#pragma once

// A tray inside the test process, with the real services, against a real daemon that it starts
// itself (kestrow and kestro of this build, the relay simulator, the phone simulator).

#include <gtest/gtest.h>

#include <cstdlib>

#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/desktop/tray/TrayServices.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"

namespace kestro {

class TrayRoad : public ::testing::Test {
protected:
  TrayRoad() {
    environment = {
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"PATH", System::environmentValue("PATH").value_or("/usr/bin:/bin")},
        {"KESTRO_RELAY_URL", relay.url()},
        {"KESTRO_NO_SCHEDULED_TASK", "1"},
        {"KESTRO_NO_APP_ENTRY", "1"},
        {"KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:9"},
    };
    std::filesystem::create_directories(dir / "home");
    // The daemon the tray starts inherits this process's environment, as it would the logged-in
    // user's: it must be the test's.
    for (const auto &[name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  ~TrayRoad() override {
    if (InstanceLock::probe(paths().lockFileURL()).held) {
      kestro({"down"});
    }
  }

  std::string daemonLog() const {
    std::error_code ec;
    return std::filesystem::exists(paths().logFileURL(), ec)
               ? testing::readFile(paths().logFileURL())
               : "(no daemon.log)";
  }

  HostPaths paths() const { return HostPaths::forCurrentUser(environment); }

  // The tray's real services for the test's user. The controller gives a starting daemon 15 s;
  // a sanitizer build's launcher and daemon on a loaded machine can need more, so the road
  // waits for the same readiness with a bound that fits them (the controller's own bound is
  // held by its unit tests).
  std::shared_ptr<TrayServices> trayServices() const {
    auto services = std::make_shared<TrayServices>(
        TrayServices::forUser(paths(), environment, Clock::system()));
    services->waitForReady = [ready = services->waitForReady](Duration) {
      return ready(std::chrono::seconds(45));
    };
    return services;
  }

  // `kestro <words>` of this build with the test's environment only.
  testing::ToolRun kestro(const std::vector<std::string> &words) {
    std::vector<std::string> arguments = {"-i"};
    for (const auto &[name, value] : environment) {
      arguments.push_back(name + "=" + value);
    }
    arguments.push_back(testing::builtProgram("kestro").string());
    arguments.insert(arguments.end(), words.begin(), words.end());
    return testing::runTool("/usr/bin/env", arguments);
  }

  testing::RelaySimProcess relay;
  testing::TempDir dir{"kestro-tray-road"};
  Environment environment;
};

} // namespace kestro
