#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent_core/workspace/files/WindowsReplaceRecovery.hpp"

namespace kestro {
namespace {

using Kind = WindowsReplaceRecovery::Outcome::Kind;

// A made-up folder: the names that exist, and whether moves work.
struct Folder {
  std::set<std::string> names;
  bool movesWork = true;

  WindowsReplaceRecovery::Operations operations() {
    return {[this](const std::string &p) { return names.contains(p); },
            [this](const std::string &from, const std::string &to) {
              if (!movesWork || !names.contains(from) || names.contains(to)) {
                return false;
              }
              names.erase(from);
              names.insert(to);
              return true;
            },
            [this](const std::string &p) { names.erase(p); }};
  }
};

TEST(WindowsReplaceRecovery, DecidesFromWhatTheInterruptedReplaceLeft) {
  const std::string target = R"(C:\d\f.txt)";
  const std::string temp = R"(C:\d\.kestro-write-U)";
  const std::string backup = R"(C:\d\.kestro-backup-U)";
  const auto inUse = WorkspaceFailure(WorkspaceFailure::Code::denied, "in use");
  struct Case {
    const char *name;
    std::set<std::string> before;
    bool movesWork;
    Kind kind;
    std::set<std::string> after;
    std::optional<std::string> detail;
  } cases[] = {
      {"old content stands", {target, temp}, true, Kind::restored, {target}, "in use"},
      {"new content in place", {target, backup}, true, Kind::replaced, {target}, std::nullopt},
      {"temporary moved in", {temp, backup}, true, Kind::replaced, {target}, std::nullopt},
      {"backup moved back", {backup}, true, Kind::restored, {target}, "in use"},
      {"nothing movable",
       {temp, backup},
       false,
       Kind::interrupted,
       {temp, backup},
       "replace interrupted (win32 32); kept .kestro-write-U, .kestro-backup-U"},
      {"nothing left",
       {},
       true,
       Kind::interrupted,
       {},
       "replace interrupted (win32 32); kept nothing"},
  };
  for (const auto &c : cases) {
    Folder folder{c.before, c.movesWork};
    auto outcome =
        WindowsReplaceRecovery::recover(32, inUse, target, temp, backup, folder.operations());
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(folder.names, c.after) << c.name;
    EXPECT_EQ(outcome.failure ? outcome.failure->detail : std::nullopt, c.detail) << c.name;
  }
}

} // namespace
} // namespace kestro
