#include "connectors/dsh/DshWebLocator.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/ProcessListing.hpp"

namespace kestro::dsh {

std::vector<DshWebEndpoint> DshWebInstance::endpoints() const {
  std::vector<DshWebEndpoint> list;
  for (auto port : ports) {
    list.push_back(DshWebEndpoint{port});
  }
  return list;
}

std::vector<DshProcessInfo> SystemDshProcessListing::processes() const {
  std::vector<DshProcessInfo> list;
  for (auto &process : ProcessListing::ownProcesses()) {
    list.push_back(
        DshProcessInfo{process.pid, std::move(process.arguments), std::move(process.environment)});
  }
  return list;
}

std::vector<std::int64_t> SystemDshProcessListing::listeningPorts(std::int32_t pid) const {
  return ProcessListing::listeningPorts(pid);
}

namespace {

std::string lastComponent(const std::string &argument) {
  auto slash = argument.find_last_of('/');
  return slash == std::string::npos ? argument : argument.substr(slash + 1);
}

std::string userHome() {
  auto home = DshPaths::defaultHome().parent_path();
  return home.string();
}

std::string normalized(std::string path) {
  if (path == "~" || path.starts_with("~/")) {
    path = userHome() + path.substr(1);
  }
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() >= 2 && clean.back() == '/') {
    clean.pop_back();
  }
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(clean, error);
  if (!error) {
    clean = resolved.string();
    while (clean.size() >= 2 && clean.back() == '/') {
      clean.pop_back();
    }
  }
  return clean;
}

} // namespace

bool DshWebLocator::isDesktopHost(const std::vector<std::string> &arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string &argument) {
    return argument.ends_with(desktopHostScript);
  });
}

bool DshWebLocator::isDshWeb(const std::vector<std::string> &arguments) {
  if (isDesktopHost(arguments)) {
    return true;
  }
  auto program = std::find_if(arguments.begin(), arguments.end(), [](const std::string &argument) {
    return argument.ends_with(harnessScript) ||
           (!argument.starts_with("@") && lastComponent(argument) == "dsh");
  });
  if (program == arguments.end()) {
    return false;
  }
  const std::vector<std::string> rest(program + 1, arguments.end());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--profile=web" ||
        (rest[i] == "--profile" && i + 1 < rest.size() && rest[i + 1] == "web")) {
      return true;
    }
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--profile") {
      ++i;
      continue;
    }
    if (rest[i].starts_with("-")) {
      continue;
    }
    return rest[i] == "web";
  }
  return false;
}

bool DshWebLocator::usesHome(const std::map<std::string, std::string> &environment,
                             const DshPaths &paths) {
  std::string home;
  if (auto found = environment.find("DSH_HOME");
      found != environment.end() && !found->second.empty()) {
    home = found->second;
  } else if (auto user = environment.find("HOME");
             user != environment.end() && !user->second.empty()) {
    home = (std::filesystem::path(user->second) / ".dsh").string();
  } else {
    home = (std::filesystem::path(userHome()) / ".dsh").string();
  }
  return normalized(home) == normalized(paths.home.string());
}

std::vector<DshWebInstance> DshWebLocator::locate(const DshPaths &paths,
                                                  const DshProcessListing &listing) {
  std::vector<DshProcessInfo> matching;
  for (auto &process : listing.processes()) {
    if (isDshWeb(process.arguments) && usesHome(process.environment, paths)) {
      matching.push_back(std::move(process));
    }
  }
  std::stable_sort(matching.begin(), matching.end(),
                   [](const DshProcessInfo &a, const DshProcessInfo &b) {
                     const bool hostA = isDesktopHost(a.arguments);
                     const bool hostB = isDesktopHost(b.arguments);
                     if (hostA != hostB) {
                       return hostA;
                     }
                     return a.pid < b.pid;
                   });
  std::vector<DshWebInstance> instances;
  for (const auto &process : matching) {
    auto ports = listing.listeningPorts(process.pid);
    if (!ports.empty()) {
      instances.push_back(
          DshWebInstance{process.pid, std::move(ports), isDesktopHost(process.arguments)});
    }
  }
  return instances;
}

} // namespace kestro::dsh
