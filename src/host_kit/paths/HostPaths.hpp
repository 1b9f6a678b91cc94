#pragma once

// Where the host keeps its files and programs and where its admin socket lies. Every program of
// the host (command line, daemon, launcher, installer, updater, windows) builds this value the
// same way at start, so that all of them agree on one per-user folder and one program folder.
//
//   support folder  ${XDG_DATA_HOME:-<home>/.local/share}/Kestro   (configuration and data)
//   runtime folder  <support>/run                                   (pid file, admin socket)
//   program folder  <home>/.local/lib/kestro
//
// A socket whose path in the runtime folder would pass the system's socket path limit (a long
// home folder) lies in a short per-user folder instead: "kestro" in XDG_RUNTIME_DIR, else
// "/tmp/kestro-<userKey>", under a name unique to the support folder. A client looks in the
// other one as well ("/run/user/<userKey>/kestro" standing in for an unset XDG_RUNTIME_DIR),
// so that programs started with and without the variable find each other.
//
// Nothing here touches the disk except `makePrivateDirectory` and `makeSocketDirectory`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"

namespace kestro {

struct HostPaths {
  std::filesystem::path home;
  std::filesystem::path configDirectory;
  std::filesystem::path dataDirectory; // the same folder as configDirectory
  std::filesystem::path runtimeDirectory;
  std::vector<std::filesystem::path> runtimeCandidates;
  // The short folders for sockets, in the order they are tried.
  std::vector<std::filesystem::path> shortSocketDirectories;
  std::filesystem::path binDirectory;
  // Makes per-user names unique: the user id when one is passed.
  std::string userKey;

  // The support folder is "Kestro" under XDG_DATA_HOME when that holds an absolute path, else
  // under <home>/.local/share. Without a user key, the USER variable (or "user") reduced to
  // letters and numbers of any script, "-" and "_" stands in.
  HostPaths(const Environment &environment, std::filesystem::path home,
            std::optional<std::string> userKey);

  // The paths of the user running this process: the home folder from HOME (or the user
  // database when HOME is empty or unset) and the user id as the key.
  static HostPaths forCurrentUser(const Environment &environment);

  std::filesystem::path lockFileURL() const { return configDirectory / "daemon.lock"; }
  std::filesystem::path logFileURL() const { return dataDirectory / "daemon.log"; }
  // Left by `kestro down` and removed by the next daemon: the tray starts no daemon meanwhile.
  std::filesystem::path stoppedMarkerURL() const { return dataDirectory / "daemon-stopped"; }
  std::filesystem::path pidFileURL() const { return runtimeDirectory / "daemon.pid"; }
  std::vector<std::filesystem::path> pidFileCandidates() const { return {pidFileURL()}; }
  std::filesystem::path settingsURL() const { return configDirectory / "settings.json"; }
  std::filesystem::path credentialsURL() const { return configDirectory / "credentials.dat"; }
  std::filesystem::path updateCheckURL() const { return dataDirectory / "update-check.json"; }
  std::filesystem::path binaryURL() const { return binDirectory / "kestro"; }
  std::filesystem::path windowedBinaryURL() const { return binDirectory / "kestrow"; }
  // Where a socket named `name` lies, the path to listen on first: in the runtime folder when
  // that path fits the socket path limit, else one in each short folder.
  std::vector<std::filesystem::path> socketPaths(std::string_view name) const;
  // The daemon's admin socket, "kestro-admin-<userKey>.sock".
  std::filesystem::path adminSocketPath() const;
  std::vector<std::filesystem::path> adminSocketCandidates() const;

  // Creates the folder with its missing parents and makes it owner-only (0700). Throws the
  // failure of either step.
  static void makePrivateDirectory(const std::filesystem::path &folder);
  // The same for the folder of a socket, which may lie in a place others can write to (/tmp):
  // checked and made owner-only through one open folder, never through a link; a link, a file
  // or a folder of another user there is refused (System::SocketFolderRefused, whose user text
  // says which).
  static void makeSocketDirectory(const std::filesystem::path &folder);

  // The characters of `text` that are letters or numbers (any script), "-" or "_".
  static std::string userKeyCharacters(std::string_view text);

  bool operator==(const HostPaths &) const = default;
};

} // namespace kestro
