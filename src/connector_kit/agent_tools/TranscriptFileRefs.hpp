#pragma once

// Files an agent tells the user about (a screenshot, a chart, a rendered PDF, a short video),
// found in two stages:
//
// 1. `candidates(in text)` picks path-like strings out of an agent message without touching the
//    disk: Markdown link targets, code spans and bare words whose last component has one of the
//    media and document `extensions`. URLs, texts that begin with a scheme and a colon (Windows
//    drive paths included), multi-line texts and bare extensions are never candidates.
// 2. `resolve(candidates, projectPath)` keeps those that name a regular file inside an acceptable
//    project root, outside hidden folders, after links are resolved, and describes them as
//    `MessageFileRef`s (at most four per message).
//
// `projectRoot` and `validate` are also the checks the file fetch repeats before a file leaves the
// computer. A path is first checked lexically against its root (case-sensitive, on component
// boundaries), then resolved on disk, checked again, and opened without following a link in the
// last place and without blocking on FIFOs or devices.
//
// Every operation is safe to call from any thread, has no effect but reading the disk and never
// throws: a refusal is an empty result or nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/files/OutsideProjectRule.hpp"
#include "platform/Environment.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro::TranscriptFileRefs {

// Compared in lower case.
inline constexpr std::array<std::string_view, 10> extensions = {
    "png", "jpg", "jpeg", "gif", "webp", "heic", "mp4", "mov", "m4v", "pdf"};
inline constexpr std::size_t maxFilesPerMessage = 4;
// Characters of one candidate after trimming.
inline constexpr std::size_t maxCandidateLength = 1024;
inline constexpr std::size_t maxCandidates = 32;

// Folders that can never be a project root nor lie inside one. This host: "/home", "/root",
// "/usr", "/etc", "/var", "/opt", "/srv", "/mnt", "/media", "/tmp", "/var/tmp", then TMPDIR, the
// configuration home (XDG_CONFIG_HOME, else ~/.config) and the data home (XDG_DATA_HOME, else
// ~/.local/share). Windows: the system drive (SystemDrive, else "C:") with "\Users", "\Windows",
// "\Program Files", "\Program Files (x86)" and "\ProgramData", then TEMP, TMP, APPDATA and
// LOCALAPPDATA, each only when set and not empty.
std::vector<std::string> broadRoots(PathStyle style, const Environment &environment);
// This host's, from the environment at first use.
const std::vector<std::string> &broadRoots();

// What the project checks measure against.
struct Places {
  std::string home;
  std::vector<std::string> broadRoots;

  // The current user's home folder (its real path when it exists) and this host's broad roots.
  static Places current();
};

// At most `maxCandidates` path candidates in the order they stand in the text, each once.
std::vector<std::string> candidates(std::string_view text);

// The candidates that name acceptable files inside the project root, in candidate order, one per
// file, at most `maxFilesPerMessage`. Empty without an acceptable root.
std::vector<MessageFileRef> resolve(const std::vector<std::string> &candidates,
                                    std::string_view projectPath,
                                    const Places &places = Places::current());

// The real path of the file `path` names inside the project root: relative to the root, absolute,
// or beginning with "~/". Nothing when the root is not acceptable, the path leaves the root
// (lexically, or once links are resolved), passes through a component beginning with ".", lacks
// an accepted extension or is not a regular file.
std::optional<std::string> validate(std::string_view path, std::string_view projectPath,
                                    const Places &places = Places::current());

// The real path of an absolute project folder, when it is an existing folder that is not too
// broad: not "/", the home folder, a broad root, nor a folder that contains one of them.
std::optional<std::string> projectRoot(std::string_view path,
                                       const Places &places = Places::current());

// The absolute path with every link resolved; nothing when it does not exist.
std::optional<std::string> realPath(std::string_view path);

// The size in bytes of a regular file; nothing for anything else, a link in the last place
// included.
std::optional<std::int64_t> regularFileSize(std::string_view path);

// False for a relative path, a root ("/"; Windows: a drive root or a bare UNC share), the home
// folder or a broad root, and any folder that contains one of them; true otherwise.
bool isAcceptableProjectRoot(
    std::string_view path, std::string_view home,
    const std::vector<std::string> &broadRoots = TranscriptFileRefs::broadRoots(),
    PathStyle style = PathStyle::posix);

} // namespace kestro::TranscriptFileRefs
