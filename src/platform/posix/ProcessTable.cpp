#include "platform/posix/ProcessTable.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kestro::ProcessTable {

std::optional<Entry> read(int processId) {
  std::ifstream in("/proc/" + std::to_string(processId) + "/stat");
  if (!in) {
    return std::nullopt;
  }
  // The whole file: the command name sits in parentheses and may itself hold blanks,
  // parentheses and line breaks (a program names itself as it likes).
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(close + 1));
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
