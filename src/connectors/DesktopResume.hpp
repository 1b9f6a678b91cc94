#pragma once

// The command that continues a task's session at this computer in the agent's own terminal
// program: which program, with which arguments, in which folder, with which folders first on
// PATH. The result is an argument vector for a terminal opener; `shellLine` is display text
// only and is never handed to a shell.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class Clock;

struct DesktopResumeCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingDirectory;
  std::vector<std::string> pathDirectories;

  // "cd '<folder>' && [PATH='<a>:<b>':"$PATH" ]'<program>' '<argument>'...", every word quoted
  // for a POSIX shell.
  std::string shellLine() const;

  bool operator==(const DesktopResumeCommand &) const = default;
};

namespace DesktopResume {

// Where the agents' programs and Pi's session files are looked up; `live()` asks this computer
// (timing the programs' version runs on its clock).
struct Lookup {
  // The program of a task source (for acp, OpenCode's); none when it is not installed.
  std::function<std::optional<std::string>(TaskSource)> program;
  // Pi's session file of a session id; none when there is none.
  std::function<std::optional<std::string>(const std::string &sessionId)> piSessionFile;
  // The folders of a program to put first on PATH.
  std::function<std::vector<std::string>(const std::string &executable)> pathDirectories;

  static Lookup live(std::shared_ptr<Clock> clock);
};

// Finds the task's program and builds its command; none when the task cannot be resumed here.
std::optional<DesktopResumeCommand> resolve(const TaskRecord &task, const Lookup &lookup);
// The command for an already known program (and, for Pi, session file).
std::optional<DesktopResumeCommand>
command(const TaskRecord &task, const std::string &executable,
        const std::optional<std::string> &piSessionFile,
        const std::function<std::vector<std::string>(const std::string &)> &pathDirectories);

} // namespace DesktopResume

} // namespace kestro
