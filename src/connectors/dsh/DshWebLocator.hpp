#pragma once

// Finding a running harness web service from outside: the processes that are a harness web
// server (or the harness desktop host) working on the same harness home, with the ports each
// listens on, best first.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshWebClient.hpp"

namespace kestro::dsh {

struct DshProcessInfo {
  std::int32_t pid = 0;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  bool operator==(const DshProcessInfo &) const = default;
};

struct DshWebInstance {
  std::int32_t pid = 0;
  std::vector<std::int64_t> ports;
  bool isDesktopHost = false;

  std::vector<DshWebEndpoint> endpoints() const;
  bool operator==(const DshWebInstance &) const = default;
};

class DshProcessListing {
public:
  virtual ~DshProcessListing() = default;
  virtual std::vector<DshProcessInfo> processes() const = 0;
  virtual std::vector<std::int64_t> listeningPorts(std::int32_t pid) const = 0;
};

// This user's processes from the system's process table (blocking: call it off the main
// context).
class SystemDshProcessListing final : public DshProcessListing {
public:
  std::vector<DshProcessInfo> processes() const override;
  std::vector<std::int64_t> listeningPorts(std::int32_t pid) const override;
};

namespace DshWebLocator {

inline constexpr std::string_view desktopHostScript = "/@deepseek-ai/dsh-desktop-host/lib/index.js";
inline constexpr std::string_view harnessScript = "/@deepseek-ai/dsh/lib/bin.js";

// Web servers and desktop hosts on `paths.home`, desktop hosts first, then by pid; those
// listening on no port are left out.
std::vector<DshWebInstance> locate(const DshPaths &paths, const DshProcessListing &listing);
bool isDshWeb(const std::vector<std::string> &arguments);
bool isDesktopHost(const std::vector<std::string> &arguments);
// The process's harness home: DSH_HOME, else HOME/.dsh, else this user's ~/.dsh.
bool usesHome(const std::map<std::string, std::string> &environment, const DshPaths &paths);

} // namespace DshWebLocator

} // namespace kestro::dsh
