// The desktop resume command of each task source, and its shell line.

#include <gtest/gtest.h>

#include <map>

#include "connectors/DesktopResume.hpp"

namespace kestro {
namespace {

// An empty connectorId leaves the record's own default in place, which is what the rows outside
// ACP use.
TaskRecord task(TaskSource source, std::string id, std::string connectorId = {}) {
  TaskRecord record;
  record.source = source;
  record.id = std::move(id);
  record.projectPath = "/work/app";
  if (!connectorId.empty()) {
    record.connectorId = std::move(connectorId);
  }
  return record;
}

// Every program installed under /opt/<source>/bin, Pi's session file known for "s1" only.
DesktopResume::Lookup lookup(std::map<TaskSource, bool> installed = {}) {
  // The map lists exceptions: a source that is absent from it counts as installed, and only an
  // entry of false takes its program away.
  DesktopResume::Lookup result;
  result.program = [installed](TaskSource source) -> std::optional<std::string> {
    auto found = installed.find(source);
    if (found != installed.end() && !found->second) {
      return std::nullopt;
    }
    return "/opt/" + std::string(toWire(source)) + "/bin/agent";
  };
  result.piSessionFile = [](const std::string &id) -> std::optional<std::string> {
    if (id == "s1") {
      return "/home/u/.pi/agent/sessions/--work-app--/2026_s1.jsonl";
    }
    return std::nullopt;
  };
  // Gives the program's own folder and a second one: "/opt/pi/bin/agent" yields "/opt/pi/bin" and
  // "/opt/node/bin".
  result.pathDirectories = [](const std::string &executable) {
    return std::vector<std::string>{executable.substr(0, executable.rfind('/')), "/opt/node/bin"};
  };
  return result;
}

// The session argument is the record's id without its source prefix. Only the leading part is cut,
// so "openclaw:agent:main:main" gives "agent:main:main", while an ACP id also loses its agent
// name: "acp:opencode:ses_1" gives "ses_1".
TEST(DesktopResume, TheCommandOfEachSource) {
  struct Case {
    std::string name;
    TaskRecord task;
    std::optional<DesktopResumeCommand> expected;
  };
  // Codex and Claude Code carry no search folders although the lookup offers two; the other
  // commands carry both.
  const std::vector<std::string> none;
  // The project path stays "/work/app", so the row shows that the worktree goes before it.
  auto withWorktree = task(TaskSource::codex, "codex:t-9");
  withWorktree.worktreePath = "/work/app-worktrees/t-9";
  // A row without a command is a refusal. The id must begin with its own source's prefix and leave
  // something that is neither blank nor starts with a dash, since the program would read
  // "--dangerously-skip" as an option. For ACP both the record's connector and the id must name
  // opencode.
  const std::vector<Case> cases{
      {"codex", task(TaskSource::codex, "codex:019a-t1"),
       DesktopResumeCommand{"/opt/codex/bin/agent", {"resume", "019a-t1"}, "/work/app", none}},
      {"codex in its worktree", withWorktree,
       DesktopResumeCommand{
           "/opt/codex/bin/agent", {"resume", "t-9"}, "/work/app-worktrees/t-9", none}},
      {"claude", task(TaskSource::claude, "claude:abc"),
       DesktopResumeCommand{"/opt/claude/bin/agent", {"--resume", "abc"}, "/work/app", none}},
      {"hermes", task(TaskSource::hermes, "hermes:h1"),
       DesktopResumeCommand{"/opt/hermes/bin/agent",
                            {"--resume", "h1"},
                            "/work/app",
                            {"/opt/hermes/bin", "/opt/node/bin"}}},
      {"pi with its session file", task(TaskSource::pi, "pi:s1"),
       DesktopResumeCommand{"/opt/pi/bin/agent",
                            {"--session", "/home/u/.pi/agent/sessions/--work-app--/2026_s1.jsonl"},
                            "/work/app",
                            {"/opt/pi/bin", "/opt/node/bin"}}},
      {"pi without a session file", task(TaskSource::pi, "pi:s2"), std::nullopt},
      {"openclaw", task(TaskSource::openclaw, "openclaw:agent:main:main"),
       DesktopResumeCommand{"/opt/openclaw/bin/agent",
                            {"tui", "--session", "agent:main:main"},
                            "/work/app",
                            {"/opt/openclaw/bin", "/opt/node/bin"}}},
      {"opencode, the only ACP agent", task(TaskSource::acp, "acp:opencode:ses_1", "opencode"),
       DesktopResumeCommand{"/opt/acp/bin/agent",
                            {"--session", "ses_1"},
                            "/work/app",
                            {"/opt/acp/bin", "/opt/node/bin"}}},
      {"another ACP agent", task(TaskSource::acp, "acp:goose:ses_1", "goose"), std::nullopt},
      {"opencode named by the record only", task(TaskSource::acp, "acp:goose:ses_1", "opencode"),
       std::nullopt},
      {"the harness never", task(TaskSource::dsh, "dsh:d1"), std::nullopt},
      {"a blank id", task(TaskSource::claude, "claude:  "), std::nullopt},
      {"an empty id", task(TaskSource::codex, "codex:"), std::nullopt},
      {"an id read as an option", task(TaskSource::claude, "claude:--dangerously-skip"),
       std::nullopt},
      {"another source's prefix", task(TaskSource::claude, "codex:abc"), std::nullopt},
  };
  const auto programs = lookup();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DesktopResume::resolve(c.task, programs), c.expected);
  }
}

TEST(DesktopResume, NothingWithoutTheProgram) {
  // Pi's "s1" has a session file, so only the missing program can stop it. Codex is not in the map
  // and still resolves.
  const auto programs = lookup({{TaskSource::claude, false}, {TaskSource::pi, false}});
  EXPECT_FALSE(DesktopResume::resolve(task(TaskSource::claude, "claude:abc"), programs));
  EXPECT_FALSE(DesktopResume::resolve(task(TaskSource::pi, "pi:s1"), programs));
  EXPECT_TRUE(DesktopResume::resolve(task(TaskSource::codex, "codex:abc"), programs));
}

TEST(DesktopResume, TheShellLineQuotesEveryWord) {
  const DesktopResumeCommand plain{"/opt/it's/codex", {"resume", "a b"}, "/work/my app", {}};
  // A single-quoted shell word cannot contain a single quote, so the word is closed, an escaped
  // quote added and the word opened again: it's becomes 'it'\''s'. With no search folders the PATH
  // part is left out.
  EXPECT_EQ(plain.shellLine(), "cd '/work/my app' && '/opt/it'\\''s/codex' 'resume' 'a b'");
  const DesktopResumeCommand withPath{"/opt/pi", {"--session", "/s.jsonl"}, "/w", {"/a", "/b c"}};
  // The folders are joined with a colon inside single quotes and come before the inherited PATH,
  // so they are searched first. "$PATH" needs double quotes, as the shell would not expand it
  // inside single ones.
  EXPECT_EQ(withPath.shellLine(), "cd '/w' && PATH='/a:/b c':\"$PATH\" '/opt/pi' '--session' "
                                  "'/s.jsonl'");
}

} // namespace
} // namespace kestro
