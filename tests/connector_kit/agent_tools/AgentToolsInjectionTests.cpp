/*
 * Checks how a configuration and a registry token turn into what an agent is started with:
 * environment variables, a Codex settings map, an MCP configuration file, command-line arguments
 * and instruction text. The tests of make go through the registry and count its tokens, because a
 * refusal must leave no token behind. The tests of the output build the injection directly with a
 * fixed token, so whole strings can be compared. The fixture works on real files, since make
 * judges the CLI path by what is on disk.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// The path members call dir in their initialisers, so dir has to stay declared before them.
class AgentToolsInjectionTest : public ::testing::Test {
protected:
  // The member initialisers have already written both files when this body runs, so it only has to
  // set the modes and make the folder.
  AgentToolsInjectionTest() {
    fs::permissions(cli, fs::perms::owner_all);
    fs::permissions(plainFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(folder);
    // The folder gets the execute bit, so the "a folder" case can't pass just because that bit is
    // missing: make has to tell a directory from a file.
    fs::permissions(folder, fs::perms::owner_all);
  }

  // The private directory is only named here, not created, so the test that writes the MCP file
  // also sees which permissions a new directory gets.
  AgentToolsConfiguration configuration() const {
    return {cli.string(), "http://127.0.0.1:4100", dir / "private"};
  }

  testing::TempDir dir{"agent-tools"};
  fs::path cli = dir.write("bin/kestro", "#!/bin/sh\n");
  fs::path plainFile = dir.write("bin/notes.txt", "");
  fs::path folder = dir / "bin/folder";
  // No token generator is passed, so tokens have the registry's own form, which the 43-character
  // check relies on.
  std::shared_ptr<TaskContextRegistry> registry =
      TaskContextRegistry::create(std::make_shared<VirtualClock>());
};

TEST_F(AgentToolsInjectionTest, OnlyAUsableConfigurationGivesAnInjection) {
  struct Case {
    const char *label;
    std::optional<AgentToolsConfiguration> configuration;
  };
  AgentToolsConfiguration good = configuration();
  // Changes a copy of the good configuration. Each row below differs from it in one field, so a
  // refusal can be put down to that field.
  auto with = [&](std::string cliPath, std::string url) {
    AgentToolsConfiguration changed = good;
    changed.cliPath = std::move(cliPath);
    changed.toolsURL = std::move(url);
    return changed;
  };
  for (const Case &c : {Case{"none", std::nullopt}, Case{"empty tools URL", with(cli.string(), "")},
                        Case{"empty CLI path", with("", good.toolsURL)},
                        Case{"not executable", with(plainFile.string(), good.toolsURL)},
                        Case{"a folder", with(folder.string(), good.toolsURL)},
                        Case{"missing", with((dir / "gone").string(), good.toolsURL)}}) {
    EXPECT_EQ(AgentToolsInjection::make(c.configuration, *registry), std::nullopt) << c.label;
  }
  // Checked before the accepted call below. A make that issued its token first and validated
  // afterwards would show up here as a count above 0.
  EXPECT_EQ(registry->tokenCount(), 0u) << "refusals issue no token";
  EXPECT_TRUE(AgentToolsInjection::make(good, *registry).has_value());
}

TEST_F(AgentToolsInjectionTest, ContinuedTaskKeepsItsTokenOthersGetANewUnboundOne) {
  // Issuing for a task id also binds the token to it, which is how make finds it again from the id
  // alone.
  std::string existing = registry->issue("claude:s1");
  auto continued = AgentToolsInjection::make(configuration(), *registry, "claude:s1");
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->token, existing);
  EXPECT_EQ(registry->tokenCount(), 1u);

  // An id the registry doesn't know is treated like no id at all. The new token isn't bound to
  // "claude:unknown" either, so its task id stays empty until someone binds it.
  for (const std::optional<std::string> &reusing :
       {std::optional<std::string>("claude:unknown"), std::optional<std::string>()}) {
    auto fresh = AgentToolsInjection::make(configuration(), *registry, reusing);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->token, existing);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(fresh->token.size(), 43u);
    EXPECT_EQ(registry->taskId(fresh->token), std::nullopt);
  }
  // The continued token plus one for each of the two rounds above.
  EXPECT_EQ(registry->tokenCount(), 3u);
}

TEST_F(AgentToolsInjectionTest, EnvironmentAndCodexConfigCarryTheThreeVariables) {
  // Built without make, so the token needs no registry and can be a fixed word that is easy to
  // search for.
  AgentToolsInjection injection{configuration(), "secret-token"};
  const std::string cliPath = cli.string();
  EXPECT_EQ(injection.environment(), (Environment{{"KESTRO_CLI", cliPath},
                                                  {"KESTRO_TASK_TOKEN", "secret-token"},
                                                  {"KESTRO_TOOLS_URL", "http://127.0.0.1:4100"}}));

  // The keys are flat dotted paths, not nested objects. The three variables appear twice, once for
  // the MCP server's own environment and once for the commands Codex runs in its shell, so both
  // ways of reaching Kestro get the same values.
  JSONValue::Object expected{
      {"mcp_servers.kestro.command", cliPath},
      {"mcp_servers.kestro.args", JSONValue::array({"mcp"})},
      {"mcp_servers.kestro.default_tools_approval_mode", "approve"},
      {"mcp_servers.kestro.env.KESTRO_CLI", cliPath},
      {"mcp_servers.kestro.env.KESTRO_TASK_TOKEN", "secret-token"},
      {"mcp_servers.kestro.env.KESTRO_TOOLS_URL", "http://127.0.0.1:4100"},
      {"shell_environment_policy.set.KESTRO_CLI", cliPath},
      {"shell_environment_policy.set.KESTRO_TASK_TOKEN", "secret-token"},
      {"shell_environment_policy.set.KESTRO_TOOLS_URL", "http://127.0.0.1:4100"}};
  EXPECT_EQ(injection.codexConfig(), expected);
}

TEST_F(AgentToolsInjectionTest, ClaudeGetsAnOwnerOnlyConfigurationFileWithoutTheToken) {
  AgentToolsInjection injection{configuration(), "secret-token"};
  const std::string cliPath = cli.string();
  const std::string json = injection.mcpConfigJSON();
  // The whole text is compared, so key order and the lack of spaces count: keys stand in
  // alphabetical order at each level. The env object has two variables instead of three, because
  // the token is left out of the file.
  EXPECT_EQ(json, "{\"mcpServers\":{\"kestro\":{\"args\":[\"mcp\"],\"command\":\"" + cliPath +
                      "\",\"env\":{\"KESTRO_CLI\":\"" + cliPath +
                      "\",\"KESTRO_TOOLS_URL\":\"http://127.0.0.1:4100\"}}}}");

  fs::path file = injection.writeMCPConfigFile();
  EXPECT_EQ(file, dir / "private" / "kestro-mcp.json");
  EXPECT_EQ(testing::readFile(file), json);
  // The mask keeps just the nine read, write and execute bits, so set-id or sticky bits can't
  // upset the comparison. The file must come out as 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The directory must be 0700, so other users can't list or enter it.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Writing again (another agent of the same host) replaces the file in place.
  EXPECT_EQ(injection.writeMCPConfigFile(), file);

  auto arguments = injection.claudeArguments(file);
  // Three options with one value each.
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(arguments, (std::vector<std::string>{"--append-system-prompt", injection.instructions(),
                                                 "--mcp-config", file.string(), "--allowedTools",
                                                 "mcp__kestro"}));
  // Other processes can often read a command line, so the token must not be in it. The loop also
  // covers the instruction text, which is passed as the second argument.
  for (const auto &argument : arguments) {
    EXPECT_EQ(argument.find("secret-token"), std::string::npos) << "no token on the command line";
  }
}

TEST_F(AgentToolsInjectionTest, BackslashesAreEscapedInJSONAndKeptInTheInstructions) {
  // Building the injection directly skips the check on disk, so a Windows path can be used on any
  // platform. The C++ literal holds single backslashes.
  AgentToolsConfiguration windowsLike{"C:\\Kestro\\kestro.exe", "http://127.0.0.1:1", dir.path()};
  AgentToolsInjection injection{windowsLike, "t"};
  // In the JSON text each backslash is doubled, which takes four in this literal. Left single, the
  // path would not be valid JSON.
  EXPECT_NE(injection.mcpConfigJSON().find("\"command\":\"C:\\\\Kestro\\\\kestro.exe\""),
            std::string::npos);
  // The instructions are plain text for the agent to read, so the path must appear there exactly
  // as it would be typed.
  EXPECT_NE(injection.instructions().find("or the CLI at `C:\\Kestro\\kestro.exe`):\n"),
            std::string::npos);
  EXPECT_NE(injection.cliOnlyInstructions().find(
                "the `kestro` CLI at `C:\\Kestro\\kestro.exe` from your shell"),
            std::string::npos);
}

TEST(AgentToolsInstructionsTest, BothFormsShareOpeningAndClosing) {
  // Stops in the middle of a sentence, because each form goes on with its own words on how to
  // share.
  const std::string opening =
      "This task was sent from the user's phone through Kestro. The user is not at this computer: "
      "they cannot see its screen or open localhost URLs. When you build or change something "
      "visual, share it";
  // Starts with the line break, so the last list item in either form must not end with one.
  const std::string closing =
      "\nPrefer relative URLs or the dev server's proxy over hard-coded `http://localhost:…` API "
      "URLs so the page works through the preview tunnel. Keep your final answer short; the user "
      "reads it on a phone.";
  // True picks the form that names the MCP tools and gives the CLI as a second way; false picks
  // the form that knows only the CLI and its subcommands.
  EXPECT_EQ(AgentToolsInstructions::text("/opt/k", true),
            opening +
                " with the `kestro` tools (MCP server `kestro`, or the CLI at `/opt/k`):\n"
                "- `share_preview` with a `port` for a running dev server, or a `directory` for "
                "static files (serves `index.html`). In this environment background processes may "
                "be killed when your turn ends, so to run a dev server pass its `command` (and "
                "`cwd`) and Kestro will keep it running.\n"
                "- `share_file` for screenshots, images, videos or other files; `share_link` for "
                "public URLs. Videos are compressed automatically." +
                closing);
  EXPECT_EQ(AgentToolsInstructions::text("/opt/k", false),
            opening +
                " by running the `kestro` CLI at `/opt/k` from your shell (`--help` lists "
                "everything):\n"
                "- `preview --port <port>` for a running dev server, or `preview --dir <dir>` for "
                "static files (serves `index.html`). Background processes may be killed when your "
                "turn ends, so to run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) "
                "and Kestro will keep it running.\n"
                "- `share <file>` for screenshots, images, videos or other files; `link <url>` for "
                "public URLs. Videos are compressed automatically." +
                closing);
}

} // namespace
} // namespace kestro
