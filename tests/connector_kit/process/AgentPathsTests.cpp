/*
 * Checks where agent programs and their data are looked for, by comparing whole lists of folders
 * with literal expected ones. Most tests build a temporary home and pass it in an
 * `AgentBinary::Context` with an explicit environment, so the lists depend on those values and not
 * on the user's own settings. The tests go from the folder lists, through `detect`, which searches
 * them in order, to the environment a found program is started with. The order inside a list
 * matters, because an earlier folder wins the search.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "connector_kit/process/AgentPaths.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

TEST(AgentBinary, WindowsInstallFoldersAndTheirFallbacks) {
  // The lower-case "appdata" does not count as APPDATA: the npm folder still comes from the home
  // folder, not from X:\a.
  auto defaults = AgentBinary::windowsCommonDirectories("C:\\Users\\me", {{"appdata", "X:\\a"}});
  EXPECT_EQ(defaults, (std::vector<std::string>{
                          "C:\\Users\\me\\.local\\bin",
                          "C:\\Users\\me\\AppData\\Roaming\\npm",
                          "C:\\Users\\me\\AppData\\Local\\Microsoft\\WinGet\\Links",
                          "C:\\Users\\me\\scoop\\shims",
                          "C:\\Users\\me\\.bun\\bin",
                          "C:\\Users\\me\\AppData\\Local\\Volta\\bin",
                          "C:\\Users\\me\\AppData\\Local\\pnpm",
                          "C:\\Program Files\\nodejs",
                      }));
  auto set = AgentBinary::windowsCommonDirectories(
      "C:\\Users\\me", {{"APPDATA", "R:"}, {"LOCALAPPDATA", "L:"}, {"ProgramFiles", "P:"}});
  // The indexes follow the order of the list above: 1 is npm, 2 is WinGet and 7 is nodejs. A
  // folder inserted earlier in the list shifts them.
  EXPECT_EQ(set[1], "R:\\npm");
  EXPECT_EQ(set[2], "L:\\Microsoft\\WinGet\\Links");
  EXPECT_EQ(set[7], "P:\\nodejs");
  // A variable that is set but empty still yields one entry, the empty string. Only an absent
  // variable yields an empty list.
  EXPECT_EQ(AgentBinary::windowsNvmBinDirectories({{"NVM_SYMLINK", ""}}),
            (std::vector<std::string>{""}));
  EXPECT_TRUE(AgentBinary::windowsNvmBinDirectories({}).empty());
}

TEST(AgentBinary, LinuxInstallFolders) {
  testing::TempDir home;
  AgentBinary::Context context{home.path().string(), {}};
  const std::string h = home.path().string();
  EXPECT_EQ(
      AgentBinary::commonDirectories(context),
      (std::vector<std::string>{h + "/.local/bin", h + "/.npm-global/bin", h + "/.bun/bin",
                                h + "/.volta/bin", h + "/.local/share/pnpm", "/usr/local/bin"}));
  EXPECT_TRUE(AgentBinary::nvmBinDirectories(context).empty());

  // The prefix is found on the second line, despite the spaces around the equals sign and the
  // quotes, and its "~" becomes the context's home. With "/bin" added it takes the place of
  // .npm-global/bin.
  home.write(".npmrc", "color=false\nprefix = \"~/npm-tools\"\n");
  EXPECT_EQ(AgentBinary::commonDirectories(context)[1], h + "/npm-tools/bin");

  // The .npmrc is still there, so this also shows that NPM_CONFIG_PREFIX wins over it. PNPM_HOME
  // and NVM_BIN are used as they are, while the other three get "/bin" added.
  context.environment = {{"NPM_CONFIG_PREFIX", "/opt/npm"},
                         {"BUN_INSTALL", "/opt/bun"},
                         {"VOLTA_HOME", "/opt/volta"},
                         {"PNPM_HOME", "/opt/pnpm"},
                         {"NVM_BIN", "/nvm/v22/bin"}};
  EXPECT_EQ(AgentBinary::commonDirectories(context),
            (std::vector<std::string>{h + "/.local/bin", "/opt/npm/bin", "/opt/bun/bin",
                                      "/opt/volta/bin", "/opt/pnpm", "/usr/local/bin"}));
  EXPECT_EQ(AgentBinary::nvmBinDirectories(context), (std::vector<std::string>{"/nvm/v22/bin"}));
}

fs::path executable(const testing::TempDir &dir, const std::string &relative) {
  auto path = dir.write(relative, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(AgentBinary, DetectSearchesExtraThenInstallFoldersThenNVMThenPATH) {
  testing::TempDir home;
  const std::string h = home.path().string();
  // The places are filled from the last searched to the first, and earlier copies stay. Each new
  // answer therefore shows that its place comes before the ones already filled.
  AgentBinary::Context context{h,
                               {{"PATH", h + "/path-a:" + h + "/path-b"}, {"NVM_BIN", h + "/nvm"}}};
  executable(home, "path-b/claude");
  EXPECT_EQ(AgentBinary::detect("claude", {}, FileSystemAccess::live(), context),
            h + "/path-b/claude");
  executable(home, "nvm/claude");
  EXPECT_EQ(AgentBinary::detect("claude", {}, FileSystemAccess::live(), context),
            h + "/nvm/claude");
  executable(home, ".npm-global/bin/claude");
  // A folder, or a file nobody may run, in an earlier place is passed over.
  fs::create_directories(home / ".local" / "bin" / "claude");
  home.write(".bun/bin/claude", "not runnable");
  EXPECT_EQ(AgentBinary::detect("claude", {}, FileSystemAccess::live(), context),
            h + "/.npm-global/bin/claude");
  executable(home, "extra/claude");
  EXPECT_EQ(AgentBinary::detect("claude", {"~/extra"}, FileSystemAccess::live(), context),
            h + "/extra/claude");
  EXPECT_EQ(AgentBinary::detect("codex", {"~/extra"}, FileSystemAccess::live(), context),
            std::nullopt);
}

TEST(AgentBinary, ChildEnvironmentPutsTheProgramsFoldersFirst) {
  testing::TempDir dir;
  // The program is started through a link in bin, while its real file lies deep under lib. Both
  // folders are expected, the link's first. `canonical` is needed because the temporary folder may
  // itself be reached through a link.
  auto target = executable(dir, "lib/node_modules/agent/cli.js");
  fs::create_directories(dir / "bin");
  fs::create_symlink(target, dir / "bin" / "agent");
  const std::string bin = (dir / "bin").string();
  const std::string lib = fs::canonical(target.parent_path()).string();
  const std::string program = bin + "/agent";

  EXPECT_EQ(AgentBinary::pathDirectories(program), (std::vector<std::string>{bin, lib}));
  // The second argument overrides the third, so HOME becomes /elsewhere. In PATH the bin folder
  // moves to the front and its old place between /usr/bin and /bin goes.
  auto environment = AgentBinary::environment(
      program, {{"KESTRO_TOOLS_URL", "http://127.0.0.1:1"}, {"HOME", "/elsewhere"}},
      {{"PATH", "/usr/bin:" + bin + ":/bin"}, {"HOME", "/home/me"}});
  EXPECT_EQ(environment.at("PATH"), bin + ":" + lib + ":/usr/bin:/bin");
  EXPECT_EQ(environment.at("HOME"), "/elsewhere");
  EXPECT_EQ(environment.at("KESTRO_TOOLS_URL"), "http://127.0.0.1:1");
  // With no PATH to extend, the result is just the two folders, with no trailing colon, which a
  // shell would read as the current folder.
  EXPECT_EQ(AgentBinary::environment(program, {}, {}).at("PATH"), bin + ":" + lib);
}

TEST(AgentPaths, AgentFileLocations) {
  testing::TempDir dir;
  HermesPaths hermes{dir / "hermes"};
  EXPECT_FALSE(hermes.hasHermesHome());
  EXPECT_EQ(hermes.stateDatabase(), std::nullopt);
  dir.write("hermes/state.db", "");
  EXPECT_TRUE(hermes.hasHermesHome());
  EXPECT_EQ(hermes.stateDatabase(), dir / "hermes" / "state.db");

  PiPaths pi{dir / "pi"};
  EXPECT_EQ(pi.sessionsDirectory(), dir / "pi" / "sessions");
  EXPECT_FALSE(pi.hasPiHome());
  // The path given here is an existing regular file, so mere existence is not enough to count as a
  // state directory.
  OpenClawPaths openClaw{dir / "hermes" / "state.db"};
  EXPECT_FALSE(openClaw.hasStateDirectory());
  EXPECT_EQ(openClaw.configFile().filename(), "openclaw.json");
  EXPECT_EQ(OpenClawPaths::defaultGatewayPort, 18789);
}

} // namespace
} // namespace kestro
