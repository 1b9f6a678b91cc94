/*
 * Finds the current user's processes and the TCP ports one process listens on, all read from
 * /proc. ownProcesses walks the sorted ids, keeps those whose folder belongs to the real user id,
 * and splits the NUL-separated command line and environment into parts. listeningPorts joins two
 * sources: the socket inodes behind a process's descriptors and the rows of the IPv4 socket table.
 * A process can end at any step, so whatever cannot be read is skipped without an error.
 */
#include "platform/ProcessListing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::ProcessListing {

namespace {

// Reads a file of /proc whole. A process can end while it is read; the read then fails with
// ESRCH, and the file counts as unreadable (a stream would throw from inside its buffer here).
std::optional<std::string> readWhole(const std::string &path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(descriptor);
      return std::nullopt;
    }
  }
  ::close(descriptor);
  return content;
}

std::vector<std::string> splitAtNul(const std::string &content) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A NUL ends a part, so "a\0b\0" gives two parts and no empty third, while "a\0\0b" keeps the
  // empty one in the middle. A last part without a NUL runs to the end of the content.
  while (start < content.size()) {
    auto end = content.find('\0', start);
    if (end == std::string::npos) {
      end = content.size();
    }
    parts.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::int32_t> processIds() {
  std::vector<std::int32_t> ids;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) {
    return ids;
  }
  while (dirent *item = ::readdir(proc)) {
    char *end = nullptr;
    long id = std::strtol(item->d_name, &end, 10);
    // The whole name must be a number: "42" passes, "42x" stops at the x, and "self" converts
    // nothing, which leaves end at the start.
    if (end != item->d_name && *end == '\0' && id > 0) {
      ids.push_back(static_cast<std::int32_t>(id));
    }
  }
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

} // namespace

std::vector<Process> ownProcesses() {
  const uid_t self = ::getuid();
  std::vector<Process> processes;
  for (std::int32_t pid : processIds()) {
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat info {};
    // A process that has ended since the listing fails stat and is passed over like one of another
    // user.
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != self) {
      continue;
    }
    auto commandLine = readWhole(folder + "/cmdline");
    auto environment = readWhole(folder + "/environ");
    // An unreadable environment is left out rather than guessed: which home a process works on
    // is read from it.
    if (!commandLine || !environment || commandLine->empty()) {
      // Kernel threads and zombies show an empty command line, so they drop out here too.
      continue;
    }
    Process process;
    process.pid = pid;
    process.arguments = splitAtNul(*commandLine);
    for (const auto &entry : splitAtNul(*environment)) {
      auto equals = entry.find('=');
      // The first equals sign splits, so "A=b=c" becomes A with the value "b=c"; an entry with no
      // sign or no name is dropped.
      if (equals != std::string::npos && equals > 0) {
        process.environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
      }
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

std::vector<std::int64_t> listeningPorts(std::int32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> inodes;
  DIR *fds = ::opendir(folder.c_str());
  if (fds == nullptr) {
    return {};
  }
  while (dirent *item = ::readdir(fds)) {
    if (item->d_name[0] == '.') {
      continue;
    }
    char target[256];
    const std::string link = folder + "/" + item->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
      continue;
    }
    const std::string text(target, static_cast<std::size_t>(length));
    if (text.starts_with("socket:[") && text.ends_with("]")) {
      // "socket:[12345]" has 14 characters: 8 go in front and the bracket at the end, which leaves
      // 5, "12345".
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  ::closedir(fds);
  if (inodes.empty()) {
    return {};
  }

  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the column titles
  const std::string self = std::to_string(::getuid());
  std::set<std::int64_t> ports;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // 0A is LISTEN; the address is the IPv4 address in the kernel's byte order, then the port.
    const auto colon = local.find(':');
    if (state != "0A" || uid != self || colon == std::string::npos || !inodes.contains(inode)) {
      continue;
    }
    const std::string address = local.substr(0, colon);
    // As a little-endian machine prints them, these are the loopback and the wildcard address; a
    // listener bound to one other address is left out.
    if (address != "0100007F" && address != "00000000") {
      continue;
    }
    // "0100007F:1F90" gives 8080. The set drops repeated ports and hands them back in ascending
    // order.
    const long port = std::strtol(local.c_str() + colon + 1, nullptr, 16);
    if (port > 0 && port <= 65535) {
      ports.insert(port);
    }
  }
  return {ports.begin(), ports.end()};
}

} // namespace kestro::ProcessListing
