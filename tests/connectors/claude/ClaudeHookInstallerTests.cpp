// The hook entries in fixture settings files: the user's own hooks and settings kept, repeated
// installs, upgrades of older entries, removal, refused files, links and file modes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
namespace Installer = ClaudeHookInstaller;

// It has the same empty matcher as our own group, so a merge that joined groups by matcher would
// show up in the comparisons.
constexpr const char *userStopGroup =
    R"({"matcher":"","hooks":[{"type":"command","command":"notify-send done"}]})";
// An entry an earlier version wrote, with another script and path.
constexpr const char *oldEntry =
    R"({"type":"command","command":"\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"C:\\Users\\u\\AppData\\Local\\Kestro\\kestro-claude-hook.ps1\"","timeout":1810})";

// Members are initialised in declaration order, and both paths and support are built from root, so
// root has to stay first.
struct Fixture {
  testing::TempDir root{"claude-hooks"};
  ClaudePaths paths{root / "claude", std::vector<fs::path>{}};
  fs::path support = root / "support";

  // The relative name has to match paths.settingsFile(), which the readers below and the installer
  // use.
  void writeSettings(const std::string &text) const { root.write("claude/settings.json", text); }
  std::string settingsText() const { return testing::readFile(paths.settingsFile()); }
  Json settings() const { return Json::parse(settingsText()); }
  // Builds the group expected from an install. The command comes from the installer itself, so its
  // quoting is checked separately in QuotesTheScriptPathForSh.
  Json ourGroup(const std::string &event) const {
    Json entry = {{"type", "command"},
                  {"command", Installer::hookCommand(Installer::scriptPath(support))}};
    // PermissionRequest alone carries a timeout. The groups are compared whole, so a timeout on
    // another event would fail the test as well.
    if (event == "PermissionRequest") {
      entry["timeout"] = 1810;
    }
    return {{"matcher", ""}, {"hooks", Json::array({entry})}};
  }
};

// fs::status follows links, so for a linked settings file this is the mode of the target.
fs::perms modeOf(const fs::path &path) { return fs::status(path).permissions() & fs::perms::mask; }
constexpr fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST(ClaudeHookInstaller, InstallsBesideTheUsersOwnHooksAndSettings) {
  Fixture f;
  const std::string original =
      std::string(R"({"model":"opus","env":{"A":"/x"},"hooks":{"Stop":[)") + userStopGroup +
      R"(],"PreToolUse":[{"matcher":"Bash","hooks":[]}]}})";
  f.writeSettings(original);
  // Taken before the install, because the rewritten file must keep whatever mode the user's file
  // had.
  const fs::perms mode = modeOf(f.paths.settingsFile());
  Installer::install(f.paths, f.support);

  Json settings = f.settings();
  EXPECT_EQ(settings["model"], "opus");
  EXPECT_EQ(settings["env"], Json::parse(R"({"A":"/x"})"));
  // Events we do not hook are left alone.
  EXPECT_EQ(settings["hooks"]["PreToolUse"], Json::parse(R"([{"matcher":"Bash","hooks":[]}])"));
  EXPECT_EQ(settings["hooks"]["Stop"],
            Json::array({Json::parse(userStopGroup), f.ourGroup("Stop")}));
  // Our group is expected last in the list, after any groups the user already has, as with Stop
  // above.
  for (auto kind : Installer::events) {
    std::string event(toWire(kind));
    EXPECT_EQ(settings["hooks"][event].back(), f.ourGroup(event)) << event;
  }
  EXPECT_TRUE(Installer::isInstalled(f.paths, f.support));

  EXPECT_EQ(testing::readFile(Installer::scriptPath(f.support)), Installer::script());
  // The backup is compared as text, so it has to hold the user's file exactly, not a reformatted
  // copy.
  EXPECT_EQ(testing::readFile(f.paths.backupFile()), original);
  EXPECT_EQ(modeOf(Installer::scriptPath(f.support)), ownerOnly);
  EXPECT_EQ(modeOf(f.paths.backupFile()), ownerOnly);
  EXPECT_EQ(modeOf(f.paths.settingsFile()), mode);
}

TEST(ClaudeHookInstaller, InstallingTwiceIsInstallingOnceAndTheBackupIsKept) {
  Fixture f;
  const std::string original = std::string(R"({"hooks":{"Stop":[)") + userStopGroup + "]}}";
  f.writeSettings(original);
  Installer::install(f.paths, f.support);
  const std::string once = f.settingsText();
  Installer::install(f.paths, f.support);
  // Comparing text shows that no second group was added and that the layout is stable when written
  // again.
  EXPECT_EQ(f.settingsText(), once);
  // A second install must not replace the backup with settings that already contain our hooks.
  EXPECT_EQ(testing::readFile(f.paths.backupFile()), original);
}

TEST(ClaudeHookInstaller, ReplacesOldEntriesAndRemovesOnlyOurs) {
  Fixture f;
  // Stop mixes the shapes the cleanup meets: an old entry sharing a group with the user's, a group
  // that is already empty, one without "hooks", and one whose "hooks" is a string. PreToolUse
  // holds an old entry under an event that install does not hook.
  f.writeSettings(std::string(R"({"hooks":{
    "Stop":[{"matcher":"","hooks":[{"type":"command","command":"mine"},)") +
                  oldEntry + R"(]},
            {"matcher":"","hooks":[]}, {}, {"matcher":"odd","hooks":"x"}],
    "PermissionRequest":[{"matcher":"","hooks":[)" +
                  oldEntry + R"(]}],
    "PreToolUse":[{"hooks":[]}, {"hooks":[)" +
                  oldEntry + R"(]}],
    "Custom":"not a list"}})");
  Installer::install(f.paths, f.support);
  Json hooks = f.settings()["hooks"];
  // The user's entry stays in its group; an empty group is dropped; groups we cannot read stay.
  EXPECT_EQ(
      hooks["Stop"],
      Json::array({Json::parse(R"({"matcher":"","hooks":[{"type":"command","command":"mine"}]})"),
                   Json::object(), Json::parse(R"({"matcher":"odd","hooks":"x"})"),
                   f.ourGroup("Stop")}));
  // The old entry was alone in its group, so the group went with it and just the new one is left.
  EXPECT_EQ(hooks["PermissionRequest"], Json::array({f.ourGroup("PermissionRequest")}));

  Installer::uninstall(f.paths, f.support);
  hooks = f.settings()["hooks"];
  EXPECT_EQ(
      hooks["Stop"],
      Json::array({Json::parse(R"({"matcher":"","hooks":[{"type":"command","command":"mine"}]})"),
                   Json::object(), Json::parse(R"({"matcher":"odd","hooks":"x"})")}));
  // Event names left without groups go, under every name; values of other shapes stay.
  EXPECT_FALSE(hooks.contains("PermissionRequest"));
  // One of its groups was empty from the start and the other held just the old entry, so nothing
  // is left to keep the name.
  EXPECT_FALSE(hooks.contains("PreToolUse"));
  EXPECT_EQ(hooks["Custom"], "not a list");
  EXPECT_FALSE(fs::exists(Installer::scriptPath(f.support)));
  // Uninstall deletes the script but leaves the backup for the user.
  EXPECT_TRUE(fs::exists(f.paths.backupFile()));
  EXPECT_FALSE(Installer::isInstalled(f.paths, f.support));

  // Nothing of ours and nothing else: "hooks" itself goes.
  f.writeSettings(std::string(R"({"a":1,"hooks":{"Stop":[{"hooks":[)") + oldEntry + "]}]}}");
  Installer::uninstall(f.paths, f.support);
  EXPECT_EQ(f.settings(), Json::parse(R"({"a":1})"));
}

TEST(ClaudeHookInstaller, AcceptsOnlyTheExactCurrentCommandAsInstalled) {
  Fixture f;
  // merged works on a JSON value alone, so the checks up to the file lookup need no settings on
  // disk.
  Json settings = Installer::merged(Json::object(), Installer::scriptPath(f.support));
  EXPECT_TRUE(Installer::isInstalled(settings, Installer::scriptPath(f.support)));
  // The entries are complete but run another script path, which is enough to count as not
  // installed.
  EXPECT_FALSE(Installer::isInstalled(settings, Installer::scriptPath(f.root / "other")));
  // One missing event makes the installation incomplete, even with the others in place.
  settings["hooks"].erase("SessionEnd");
  EXPECT_FALSE(Installer::isInstalled(settings, Installer::scriptPath(f.support)));
  EXPECT_FALSE(Installer::isInstalled(f.paths, f.support)); // no file
  // Unreadable settings are reported as not installed; this query does not throw as install does.
  f.writeSettings("{broken");
  EXPECT_FALSE(Installer::isInstalled(f.paths, f.support));
}

TEST(ClaudeHookInstaller, UpgradesOnlyWhatIsOutOfDate) {
  // rewrites is the expected return value, and settingsRewritten tells whether the settings text
  // changes. They differ when just the script is stale: the upgrade returns true and leaves the
  // settings alone.
  struct Case {
    const char *name;
    std::function<void(Fixture &)> arrange;
    bool rewrites;
    bool settingsRewritten;
  };
  auto setTimeout = [](Json timeout) {
    // The timeout is captured by value because the returned function runs after setTimeout has
    // ended.
    return [timeout](Fixture &f) {
      Json settings = f.settings();
      // The fixture starts without settings, so after the install the first group and its first
      // entry are ours.
      auto &entry = settings["hooks"]["PermissionRequest"][0]["hooks"][0];
      // A null argument stands for removing the key, not for writing a null timeout.
      if (timeout.is_null()) {
        entry.erase("timeout");
      } else {
        entry["timeout"] = timeout;
      }
      f.writeSettings(settings.dump());
    };
  };
  const Case cases[] = {
      {"current", [](Fixture &) {}, false, false},
      {"old PowerShell entries",
       [](Fixture &f) {
         // This replaces the whole file with one old Stop entry. The upgrade must then add the
         // remaining events too, or isInstalled below would fail.
         f.writeSettings(std::string(R"({"hooks":{"Stop":[{"hooks":[)") + oldEntry + "]}]}}");
       },
       true, true},
      {"another timeout", setTimeout(60), true, true},
      {"no timeout", setTimeout(nullptr), true, true},
      {"changed script",
       [](Fixture &f) { f.root.write("support/kestro-claude-hook.sh", "# format 1\n"); }, true,
       false},
      {"removed script", [](Fixture &f) { fs::remove(Installer::scriptPath(f.support)); }, true,
       false},
  };
  for (const auto &c : cases) {
    // A new fixture per row keeps one row's damage from reaching the next.
    Fixture f;
    Installer::install(f.paths, f.support);
    c.arrange(f);
    // Read after arrange, so the comparison below sees the upgrade's changes and not those of the
    // arrangement.
    const std::string before = f.settingsText();
    EXPECT_EQ(Installer::upgradeIfNeeded(f.paths, f.support), c.rewrites) << c.name;
    EXPECT_TRUE(Installer::isInstalled(f.paths, f.support)) << c.name;
    EXPECT_EQ(testing::readFile(Installer::scriptPath(f.support)), Installer::script()) << c.name;
    EXPECT_EQ(f.settingsText() != before, c.settingsRewritten) << c.name;
  }

  // A user without any entry of ours is left alone, even with an odd file layout.
  Fixture none;
  // The space before the colon would be lost if the file were parsed and written again, so equal
  // text shows it was not rewritten.
  none.writeSettings(R"({"hooks" : {"Stop":[]}})");
  EXPECT_FALSE(Installer::upgradeIfNeeded(none.paths, none.support));
  EXPECT_EQ(none.settingsText(), R"({"hooks" : {"Stop":[]}})");
  EXPECT_FALSE(fs::exists(Installer::scriptPath(none.support)));
}

TEST(ClaudeHookInstaller, RefusesSettingsThatAreNotAnObject) {
  Fixture f;
  f.writeSettings("[1]");
  // Caught by hand instead of with EXPECT_THROW because the message shown to the user is checked
  // too.
  try {
    Installer::install(f.paths, f.support);
    FAIL() << "installed into a list";
  } catch (const Installer::Failure &failure) {
    EXPECT_EQ(failure.userMessage(),
              f.paths.settingsFile().string() + " 不是一个 JSON 对象，没敢改它");
  }
  EXPECT_EQ(f.settingsText(), "[1]");
  EXPECT_TRUE(fs::exists(Installer::scriptPath(f.support))); // written before the settings are read
  // The refusal comes before the backup, so a rejected file leaves none behind.
  EXPECT_FALSE(fs::exists(f.paths.backupFile()));
  EXPECT_THROW(Installer::uninstall(f.paths, f.support), Installer::Failure);

  f.writeSettings("  \n");
  // Blank text is not taken as an empty file: it fails to decode, which is a different error from
  // the Failure for valid JSON of the wrong type.
  EXPECT_THROW(Installer::install(f.paths, f.support), DecodingError);
  EXPECT_EQ(f.settingsText(), "  \n");

  // An empty file is an empty object.
  f.writeSettings("");
  Installer::install(f.paths, f.support);
  EXPECT_TRUE(Installer::isInstalled(f.paths, f.support));
}

TEST(ClaudeHookInstaller, WritesThroughALinkAndKeepsTheFileMode) {
  Fixture f;
  auto target = f.root.write("dotfiles/claude-settings.json", R"({"theme":"dark"})");
  // The mode is set explicitly so that the result does not depend on the umask, and it differs
  // from owner-only so that a reset to that default would be noticed.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  fs::create_directories(f.paths.claudeHome);
  // A relative target is resolved from the link's own folder, here claude, so it leads to dotfiles
  // beside it.
  fs::create_symlink("../dotfiles/claude-settings.json", f.paths.settingsFile());

  Installer::install(f.paths, f.support);
  // Renaming a new file over the link path would turn the link into a plain file and leave the
  // target without the hooks.
  EXPECT_TRUE(fs::is_symlink(f.paths.settingsFile()));
  Json settings = Json::parse(testing::readFile(target));
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_TRUE(Installer::isInstalled(f.paths, f.support));
  EXPECT_EQ(modeOf(target), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);

  // A new settings file, in a Claude home that does not exist yet, is owner-only.
  Fixture fresh;
  Installer::install(fresh.paths, fresh.support);
  EXPECT_EQ(modeOf(fresh.paths.settingsFile()), ownerOnly);
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(fresh.paths.backupFile()));
}

TEST(ClaudeHookInstaller, QuotesTheScriptPathForSh) {
  EXPECT_EQ(Installer::hookCommand("/home/u/.local/share/Kestro/kestro-claude-hook.sh"),
            "/bin/sh '/home/u/.local/share/Kestro/kestro-claude-hook.sh'");
  // Nothing expands inside single quotes, so $HOME stays literal. A quote in the path closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  EXPECT_EQ(Installer::hookCommand("/tmp/it's $HOME/x.sh"), "/bin/sh '/tmp/it'\\''s $HOME/x.sh'");
}

} // namespace
} // namespace kestro
