#include "host_kit/paths/HostPaths.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/SystemSupport.hpp"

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
}

HostPaths HostPaths::forCurrentUser(const Environment &environment) {
  auto home = environment.find("HOME");
  std::string folder =
      home != environment.end() && !home->second.empty() ? home->second : System::homeDirectory();
  return HostPaths(environment, folder, std::to_string(System::currentUserID()));
}

std::filesystem::path HostPaths::adminSocketPath() const {
  return runtimeDirectory / ("kestro-admin-" + userKey + ".sock");
}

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
