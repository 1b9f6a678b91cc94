// What git prints, as the changes reader and the worktree helpers read it. The first byte picks:
//   0  `diff --numstat -z`, `diff --name-status -z` and the patch text, cut at "\x01", read into
//      the changes document (the high bit of the first byte repeats the patch text's last line
//      so that the limits bite);
//   1  a file name as git quotes it;
//   2  `git worktree list --porcelain -z`;
//   3  `git --version`.
// The document keeps its limits and reads back as itself; a name quoted the way git quotes it
// unquotes to itself; the worktree list written back in git's form lists the same checkouts;
// a version written back reads as the same numbers.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "agent_core/worktrees/WorkingChangesReader.hpp"
#include "agent_core/worktrees/WorktreeGit.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "protocol/records/WorkingChanges.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;

std::vector<std::string_view> parts(std::string_view bytes, char separator, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto at = bytes.find(separator);
    if (at == std::string_view::npos) {
      break;
    }
    out.push_back(bytes.substr(0, at));
    bytes.remove_prefix(at + 1);
  }
  out.push_back(bytes);
  out.resize(count);
  return out;
}

void changesDocument(std::string_view bytes, std::uint8_t selector) {
  const auto pieces = parts(bytes, '\x01', 3);
  auto files = WorkingChangesReader::parseTracked(pieces[0], pieces[1]);
  std::string patches(pieces[2]);
  if (selector & 0x80) {
    // The last line again and again: the last file's patch grows past the limits.
    const auto lastLine = patches.rfind('\n', patches.size() > 1 ? patches.size() - 2 : 0);
    const std::string line =
        lastLine == std::string::npos ? patches + "\n" : patches.substr(lastLine + 1);
    while (!line.empty() && line != "\n" && patches.size() < 5 * WorkingChanges::maxPatchBytes) {
      patches += line;
    }
  }
  if (!files.empty()) {
    WorkingChangesReader::attachPatches(text::repairedUTF8(patches), files);
  }
  for (const auto &file : files) {
    if ((file.added && *file.added < 0) || (file.removed && *file.removed < 0)) {
      fuzz::fail();
    }
  }
  WorkingChangesReader::applyLimits(files);
  std::size_t total = 0;
  for (const auto &file : files) {
    if (file.patch) {
      if (file.patch->size() > WorkingChanges::maxPatchBytes) {
        fuzz::fail();
      }
      total += file.patch->size();
    }
  }
  if (total > WorkingChanges::maxTotalPatchBytes) {
    fuzz::fail();
  }
  const auto document =
      WorkingChanges::make("/work/demo", "main", "2024-05-01T09:30:00Z", std::move(files));
  const std::string written = ProtocolJSON::encode(document);
  try {
    if (ProtocolJSON::decode<WorkingChanges>(written) != document) {
      fuzz::fail();
    }
  } catch (const DecodingError &) {
    fuzz::fail();
  }
}

// The name as git's C quoting writes it.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (byte < 0x20 || byte >= 0x7f) {
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

void quotedName(std::string_view name) {
  if (WorkingChangesReader::unquotedPath(quoted(name)) != name) {
    fuzz::fail();
  }
  (void)WorkingChangesReader::unquotedPath(name);
}

void worktreeList(std::string_view bytes) {
  const auto checkouts = WorktreeGit::parseCheckouts(bytes);
  std::string written;
  for (const auto &checkout : checkouts) {
    if (checkout.path.find('\0') != std::string::npos ||
        (checkout.branch && checkout.branch->find('\0') != std::string::npos)) {
      fuzz::fail();
    }
    written += "worktree " + checkout.path + '\0' + "HEAD 0123456789abcdef" + '\0';
    written += checkout.branch ? "branch " + *checkout.branch : std::string("detached");
    written += std::string(2, '\0');
  }
  if (WorktreeGit::parseCheckouts(written) != checkouts) {
    fuzz::fail();
  }
}

void gitVersion(std::string_view bytes) {
  const auto numbers = WorktreeGit::version(bytes);
  std::string written = "git version ";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    written += (i == 0 ? "" : ".") + std::to_string(numbers[i]);
  }
  if (!numbers.empty() && WorktreeGit::version(written + "\n") != numbers) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(git_output) {
  const fuzz::Input input(data, size);
  switch (input.selector % 4) {
  case 0:
    changesDocument(input.rest, input.selector);
    break;
  case 1:
    quotedName(input.rest);
    break;
  case 2:
    worktreeList(input.rest);
    break;
  default:
    gitVersion(input.rest);
    break;
  }
  return 0;
}
