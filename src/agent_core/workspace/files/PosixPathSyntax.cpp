#include "agent_core/workspace/files/PosixPathSyntax.hpp"

#include <vector>

#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro::PosixPathSyntax {

bool isValidComponent(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/') {
      return false;
    }
  }
  return true;
}

std::string canonical(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    throw WorkspaceFailure(WorkspaceFailure::Code::invalid);
  }
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    if (!isValidComponent(part)) {
      throw WorkspaceFailure(WorkspaceFailure::Code::invalid);
    }
    kept.push_back(part);
  }
  std::string out;
  for (auto part : kept) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? std::string("/") : out;
}

bool isRoot(std::string_view path) { return path == "/"; }

std::optional<std::string> parent(std::string_view path) {
  if (path.empty() || isRoot(path)) {
    return std::nullopt;
  }
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') {
    out.push_back('/');
  }
  out += name;
  return out;
}

} // namespace kestro::PosixPathSyntax
