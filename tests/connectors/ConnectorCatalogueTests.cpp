// The catalogue's order and defaults, and every probe row against temporary homes.

#include <gtest/gtest.h>

#include <memory>

#include "connectors/ConnectorCatalogue.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::TempDir;
using Status = ConnectorInfo::Status;

// Inputs whose every folder lies under one temporary home and whose programs and hooks answer
// what the test sets, read at each probe.
struct World {
  // Declared first because the initialiser of codexHome reads it.
  TempDir dir{"kestro-catalogue"};
  // The pointer is shared with the probes' functions; the optional inside is empty while no
  // program is installed.
  std::shared_ptr<std::optional<std::string>> program =
      std::make_shared<std::optional<std::string>>();
  std::shared_ptr<bool> hooks = std::make_shared<bool>(false);
  std::shared_ptr<std::filesystem::path> codexHome =
      std::make_shared<std::filesystem::path>(dir / ".codex");

  // The functions hold copies of the shared pointers, not of the values behind them. A test that
  // writes through program, hooks or codexHome after this call therefore changes what the next
  // probe reads. The home's path is copied as a plain value and stays the same for the life of the
  // functions.
  ConnectorCatalogue::Inputs inputs() const {
    ConnectorCatalogue::Inputs in;
    // One answer serves all the kinds, so a test cannot install the program of one kind without
    // the others.
    auto binary = [p = program] { return *p; };
    const auto root = dir.path();
    in.codexPaths = [home = codexHome] { return codex::CodexPaths{*home}; };
    in.codexBinary = binary;
    in.claudePaths = [root] {
      return ClaudePaths(root / ".claude", std::vector<std::filesystem::path>{});
    };
    in.claudeBinary = binary;
    in.claudeHooksInstalled = [h = hooks] { return *h; };
    in.hermesPaths = [root] { return HermesPaths{root / ".hermes"}; };
    in.hermesBinary = binary;
    in.piPaths = [root] { return PiPaths{root / ".pi" / "agent"}; };
    in.piBinary = binary;
    in.openClawPaths = [root] { return OpenClawPaths{root / ".openclaw"}; };
    in.openClawBinary = binary;
    in.dshPaths = [root] { return dsh::DshPaths{root / ".dsh"}; };
    // The harness is asked for an installation instead of a path, but it follows the same shared
    // value: no program means no installation, otherwise a binary at that path.
    in.dshInstallation = [p = program]() -> std::optional<dsh::DshInstallation> {
      if (!*p) {
        return std::nullopt;
      }
      return dsh::DshInstallation{dsh::DshInstallation::Kind::binary, **p};
    };
    return in;
  }

  // Makes missing parents too, so ".pi/agent" creates both levels.
  void folder(const std::string &relative) const {
    std::filesystem::create_directories(dir / relative);
  }
};

// Runs the probe of the first descriptor of the given kind. A missing kind marks the test as
// failed without stopping it, and the default probe returned lets the caller carry on.
ConnectorProbe run(const std::vector<ConnectorDescriptor> &all, ConnectorKind kind) {
  for (const auto &descriptor : all) {
    if (descriptor.kind == kind) {
      return descriptor.probe();
    }
  }
  ADD_FAILURE() << "no descriptor of kind " << toWire(kind);
  return {};
}

TEST(ConnectorCatalogue, ListsSixKindsInOrderWithTheirNamesAndDefaults) {
  World world;
  const auto all = ConnectorCatalogue::all(world.inputs());
  // The last two fields are separate rules: defaultEnabled says whether a kind starts switched on
  // when no choice is stored, reportsWhenUnavailable whether it is listed while its probe finds
  // nothing.
  struct Row {
    ConnectorKind kind;
    std::string name;
    bool defaultEnabled;
    bool reportsWhenUnavailable;
  };
  const std::vector<Row> expected{
      {ConnectorKind::codex, "Codex", true, true},
      {ConnectorKind::claude, "Claude Code", true, true},
      {ConnectorKind::hermes, "Hermes", true, false},
      {ConnectorKind::pi, "Pi", true, false},
      {ConnectorKind::openclaw, "OpenClaw", false, false},
      {ConnectorKind::dsh, "DeepSeek Harness", true, false},
  };
  // Stops the test on a different length, as the loop would otherwise index expected past its end.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, expected[i].kind) << i;
    EXPECT_EQ(all[i].displayName, expected[i].name) << i;
    EXPECT_EQ(all[i].defaultEnabled, expected[i].defaultEnabled) << i;
    EXPECT_EQ(all[i].reportsWhenUnavailable, expected[i].reportsWhenUnavailable) << i;
  }
  // The registry built from it: only Codex and Claude Code listed while nothing is installed,
  // and OpenClaw starts switched off.
  ConnectorRegistry registry(all, {}, {});
  const auto infos = registry.connectors({});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].kind, ConnectorKind::codex);
  EXPECT_EQ(infos[1].kind, ConnectorKind::claude);
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::openclaw));
  // Enabled although it is not among the listed kinds: being switched on does not depend on being
  // available.
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::dsh));
}

// One row: what lies on disk and what the program and hooks answer, then the probe expected from
// that.
struct ProbeCase {
  std::string name;
  ConnectorKind kind;
  std::vector<std::string> folders; // made under the home
  std::vector<std::string> files;   // written under the home
  bool program;
  bool hooks;
  bool available;
  Status status;
  std::optional<std::string> lastError; // "<home>" stands for the temporary home
  // False only in rows where something was found but the program is missing. Rows where nothing
  // was found keep it true, and so does the OpenClaw row with a configuration and no program.
  bool canStartTask;
};

// Codex needs both databases and its program to be ok; the program or the pair of databases alone
// makes it available but degraded. Claude Code is available with its program, or with its folder
// and hooks together; the folder alone or the hooks alone do not count. Hermes is available with
// its program or its database, is ok only with both, and an empty folder does not count.
TEST(ConnectorCatalogue, EveryProbeRow) {
  // Pi is ok with its program alone, and degraded with only its folder, which has to be a real
  // directory. OpenClaw is ok as soon as its configuration file exists, even without a program;
  // its state folder or program alone leaves it degraded. The harness is ok when installed and
  // degraded with only its sessions folder, while a bare ".dsh" counts as nothing.
  const std::vector<ProbeCase> cases{
      {"codex both databases and program",
       ConnectorKind::codex,
       {},
       {".codex/state_5.sqlite", ".codex/thread_history_1.sqlite"},
       true,
       false,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"codex databases without program",
       ConnectorKind::codex,
       {},
       {".codex/state_5.sqlite", ".codex/thread_history_1.sqlite"},
       false,
       false,
       true,
       Status::degraded,
       "未找到 codex 可执行文件，只能只读展示",
       false},
      {"codex program, one database only",
       ConnectorKind::codex,
       {},
       {".codex/state_5.sqlite"},
       true,
       false,
       true,
       Status::degraded,
       "未找到 Codex 数据库：<home>/.codex",
       true},
      {"codex nothing",
       ConnectorKind::codex,
       {},
       {},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 Codex：<home>/.codex",
       true},
      {"claude nothing",
       ConnectorKind::claude,
       {},
       {},
       false,
       true,
       false,
       Status::degraded,
       "本机未检测到 Claude Code",
       true},
      {"claude program and hooks",
       ConnectorKind::claude,
       {},
       {},
       true,
       true,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"claude program without hooks",
       ConnectorKind::claude,
       {},
       {},
       true,
       false,
       true,
       Status::degraded,
       "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）",
       true},
      {"claude home and hooks, no program",
       ConnectorKind::claude,
       {".claude"},
       {},
       false,
       true,
       true,
       Status::degraded,
       "未找到 claude 可执行文件，只能看不能发起新任务",
       false},
      {"claude home only",
       ConnectorKind::claude,
       {".claude"},
       {},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 Claude Code",
       true},
      {"hermes database and program",
       ConnectorKind::hermes,
       {},
       {".hermes/state.db"},
       true,
       false,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"hermes database only",
       ConnectorKind::hermes,
       {},
       {".hermes/state.db"},
       false,
       false,
       true,
       Status::degraded,
       "未找到 hermes 可执行文件，只能只读展示",
       false},
      {"hermes program only",
       ConnectorKind::hermes,
       {},
       {},
       true,
       false,
       true,
       Status::degraded,
       "还没有 Hermes 会话记录：<home>/.hermes",
       true},
      {"hermes nothing",
       ConnectorKind::hermes,
       {".hermes"},
       {},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 Hermes",
       true},
      {"pi program without folder",
       ConnectorKind::pi,
       {},
       {},
       true,
       false,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"pi folder only",
       ConnectorKind::pi,
       {".pi/agent"},
       {},
       false,
       false,
       true,
       Status::degraded,
       "未找到 pi 可执行文件，只能只读展示",
       false},
      {"pi a file where the folder should be",
       ConnectorKind::pi,
       {},
       {".pi/agent"},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 Pi",
       true},
      {"openclaw nothing",
       ConnectorKind::openclaw,
       {},
       {},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 OpenClaw",
       true},
      {"openclaw configured",
       ConnectorKind::openclaw,
       {},
       {".openclaw/openclaw.json"},
       false,
       false,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"openclaw state folder without configuration",
       ConnectorKind::openclaw,
       {".openclaw"},
       {},
       false,
       false,
       true,
       Status::degraded,
       "未找到 OpenClaw 配置：<home>/.openclaw/openclaw.json",
       true},
      {"openclaw program without anything",
       ConnectorKind::openclaw,
       {},
       {},
       true,
       false,
       true,
       Status::degraded,
       "未找到 OpenClaw 配置：<home>/.openclaw/openclaw.json",
       true},
      {"dsh installed",
       ConnectorKind::dsh,
       {},
       {},
       true,
       false,
       true,
       Status::ok,
       std::nullopt,
       true},
      {"dsh sessions without installation",
       ConnectorKind::dsh,
       {".dsh/sessions"},
       {},
       false,
       false,
       true,
       Status::degraded,
       "没找到 dsh 可执行文件，只能看电脑上的会话",
       false},
      {"dsh nothing",
       ConnectorKind::dsh,
       {".dsh"},
       {},
       false,
       false,
       false,
       Status::degraded,
       "本机未检测到 DeepSeek Harness",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so files and answers from one row cannot reach the next.
    World world;
    for (const auto &folder : c.folders) {
      world.folder(folder);
    }
    for (const auto &file : c.files) {
      // The content is no real database or configuration, so the rows rest on the files being
      // there, not on what they hold.
      world.dir.write(file, "x");
    }
    // Nothing is created at this path; the probe gets it as the program lookup's answer.
    if (c.program) {
      *world.program = (world.dir / "bin" / "agent").string();
    }
    *world.hooks = c.hooks;
    // The world has to be complete here, since the inputs are read while the probe runs.
    const ConnectorProbe probe = run(ConnectorCatalogue::all(world.inputs()), c.kind);
    EXPECT_EQ(probe.available, c.available);
    EXPECT_EQ(probe.status, c.status);
    std::optional<std::string> expected = c.lastError;
    if (expected) {
      // The message names the real folder, which differs from run to run. With a home of /tmp/k,
      // "<home>/.codex" becomes "/tmp/k/.codex"; the 6 is the length of the mark. Messages without
      // the mark are compared as they stand.
      if (auto at = expected->find("<home>"); at != std::string::npos) {
        expected->replace(at, 6, world.dir.path().string());
      }
    }
    EXPECT_EQ(probe.lastError, expected);
    EXPECT_EQ(probe.canStartTask, c.canStartTask);
  }
}

TEST(ConnectorCatalogue, AChangedInputShowsInTheNextProbeWithoutRebuilding) {
  World world;
  const auto all = ConnectorCatalogue::all(world.inputs());
  ConnectorRegistry registry(all, {}, {});
  EXPECT_FALSE(registry.isAvailable(ConnectorKind::codex));

  // The Codex home moves to a folder with both databases; the program appears.
  world.dir.write("moved/state_2.sqlite", "x");
  // The numbers differ from the 5 and 1 used in the rows above and from each other, so neither a
  // fixed number nor a matching pair is needed.
  world.dir.write("moved/thread_history_7.sqlite", "x");
  *world.codexHome = world.dir / "moved";
  *world.program = "/opt/codex";
  // The registry is refreshed before it is asked again, whereas run() calls the probe itself and
  // needs no refresh.
  registry.refresh();
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::codex));
  // The list was built before the move, yet its probe follows the new home.
  EXPECT_EQ(run(all, ConnectorKind::codex), (ConnectorProbe{true, Status::ok, std::nullopt, true}));

  // Hooks installed later turn Claude Code from degraded to ok.
  EXPECT_EQ(run(all, ConnectorKind::claude).status, Status::degraded);
  *world.hooks = true;
  // The program set above answers for Claude Code too, so the hooks were the last thing it lacked.
  EXPECT_EQ(run(all, ConnectorKind::claude).status, Status::ok);
}

TEST(ConnectorCatalogue, TheKindFactoriesGiveWhatAllGives) {
  World world;
  // Kept in a variable so that both lists are built from the same functions and read the same
  // World.
  const auto in = world.inputs();
  const auto all = ConnectorCatalogue::all(in);
  // The order has to match that of all(), because the loop below compares the lists by position.
  const std::vector<ConnectorDescriptor> single{
      ConnectorCatalogue::codex(in.codexPaths, in.codexBinary),
      ConnectorCatalogue::claude(in.claudePaths, in.claudeBinary, in.claudeHooksInstalled),
      ConnectorCatalogue::hermes(in.hermesPaths, in.hermesBinary),
      ConnectorCatalogue::pi(in.piPaths, in.piBinary),
      ConnectorCatalogue::openClaw(in.openClawPaths, in.openClawBinary),
      ConnectorCatalogue::dsh(in.dshPaths, in.dshInstallation),
  };
  ASSERT_EQ(all.size(), single.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, single[i].kind);
    EXPECT_EQ(all[i].displayName, single[i].displayName);
    EXPECT_EQ(all[i].probe(), single[i].probe());
  }
}

} // namespace
} // namespace kestro
