// Discovery over temporary manifest folders and program folders (with an npm-style layout of
// linked programs for the package test).

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connectors/acp/AcpDiscovery.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "support/TempDir.hpp"

namespace kestro::acp {
namespace {

using kestro::testing::TempDir;
namespace fs = std::filesystem;

// Lays out a throwaway home with a manifest folder and a program folder, runs AcpDiscovery over
// them and checks which agents come out, in what order, and why a manifest was turned away. The
// helpers write the files, and discover passes both folders on together with a list of registry
// rows and a program lookup bound to the test's own bin. The files must be in place before that
// call, and a later call sees what has changed since. The last test leaves the folders aside and
// checks the registry table itself.
class AcpDiscoveryTest : public ::testing::Test {
protected:
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir{"kestro-discovery"};
  fs::path manifests = dir / "home" / ".kestro" / "agents";
  fs::path bin = dir / "prefix" / "bin";

  void SetUp() override {
    fs::create_directories(manifests);
    fs::create_directories(bin);
  }

  void manifest(const std::string &file, const std::string &content) {
    // TempDir writes to a path within its own folder, so the full manifest path is made relative
    // to it first.
    dir.write(fs::relative(manifests / file, dir.path()), content);
  }

  // Creates the parent folders, writes the content and sets the owner's rights. The default is a
  // script that ends at once, enough where a program merely has to be found.
  fs::path program(const fs::path &path, const std::string &content = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    // A newly written file is not executable, and discovery turns away a command that cannot be
    // executed.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // npm's layout: <prefix>/lib/node_modules/<package>/<file>, linked from <prefix>/bin/<name>.
  fs::path npmInstall(const std::string &package, const std::string &name) {
    auto target = program(dir / "prefix" / "lib" / "node_modules" / package / "dist" / "cli.js");
    // Throws if the name is already taken, so a program can be installed under a given name just
    // once in a test.
    fs::create_symlink(target, bin / name);
    // Returns the link and not its target, since the link is the path that discovery reports as
    // the executable.
    return bin / name;
  }

  // Finds programs in the test's bin folder only.
  AcpDiscovery::Locate locate() const {
    // Copies the folder into the lookup, so the returned function does not depend on the fixture
    // object.
    return [folder = bin](const std::string &name) -> std::optional<std::string> {
      auto path = folder / name;
      std::error_code error;
      // The overload with an error code does not throw, so a path that cannot be examined counts
      // as not found.
      if (fs::exists(path, error)) {
        return path.string();
      }
      return std::nullopt;
    };
  }

  // Without a catalog the result depends on the manifests alone. The home folder is passed in so
  // that "~" in a command leads into the temporary folder and not to the real home.
  AcpDiscoveryResult discover(const std::vector<AcpRegistryEntry> &catalog = {}) {
    return AcpDiscovery::discover(manifests, catalog, locate(), FileSystemAccess::live(),
                                  (dir / "home").string());
  }

  // Tries one manifest by itself and returns the reason for its refusal. With any other number of
  // problems it returns text such as "(0 problems)", which makes a failed comparison show what
  // happened instead.
  std::string reasonFor(const std::string &file, const std::string &content) {
    manifest(file, content);
    auto result = discover();
    // Removed before the checks, so that the next case finds the folder empty and its one problem
    // can be no other file's.
    fs::remove(manifests / file);
    if (result.problems.size() != 1) {
      return "(" + std::to_string(result.problems.size()) + " problems)";
    }
    EXPECT_EQ(result.problems[0].file, (manifests / file).string());
    return result.problems[0].reason;
  }

  // Keeps the order of the result, which the tests on sorting rely on.
  static std::vector<std::string> ids(const AcpDiscoveryResult &result) {
    std::vector<std::string> out;
    for (const auto &agent : result.agents) {
      out.push_back(agent.id);
    }
    return out;
  }
};

TEST_F(AcpDiscoveryTest, RejectsEachBadManifestWithItsReason) {
  program(dir / "home" / "tools" / "script.ps1");
  // Takes the right to execute away again, so the file exists and is still refused.
  fs::permissions(dir / "home" / "tools" / "script.ps1", fs::perms::owner_read);
  // One character over the limit of 32.
  const std::string id33(33, 'a');
  struct Case {
    std::string file;
    std::string content;
    std::string reason;
  };
  // Broken JSON, a list, a missing name and fields of the wrong type share one reason. A command
  // with a path is checked at that path, while a bare name is looked up among the programs, so the
  // two fail with different texts. "~" appears expanded in the reason.
  const std::vector<Case> cases{
      {"bad.json", "{not json", "不是合法的清单 JSON（至少要有 id 和 name）"},
      {"bad.json", R"(["id","name"])", "不是合法的清单 JSON（至少要有 id 和 name）"},
      {"bad.json", R"({"id":"bad"})", "不是合法的清单 JSON（至少要有 id 和 name）"},
      {"bad.json", R"({"id":"bad","name":"B","args":"--acp"})",
       "不是合法的清单 JSON（至少要有 id 和 name）"},
      {"bad.json", R"({"id":"bad","name":"B","env":{"A":1}})",
       "不是合法的清单 JSON（至少要有 id 和 name）"},
      {"Agent.json", R"({"id":"Agent","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
      {"a_b.json", R"({"id":"a_b","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
      {"x.json", R"({"id":"","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
      {id33 + ".json", R"({"id":")" + id33 + R"(","name":"A"})",
       "id 只能用小写字母、数字和 -，最多 32 个字符"},
      {"Agent.json", R"({"id":"agent","name":"A"})", "文件名必须是 agent.json"},
      {".hidden.json", R"({"id":"hidden","name":"A"})", "文件名必须是 hidden.json"},
      {"blank.json", R"({"id":"blank","name":" \n "})", "name 不能为空"},
      {"ps.json", R"({"id":"ps","name":"P","command":"~/tools/script.ps1"})",
       "command 指向的文件不存在或不可执行：" + (dir / "home" / "tools" / "script.ps1").string()},
      {"gone.json", R"({"id":"gone","name":"G","command":"/nowhere/agent"})",
       "command 指向的文件不存在或不可执行：/nowhere/agent"},
      {"rel.json", R"({"id":"rel","name":"R","command":"missing-agent"})",
       "找不到 command：missing-agent"},
      {"codex.json", R"({"id":"codex","name":"C"})",
       "id「codex」已被 Kestro 内置的 agent 占用，换一个"},
      {"claude-acp.json", R"({"id":"claude-acp","name":"C"})",
       "id「claude-acp」已被 Kestro 内置的 agent 占用，换一个"},
      {"opencode.json", R"({"id":"opencode","name":"O"})",
       "id「opencode」已被 Kestro 内置的 agent 占用，换一个"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(reasonFor(c.file, c.content), c.reason) << c.file << " " << c.content;
  }
}

// A file far larger than any manifest is turned away before it is read: a data file or a sparse
// file in the folder was read whole into the daemon's memory at every discovery, and one that
// could not be held failed the discovery of every agent.
TEST_F(AcpDiscoveryTest, AFileOverAMebibyteIsNoManifestAndTheOthersLoad) {
  const std::string body = R"({"id":"big","name":"Big"})";
  // Trailing spaces are valid JSON, so the file is a good manifest in all but its size. It is over
  // the limit by the length of the body.
  manifest("big.json", body + std::string(AcpDiscovery::manifestByteLimit, ' '));
  manifest("small.json", R"({"id":"small","name":"Small"})");
  auto result = discover();
  EXPECT_EQ(ids(result), std::vector<std::string>{"small"});
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].file, (manifests / "big.json").string());
  EXPECT_EQ(result.problems[0].reason, "文件太大（超过 1 MiB），不是清单");

  // At the limit it is still read.
  manifest("big.json", body + std::string(AcpDiscovery::manifestByteLimit - body.size(), ' '));
  // The body has 25 bytes and is padded with the limit less 25, which makes exactly the limit. The
  // file that was refused above is now listed beside the small one.
  EXPECT_EQ(ids(discover()), (std::vector<std::string>{"big", "small"}));
}

TEST_F(AcpDiscoveryTest, LoadsGoodManifestsBesideBadOnesInFileNameOrder) {
  auto tool = program(dir / "home" / "bin" / "my-agent");
  program(bin / "found-agent");
  manifest("a.json", "{broken");
  manifest("b.json", R"({"id":"b","name":"  An agent with a rather long name, longer than forty  ",
    "command":"~/bin/my-agent","args":["--acp"],"env":{"MODE":"x"},"extra":true})");
  // A null command or argument list is treated like one left out, not like a wrong type.
  manifest("c.json", R"({"id":"c","name":"C","command":null,"args":null})");
  // A command of blanks counts as no command: the agent is listed without an executable and no
  // problem is raised.
  manifest("d.json", R"({"id":"d","name":"D","command":"  "})");
  manifest("e.json", R"({"id":"e","name":"E","command":"found-agent"})");
  manifest("z.json", R"({"id":"nope","name":"Z"})");
  // The ending must be exactly ".json". This file and the next yield neither an agent nor a
  // problem.
  manifest("x.JSON", R"({"id":"x","name":"X"})");
  manifest("y.json.bak", R"({"id":"y","name":"Y"})");

  auto result = discover();
  ASSERT_EQ(result.problems.size(), 2u);
  EXPECT_EQ(result.problems[0].file, (manifests / "a.json").string());
  EXPECT_EQ(result.problems[1].file, (manifests / "z.json").string());
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto &agent : result.agents) {
    byId[agent.id] = agent;
  }
  // Settles the number of agents before the lookups below, because operator[] on a map would
  // silently add an empty entry for a missing id.
  ASSERT_EQ(byId.size(), 4u);
  const AcpAgentSpec &b = byId["b"];
  // The surrounding blanks are removed first and the rest is then cut to 40 characters, which ends
  // right after "longer".
  EXPECT_EQ(b.name, "An agent with a rather long name, longer");
  EXPECT_EQ(b.executable, std::optional<std::string>(tool.string()));
  EXPECT_EQ(b.arguments, std::vector<std::string>{"--acp"});
  EXPECT_EQ(b.environment, (Environment{{"MODE", "x"}}));
  EXPECT_EQ(b.origin, AcpAgentSpec::Origin::manifest);
  EXPECT_TRUE(b.defaultEnabled);
  EXPECT_FALSE(byId["c"].executable);
  EXPECT_FALSE(byId["d"].executable);
  EXPECT_EQ(byId["e"].executable, std::optional<std::string>((bin / "found-agent").string()));
}

TEST_F(AcpDiscoveryTest, RegistryRowsNeedTheirProgramInsideTheirPackage) {
  npmInstall("@google/gemini-cli", "gemini");
  program(bin / "cline");       // on the path but not from its package
  program(bin / "dimcode");     // the row's first name, found outside its package
  npmInstall("dimcode", "dim"); // its second name, inside
  program(bin / "goose");
  program(bin / "opencode");
  // A small launcher script that names the package folder.
  program(
      bin / "qwen",
      "#!/bin/sh\nexec node \"$basedir/../lib/node_modules/@qwen-code/qwen-code/cli.js\" \"$@\"\n");
  // The same launcher padded past 64 KiB.
  program(bin / "auggie", "#!/bin/sh\n# " + std::string(70000, 'x') +
                              "\nexec node ../lib/node_modules/@augmentcode/auggie/cli.js\n");
  // Not a script: the text alone does not make a program part of a package.
  program(bin / "kimi", "exec node ../lib/node_modules/kimi/cli.js\n");

  const auto &table = AcpRegistrySnapshot::entries();
  // Returns a copy of the row, so that the kimi entry below can be changed without touching the
  // shared table.
  auto row = [&](const std::string &id) {
    return *std::find_if(table.begin(), table.end(), [&](const auto &e) { return e.id == id; });
  };
  auto kimi = row("kimi");
  // Gives the row a package, so that its program has to prove that it comes from there.
  kimi.npmPackage = "kimi";
  auto result = discover({row("gemini"), row("cline"), row("dimcode"), row("goose"),
                          row("opencode"), row("qwen-code"), row("auggie"), kimi});
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto &agent : result.agents) {
    byId[agent.id] = agent;
  }
  // Cline, auggie and kimi are missing because their programs could not be tied to their packages.
  // Goose and opencode are accepted from the bin folder alone.
  EXPECT_EQ(ids(result),
            (std::vector<std::string>{"dimcode", "gemini", "goose", "opencode", "qwen-code"}));
  EXPECT_EQ(byId["gemini"].executable, std::optional<std::string>((bin / "gemini").string()));
  EXPECT_EQ(byId["gemini"].arguments, std::vector<std::string>{"--acp"});
  EXPECT_EQ(byId["gemini"].origin, AcpAgentSpec::Origin::registry);
  // The first name led to a program outside the package, so the search went on to the second name
  // and did not give up on the row.
  EXPECT_EQ(byId["dimcode"].executable, std::optional<std::string>((bin / "dim").string()));
  EXPECT_EQ(byId["opencode"].origin, AcpAgentSpec::Origin::builtin);
  // A registry row without a suitable program is simply left out. Problems are kept for manifests,
  // which a user wrote and can correct.
  EXPECT_TRUE(result.problems.empty());
}

TEST_F(AcpDiscoveryTest, AManifestTakesThePlaceOfItsRegistryRowAndReservedIdsStayBuiltIn) {
  npmInstall("@google/gemini-cli", "gemini");
  program(bin / "opencode");
  manifest("gemini.json", R"({"id":"gemini","name":"My Gemini"})");
  manifest("opencode.json", R"({"id":"opencode","name":"Mine"})");
  manifest("pi-acp.json", R"({"id":"pi-acp","name":"Mine"})");
  const auto &table = AcpRegistrySnapshot::entries();
  // The whole table is offered, but just two programs are installed, so other rows cannot add
  // agents.
  auto result = discover(table);
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto &agent : result.agents) {
    byId[agent.id] = agent;
  }
  ASSERT_EQ(byId.size(), 2u);
  EXPECT_EQ(byId["gemini"].origin, AcpAgentSpec::Origin::manifest);
  // The manifest replaces the row completely: the installed gemini program is not filled in for
  // the command it leaves out.
  EXPECT_FALSE(byId["gemini"].executable);
  EXPECT_EQ(byId["opencode"].origin, AcpAgentSpec::Origin::builtin);
  // Both manifests with reserved ids are refused. Opencode still appears through its program,
  // while pi-acp has none installed and does not.
  EXPECT_EQ(result.problems.size(), 2u);
}

TEST_F(AcpDiscoveryTest, OrdersAgentsByNameAsPeopleReadThemThenById) {
  manifest("ten.json", R"({"id":"ten","name":"Agent 10"})");
  manifest("two.json", R"({"id":"two","name":"Agent 2"})");
  manifest("lower.json", R"({"id":"lower","name":"agent 3"})");
  manifest("same-b.json", R"({"id":"same-b","name":"Zed"})");
  manifest("same-a.json", R"({"id":"same-a","name":"Zed"})");
  // Numbers compare by value, so 2 comes before 10, and case is ignored, so "agent 3" falls
  // between them. Plain byte order would put "Agent 10" first and "agent 3" after "Zed". Equal
  // names are ordered by id.
  EXPECT_EQ(ids(discover()), (std::vector<std::string>{"two", "lower", "ten", "same-a", "same-b"}));
}

TEST_F(AcpDiscoveryTest, AMissingFolderGivesNoManifestsAndNoProblems) {
  // SetUp made this folder. Having none is a normal state and not a problem, and the registry rows
  // are still searched.
  fs::remove_all(manifests);
  program(bin / "goose");
  auto result = discover(AcpRegistrySnapshot::entries());
  EXPECT_EQ(ids(result), std::vector<std::string>{"goose"});
  EXPECT_TRUE(result.problems.empty());
}

TEST(AcpRegistrySnapshotTest, HoldsTheKnownAgentsOnceEachAndKeepsOnlyHttpsPages) {
  const auto &table = AcpRegistrySnapshot::entries();
  // A fixed count, to be changed together with the table whenever a row is added or removed.
  EXPECT_EQ(table.size(), 38u);
  // The same address twice shows that the table is not rebuilt on each call, so references to it
  // can be kept.
  EXPECT_EQ(&table, &AcpRegistrySnapshot::entries());
  std::set<std::string> seen;
  for (const auto &row : table) {
    EXPECT_TRUE(ConnectorRef::isValidAcpId(row.id)) << row.id;
    EXPECT_FALSE(AcpDiscovery::reservedIds().contains(row.id)) << row.id;
    // Insertion reports false for an id already in the set, which is how a duplicate row shows up.
    EXPECT_TRUE(seen.insert(row.id).second) << row.id;
  }
  EXPECT_EQ(table.front().id, "agoragentic-acp");
  EXPECT_EQ(table.back().id, "vtcode");
  // Builds a row in which nothing but the page varies. A page that is not https, is malformed or
  // is absent leaves the row without one and does not fail.
  auto page = [](std::optional<std::string> text) {
    return AcpRegistryEntry::make("x", "X", {"x"}, {}, true, std::nullopt, std::move(text)).website;
  };
  EXPECT_EQ(page("https://example.org/agent"),
            std::optional<std::string>("https://example.org/agent"));
  EXPECT_FALSE(page("http://example.org/agent"));
  EXPECT_FALSE(page("not a url"));
  EXPECT_FALSE(page(std::nullopt));
  EXPECT_EQ(AcpDiscovery::reservedIds().size(), 10u);
}

} // namespace
} // namespace kestro::acp
