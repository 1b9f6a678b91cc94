/*
 * Checks which folders count as lying outside a project, for Windows paths and for the paths of
 * the host. Each test first builds the list of system folders from a set of environment variables,
 * then builds a rule from a home folder, agent workspaces and an optional projects folder. Tables
 * of folders then go through the rule together with that list, so the machine's own environment
 * does not affect them.
 */
#include <gtest/gtest.h>

#include "connector_kit/files/OutsideProjectRule.hpp"

namespace kestro {
namespace {

struct Case {
  const char *folder;
  bool outside;
};

void expectCases(const OutsideProjectRule &rule, const std::vector<std::string> &system,
                 std::initializer_list<Case> cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(rule.contains(c.folder, system), c.outside) << "\"" << c.folder << "\"";
  }
}

TEST(OutsideProjectRule, WindowsFolders) {
  auto system = OutsideProjectRule::systemDirectories(
      PathStyle::windows, {{"TEMP", "C:\\Users\\me\\AppData\\Local\\Temp\\"}, {"TMP", ""}});
  // TEMP loses its trailing backslash, the empty TMP adds nothing, and without SystemDrive the
  // root is C:\.
  EXPECT_EQ(system, (std::vector<std::string>{"C:\\", "C:\\Users\\me\\AppData\\Local\\Temp"}));
  OutsideProjectRule rule{
      "C:\\Users\\me", {{TaskSource::openclaw, ""}}, "~/KestroProjects", PathStyle::windows};
  // Only the special folder itself is outside: Desktop is, Desktop\app is not. Letter case and
  // slash direction do not matter here. "C:" without a separator is not the root, and "~me" is not
  // expanded as a home folder.
  expectCases(rule, system,
              {{"", true},
               {" \n", true},
               {"~", true},
               {"~/Desktop", true},
               {"~\\Documents", true},
               {"~/Desktop/app", false},
               {"c:\\users\\ME\\", true},
               {"C:/Users/me/Downloads", true},
               {"C:\\Users\\me\\Desktop\\app", false},
               {"C:\\", true},
               {"C:", false},
               {"C:\\Users\\me\\AppData\\Local\\Temp", true},
               {"C:\\Users\\me\\AppData\\Local\\Temp\\", true},
               {"C:\\Users\\me\\AppData\\Local\\Temp\\x", false},
               {"C:\\Users\\me\\KestroProjects", true},
               {"C:\\Users\\me\\KestroProjects\\app", false},
               {"~me\\x", false},
               {"C:\\code\\app", false}});

  // With an empty home, "~" and Desktop match nothing, while the system folders still count.
  OutsideProjectRule homeless{"", {}, std::nullopt, PathStyle::windows};
  expectCases(homeless, system, {{"~", false}, {"C:\\Users\\me\\Desktop", false}, {"C:\\", true}});
  EXPECT_EQ(OutsideProjectRule::systemDirectories(PathStyle::windows, {{"SystemDrive", "D:"}}),
            (std::vector<std::string>{"D:\\"}));
}

TEST(OutsideProjectRule, FoldersOfThisHost) {
  auto system = OutsideProjectRule::systemDirectories(PathStyle::posix, {{"TMPDIR", "/run/t/"}});
  EXPECT_EQ(system, (std::vector<std::string>{"/", "/tmp", "/var/tmp", "/run/t"}));
  OutsideProjectRule rule{
      "/home/me/", {{TaskSource::openclaw, "~/.openclaw/workspace"}}, std::nullopt};
  // Letter case matters here, so "/Home/me" is not the home folder. The parent of a workspace is
  // not special either.
  expectCases(rule, system,
              {{"~", true},
               {"~/", true},
               {"/home/me", true},
               {"/home/me/Documents/", true},
               {"/home/me/Documents/app", false},
               {"/Home/me", false},
               {"//", true},
               {"/tmp/", true},
               {"/tmp/x", false},
               {"/run/t", true},
               {"/home/me/.openclaw/workspace", true},
               {"/home/me/.openclaw", false},
               {"/home/me/code/app", false}});
  EXPECT_EQ(OutsideProjectRule::normalized("  ~/code/ \n", "/home/me"), "/home/me/code");
  EXPECT_TRUE(rule.contains("/"));

  // A special folder spelt another way is still that folder; only a real sub-folder is not.
  expectCases(rule, system,
              {{"/home/me/.", true},
               {"~/.", true},
               {"/home/me/code/..", true},
               {"/home//me", true},
               {"/home/me/./Desktop/", true},
               {"/tmp/../tmp", true},
               {"/home/me/../../..", true},
               {"/home/me/./code", false},
               {"/home/me/..app", false}});
  // The explicit length of 18 (8 + 1 + 9) keeps the NUL and what follows it in the string; without
  // it the constructor would stop at the NUL.
  EXPECT_TRUE(rule.contains(std::string("/home/me\0/code/app", 18), system))
      << "the system reads the path up to its NUL";
  EXPECT_EQ(OutsideProjectRule::normalized("code/../x", "/home/me"), "code/../x")
      << "a relative path is left as it is";
}

} // namespace
} // namespace kestro
