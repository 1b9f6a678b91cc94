/*
 * Builds the command that reopens a task's session in its agent's terminal program. resolve
 * filters the task's source, looks up the program and, for Pi, the session file, then passes them
 * to command, which validates the task id and chooses the arguments. command depends only on what
 * it is given, while Lookup::live supplies the lookups on this computer. Failure at any of these
 * steps yields no command rather than a partial one.
 */
#include "connectors/DesktopResume.hpp"

#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// Single quotes keep every character literal except the quote itself, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes ''
// and still counts as an argument.
std::string shellQuoted(const std::string &word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

constexpr std::string_view openCodeId = "opencode";

} // namespace

std::string DesktopResumeCommand::shellLine() const {
  std::string line = "cd " + shellQuoted(workingDirectory) + " && ";
  if (!pathDirectories.empty()) {
    std::string joined;
    for (const auto &folder : pathDirectories) {
      joined += (joined.empty() ? "" : ":") + folder;
    }
    // $PATH stands outside the single quotes so that the shell expands it. Folders /a and /b give
    // PATH='/a:/b':"$PATH", which puts them ahead of the existing entries for this one program.
    line += "PATH=" + shellQuoted(joined) + ":\"$PATH\" ";
  }
  line += shellQuoted(executable);
  for (const auto &argument : arguments) {
    line += " " + shellQuoted(argument);
  }
  return line;
}

namespace DesktopResume {

Lookup Lookup::live(std::shared_ptr<Clock> clock) {
  Lookup lookup;
  lookup.program = [clock](TaskSource source) -> std::optional<std::string> {
    switch (source) {
    case TaskSource::codex:
      return codex::CodexPaths::detectCodexBinary();
    case TaskSource::claude:
      return ClaudePaths::detectClaudeBinary({.clock = clock});
    case TaskSource::hermes:
      return HermesPaths::detectHermesBinary();
    case TaskSource::pi:
      return PiPaths::detectPiBinary();
    case TaskSource::openclaw:
      return OpenClawPaths::detectOpenClawBinary();
    case TaskSource::acp:
      return AgentBinary::detect(std::string(openCodeId), {"~/.opencode/bin"});
    default:
      return std::nullopt;
    }
  };
  lookup.piSessionFile = [](const std::string &sessionId) -> std::optional<std::string> {
    const PiPaths paths{PiPaths::defaultAgentDirectory()};
    if (auto file = pi::PiSessionReader::sessionFile(sessionId, paths.sessionsDirectory())) {
      return file->string();
    }
    return std::nullopt;
  };
  lookup.pathDirectories = [](const std::string &executable) {
    return AgentBinary::pathDirectories(executable);
  };
  return lookup;
}

std::optional<DesktopResumeCommand> resolve(const TaskRecord &task, const Lookup &lookup) {
  switch (task.source) {
  case TaskSource::codex:
  case TaskSource::claude:
  case TaskSource::hermes:
  case TaskSource::pi:
  case TaskSource::openclaw:
    break;
  case TaskSource::acp:
    // Of the ACP connectors only this one has a known resume command, and the program lookup for
    // acp finds just its binary.
    if (task.connectorId != openCodeId) {
      return std::nullopt;
    }
    break;
  default:
    return std::nullopt;
  }
  const auto program = lookup.program(task.source);
  if (!program) {
    return std::nullopt;
  }
  std::optional<std::string> piSessionFile;
  // Three characters is the length of "pi:", so "pi:abc" looks up "abc". The prefix itself is
  // checked later, in command.
  if (task.source == TaskSource::pi && task.id.size() > 3) {
    piSessionFile = lookup.piSessionFile(task.id.substr(3));
  }
  return command(task, *program, piSessionFile, lookup.pathDirectories);
}

std::optional<DesktopResumeCommand>
command(const TaskRecord &task, const std::string &executable,
        const std::optional<std::string> &piSessionFile,
        const std::function<std::vector<std::string>(const std::string &)> &pathDirectories) {
  const std::string prefix = std::string(toWire(task.source)) + ":";
  if (!task.id.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string nativeId = task.id.substr(prefix.size());
  // An ACP id names its connector as well as its session, so it is parsed instead of cut at the
  // prefix. Both the record and the id must name the same connector; command checks this itself
  // because it can be called without resolve.
  if (task.source == TaskSource::acp) {
    const auto parts = AcpTaskId::parse(task.id);
    if (task.connectorId != openCodeId || !parts || parts->connectorId != openCodeId) {
      return std::nullopt;
    }
    nativeId = parts->sessionId;
  }
  // A blank id names no session; one beginning with "-" would be read as an option.
  if (text::trimmed(nativeId).empty() || nativeId.starts_with("-")) {
    return std::nullopt;
  }
  DesktopResumeCommand result;
  result.executable = executable;
  // A task with its own worktree resumes there, otherwise in the project folder.
  result.workingDirectory = task.worktreePath.value_or(task.projectPath);
  // Called only in the branches that need extra folders. Codex and Claude leave the list empty, so
  // shellLine writes no PATH part for them.
  auto folders = [&] {
    return pathDirectories ? pathDirectories(executable) : std::vector<std::string>{};
  };
  switch (task.source) {
  case TaskSource::codex:
    result.arguments = {"resume", nativeId};
    break;
  case TaskSource::claude:
    result.arguments = {"--resume", nativeId};
    break;
  case TaskSource::hermes:
    result.arguments = {"--resume", nativeId};
    result.pathDirectories = folders();
    break;
  case TaskSource::pi:
    // Pi is handed the session's file, not its id, so without a file there is nothing to resume.
    if (!piSessionFile) {
      return std::nullopt;
    }
    result.arguments = {"--session", *piSessionFile};
    result.pathDirectories = folders();
    break;
  case TaskSource::openclaw:
    result.arguments = {"tui", "--session", nativeId};
    result.pathDirectories = folders();
    break;
  case TaskSource::acp:
    result.arguments = {"--session", nativeId};
    result.pathDirectories = folders();
    break;
  default:
    return std::nullopt;
  }
  return result;
}

} // namespace DesktopResume

} // namespace kestro
