#include "platform/posix/ProcessTable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kestro::ProcessTable {

std::optional<Entry> read(int processId) {
  // The whole file: the command name sits in parentheses and may itself hold blanks,
  // parentheses and line breaks (a program names itself as it likes). A process that ends
  // meanwhile fails the read (ESRCH): then there is no entry.
  const int file =
      ::open(("/proc/" + std::to_string(processId) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  std::string line;
  char chunk[1024];
  ssize_t got = 0;
  while ((got = ::read(file, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) {
      line.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(file);
  if (got < 0) {
    return std::nullopt;
  }
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(nameEnd + 1));
  Entry entry;
  entry.processId = processId;
  if (!(rest >> entry.state >> entry.parentId >> entry.groupId >> entry.sessionId)) {
    return std::nullopt;
  }
  return entry;
}

std::vector<Entry> snapshot() {
  std::vector<Entry> entries;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) {
    return entries;
  }
  while (dirent *item = ::readdir(proc)) {
    char *end = nullptr;
    long id = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || id <= 0) {
      continue;
    }
    if (auto entry = read(static_cast<int>(id))) {
      entries.push_back(*entry);
    }
  }
  ::closedir(proc);
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.processId < b.processId; });
  return entries;
}

} // namespace kestro::ProcessTable
