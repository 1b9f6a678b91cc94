// Removing one session's transcript on the phone's request: the session id must be a UUID, and
// the file must be a regular file (not a link) named after the session right inside a folder of
// the projects directory once every link is resolved. Names are compared with letter case.

#include <system_error>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "platform/PlatformPath.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

ConnectorError unsafe() { return ConnectorError::refusal("会话记录路径不安全，不能删除"); }

void removeTranscript(const fs::path &file, const std::string &sessionId,
                      const fs::path &projects) {
  auto status = fs::symlink_status(file); // an error passes to the caller
  if (status.type() != fs::file_type::regular) {
    throw unsafe();
  }
  auto resolvedFile = TranscriptFileRefs::realPath(file.string());
  auto resolvedProjects = TranscriptFileRefs::realPath(projects.string());
  if (!resolvedFile || !resolvedProjects) {
    throw unsafe();
  }
  auto below = PlatformPath::relativePath(*resolvedFile, *resolvedProjects);
  if (!below) {
    throw unsafe();
  }
  auto components = PlatformPath::components(*below);
  if (components.size() != 2 || components[1] != sessionId + ".jsonl") {
    throw unsafe();
  }
  fs::remove(file);
}

} // namespace

void ClaudeMessageReader::deleteTranscript(const std::string &sessionId,
                                           const fs::path &projectsDirectory) {
  if (!isSessionId(sessionId)) {
    throw ConnectorError::refusal("会话 id 不合法");
  }
  std::error_code statusError;
  auto status = fs::status(projectsDirectory, statusError);
  if (fs::exists(status) && !fs::is_directory(status)) {
    throw ConnectorError::refusal("会话记录目录不可用，不能删除");
  }
  std::error_code listError;
  fs::directory_iterator listing(projectsDirectory, listError);
  if (listError == std::errc::no_such_file_or_directory) {
    return;
  }
  if (listError) {
    throw fs::filesystem_error("cannot list the projects directory", projectsDirectory, listError);
  }
  const std::string fileName = sessionId + ".jsonl";
  for (const auto &entry : listing) {
    // The entry itself, not what a link names: a linked folder is no project folder.
    if (!entry.is_directory() || entry.is_symlink()) {
      continue;
    }
    fs::path file = entry.path() / fileName;
    std::error_code lookError;
    auto found = fs::symlink_status(file, lookError);
    if (found.type() == fs::file_type::not_found) {
      continue;
    }
    if (lookError) {
      throw fs::filesystem_error("cannot look at the transcript", file, lookError);
    }
    removeTranscript(file, sessionId, projectsDirectory);
    return;
  }
}

} // namespace kestro
