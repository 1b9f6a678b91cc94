#include "host_kit/paths/HostPaths.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/PlatformPath.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Hex.hpp"

namespace kestro {

HostPaths::HostPaths(const Environment &environment, std::filesystem::path homeFolder,
                     std::optional<std::string> key)
    : home(std::move(homeFolder)) {
  const std::filesystem::path support = System::defaultSupportDirectory(environment, home.string());
  configDirectory = support;
  dataDirectory = support;
  runtimeDirectory = support / "run";
  runtimeCandidates = {runtimeDirectory};
  binDirectory = home / ".local" / "lib" / "kestro";
  if (key) {
    userKey = std::move(*key);
  } else {
    auto user = environment.find("USER");
    userKey = userKeyCharacters(user != environment.end() ? user->second : "user");
  }
  const std::filesystem::path shared = std::filesystem::path("/tmp") / ("kestro-" + userKey);
  if (auto runtime = environment.find("XDG_RUNTIME_DIR");
      runtime != environment.end() && PlatformPath::isAbsolute(runtime->second)) {
    shortSocketDirectories.push_back(std::filesystem::path(runtime->second) / "kestro");
    shortSocketDirectories.push_back(shared);
    return;
  }
  // Without the variable (sudo -u, cron, another login shell) sockets are made in /tmp, but a
  // daemon or tray started in the user's session listens in its runtime folder: that is
  // "/run/user/<uid>" wherever the login manager sets one, and is looked in after /tmp.
  shortSocketDirectories.push_back(shared);
  const bool keyIsUserId =
      !userKey.empty() &&
      std::all_of(userKey.begin(), userKey.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (keyIsUserId) {
    shortSocketDirectories.push_back(std::filesystem::path("/run/user") / userKey / "kestro");
  }
}

std::vector<std::filesystem::path> HostPaths::socketPaths(std::string_view name) const {
  std::filesystem::path inRuntime = runtimeDirectory / std::string(name);
  if (inRuntime.native().size() <= System::unixSocketPathLimit()) {
    return {inRuntime};
  }
  // FNV-1a of the support folder: two installations of one user never share a socket.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : configDirectory.native()) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(hash >> (8 * (7 - i)));
  }
  const std::string unique = hex(bytes);
  std::vector<std::filesystem::path> paths;
  for (const auto &folder : shortSocketDirectories) {
    paths.push_back(folder / (unique + "-" + std::string(name)));
  }
  return paths;
}

std::vector<std::filesystem::path> HostPaths::adminSocketCandidates() const {
  return socketPaths("kestro-admin-" + userKey + ".sock");
}

void HostPaths::makeSocketDirectory(const std::filesystem::path &folder) {
  System::prepareSocketFolder(folder);
}

HostPaths HostPaths::forCurrentUser(const Environment &environment) {
  // A relative HOME would move every file with the working directory: the user database's
  // entry stands in for it, as for an unset one.
  auto home = environment.find("HOME");
  std::string folder = home != environment.end() && PlatformPath::isAbsolute(home->second)
                           ? home->second
                           : System::homeDirectory();
  return HostPaths(environment, folder, std::to_string(System::currentUserId()));
}

std::filesystem::path HostPaths::adminSocketPath() const { return adminSocketCandidates().front(); }

void HostPaths::makePrivateDirectory(const std::filesystem::path &folder) {
  System::makePrivateDirectory(folder);
}

std::string HostPaths::userKeyCharacters(std::string_view text) {
  std::string kept;
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    const bool keep =
        c == '-' || c == '_' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
    if (keep) {
      kept.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
  }
  return kept;
}

} // namespace kestro
