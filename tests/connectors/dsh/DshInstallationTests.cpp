// Harness versions and their order, the npx cache and node choices, detection over a made-up
// tree with real (shell-script) node programs, the ACP description and the cached probe.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/dsh/DshInstallation.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro::dsh {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// A missing description means that the text must be refused. Build metadata after the plus sign is
// accepted but dropped from the description, while a pre-release part is kept.
TEST(DshVersion, ParsesOnlyWellFormedTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> description;
  };
  // The refused texts include an empty part, a leading v or space, and a pre-release with an empty
  // identifier. The number of twenty nines is larger than 64 bits can hold, so it has to be
  // refused and not wrapped round.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"1.2.3+build.7", "1.2.3"},
      {"1.2.3-rc.1+b", "1.2.3-rc.1"},
      {"0.1.0-rc.8", "0.1.0-rc.8"},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-alpha..1", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto &c : cases) {
    auto version = DshVersion::parse(c.text);
    EXPECT_EQ(version ? std::optional(version->description()) : std::nullopt, c.description)
        << c.text;
  }
}

TEST(DshVersion, OrdersAsSemanticVersioning) {
  // Numeric identifiers compare as numbers, so beta.2 comes before beta.11, although plain text
  // order would reverse them. A version without a pre-release part comes after its own
  // pre-releases.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto left = *DshVersion::parse(ascending[i]);
      auto right = *DshVersion::parse(ascending[j]);
      // Compares every pair in both directions and each version with itself, so the order is also
      // shown to be strict: for i equal to j the answer must be false.
      EXPECT_EQ(left < right, i < j) << ascending[i] << " < " << ascending[j];
    }
  }
  // This is why a release candidate of the minimum node does not count as that minimum.
  EXPECT_LT(*DshVersion::parse("22.15.0-rc.1"), DshPaths::minimumNodeVersion());
}

// Creates missing parent folders and replaces an existing file, so tests call it again on the same
// path to change a version. The execute permission is added to the present ones and survives such
// a rewrite.
void writeFile(const fs::path &path, const std::string &content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  if (executable) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
}

// A node that prints `version` (a shell script; what --version prints is all detection uses).
void writeNode(const fs::path &path, const std::string &version) {
  // The version is placed between single quotes in the script, so it must not contain one itself.
  writeFile(path, "#!/bin/sh\nprintf '%s\\n' '" + version + "'\n", true);
}

// Lays out one folder of the npx cache as npm would, with the package under node_modules. Passing
// false for `withBin` leaves out the script that the package is started by.
void writeNpxPackage(const fs::path &npxRoot, const std::string &folder, const std::string &json,
                     bool withBin = true) {
  const fs::path package = npxRoot / folder / "node_modules/@deepseek-ai/dsh";
  writeFile(package / "package.json", json);
  if (withBin) {
    writeFile(package / "lib/bin.js", "");
  }
}

std::string packageJSON(const std::string &version) {
  return R"({"name":"@deepseek-ai/dsh","version":")" + version + R"("})";
}

// Folders c to g are each broken in one way: another package name, no version, a version that is
// not a number, no script, and text that is not JSON. Those in c and f have the highest versions,
// so accepting either would change the result.
TEST(DshDetection, NewestNpxPackageSkipsBrokenEntriesAndPrefersTheFirstOfEquals) {
  TempDir root;
  const fs::path npx = root / "_npx";
  // b is written before a, though a must win at equal versions. The choice therefore cannot rest
  // on which folder was created first.
  writeNpxPackage(npx, "b", packageJSON("1.4.0"));
  writeNpxPackage(npx, "a", packageJSON("1.4.0"));
  writeNpxPackage(npx, "c", R"({"name":"other","version":"9.0.0"})");
  writeNpxPackage(npx, "d", R"({"name":"@deepseek-ai/dsh"})");
  writeNpxPackage(npx, "e", packageJSON("latest"));
  writeNpxPackage(npx, "f", packageJSON("9.9.9"), false);
  writeNpxPackage(npx, "g", "{not json");
  auto found = DshDetection::newestNpxPackage(npx);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->directory, npx / "a/node_modules/@deepseek-ai/dsh");

  // With 1.4.1 in b the versions differ, and the higher one wins over the earlier folder name.
  writeNpxPackage(npx, "b", packageJSON("1.4.1"));
  found = DshDetection::newestNpxPackage(npx);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->directory, npx / "b/node_modules/@deepseek-ai/dsh");
  EXPECT_EQ(found->version.description(), "1.4.1");
  EXPECT_FALSE(DshDetection::newestNpxPackage(root / "missing"));
}

TEST(DshDetection, NodeProbeReadsVersionsAndKillsOneThatHangs) {
  TempDir root;
  writeNode(root / "ok/node", "v22.15.0");
  writeNode(root / "old/node", "v22.14.9");
  writeNode(root / "rc/node", "v22.15.0-rc.1");
  // Prints a version that would be good enough but exits with 3, so the probe has to look at the
  // exit status and not just at the output.
  writeFile(root / "fails/node", "#!/bin/sh\necho v24.0.0\nexit 3\n", true);
  // Writes its process id beside itself and then replaces the shell with sleep. exec keeps the
  // process id, so the number in the file belongs to the very process that hangs.
  writeFile(root / "hangs/node", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n", true);

  // The program prints a leading v, which DshVersion::parse refuses, so the probe has to take it
  // off before parsing.
  EXPECT_EQ(DshDetection::probeNodeVersion((root / "ok/node").string(), Clock::system()),
            DshVersion::parse("22.15.0"));
  EXPECT_EQ(DshDetection::probeNodeVersion((root / "old/node").string(), Clock::system()),
            DshVersion::parse("22.14.9"));
  EXPECT_FALSE(DshDetection::probeNodeVersion((root / "fails/node").string(), Clock::system()));
  EXPECT_FALSE(DshDetection::probeNodeVersion((root / "missing/node").string(), Clock::system()));
  // The limit of one second is far below the sixty of the sleep, yet leaves the script time to
  // write its process id first.
  EXPECT_FALSE(DshDetection::probeNodeVersion((root / "hangs/node").string(), Clock::system(),
                                              std::chrono::milliseconds(1000)));
  int pid = std::stoi(kestro::testing::readFile(root / "hangs/node.pid"));
  // Ten seconds are well short of the sleep's sixty, so a process that ends in this time was
  // killed and did not run out by itself.
  EXPECT_TRUE(kestro::testing::processEndsWithin(pid, std::chrono::seconds(10)));

  // Too old, a pre-release of the minimum, failing and missing programs are passed over.
  std::vector<std::string> candidates;
  // The suitable node is last, so the selection has to get past the four others to reach it.
  for (const char *folder : {"missing", "old", "rc", "fails", "ok"}) {
    candidates.push_back((root / folder / "node").string());
  }
  auto probe = [](const std::string &path) {
    return DshDetection::probeNodeVersion(path, Clock::system());
  };
  EXPECT_EQ(DshDetection::selectNode(candidates, probe), (root / "ok/node").string());
}

TEST(DshDetection, ALinkAndItsTargetAreProbedOnceUnderTheFirstPath) {
  TempDir root;
  writeNode(root / "real/node", "v24.1.0");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "real/node", root / "linked/node");
  std::map<std::string, int> probes;
  // Counts probes by the path as it was given, which tells a probe of the link from a probe of its
  // target.
  auto count = [&probes](const std::string &path) {
    ++probes[path];
    return DshDetection::probeNodeVersion(path, Clock::system());
  };
  const std::vector<std::string> candidates = {(root / "linked/node").string(),
                                               (root / "real/node").string()};
  // The answer is the path of the link as it stood in the list, not the resolved target.
  EXPECT_EQ(DshDetection::selectNode(candidates, count), candidates[0]);

  // A link to a node that is too old is tried once; its target is not probed again.
  writeNode(root / "real/node", "v20.0.0");
  // The first selection has already been counted, so the map is emptied to show the probes of the
  // second one alone.
  probes.clear();
  EXPECT_FALSE(DshDetection::selectNode(candidates, count));
  // Comparing the whole map also proves that the target's path has no entry at all.
  EXPECT_EQ(probes, (std::map<std::string, int>{{candidates[0], 1}}));
}

// Detection sources that point into a temporary folder, so that programs installed on the machine
// play no part. At the start nothing is found by name and the one common node does not exist;
// tests add what they need.
struct Tree {
  TempDir root;
  DshDetection::Sources sources{Clock::system()};
  std::vector<std::string> probed;

  Tree() {
    sources.npxRoot = root / "_npx";
    sources.nodeCandidates = {(root / "common/node").string()};
    sources.locate = [](const std::string &) { return std::optional<std::string>(); };
    // Captures the address of this object, so a Tree has to stay where it was made and must not be
    // copied or moved.
    sources.nodeVersion = [this](const std::string &path) {
      probed.push_back(path);
      return DshDetection::probeNodeVersion(path, Clock::system());
    };
  }
};

TEST(DshDetection, FindsTheProgramOnThePathWithOrWithoutANode) {
  Tree tree;
  const fs::path dsh = tree.root / "bin/dsh";
  writeFile(dsh, "#!/bin/sh\n", true);
  tree.sources.locate = [&](const std::string &name) {
    return name == "dsh" ? std::optional(dsh.string()) : std::nullopt;
  };
  // Once a node exists, this package could be used too. The spec further down still names the
  // program on the path, which shows that it comes first.
  writeNpxPackage(tree.sources.npxRoot, "a", packageJSON("1.0.0"));

  // No node at all: still an installation, without a node.
  auto found = DshDetection::detectInstallation(tree.sources);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found,
            (DshInstallation{
                DshInstallation::Kind::binary, dsh.string(), {}, std::nullopt, std::nullopt}));

  // The node beside the program comes before the common folders.
  writeNode(tree.root / "common/node", "v22.15.0");
  // Both nodes meet the minimum, so suitability does not settle the choice between them.
  writeNode(tree.root / "bin/node", "v24.0.0");
  found = DshDetection::detectInstallation(tree.sources);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, (tree.root / "bin/node").string());

  auto spec = found->acpSpec(DshPaths{tree.root / "home"});
  EXPECT_EQ(spec.id, "dsh");
  EXPECT_EQ(spec.name, "DeepSeek Harness");
  EXPECT_EQ(spec.executable, dsh.string());
  EXPECT_EQ(spec.arguments, (std::vector<std::string>{"--profile", "acp"}));
  // The home passed to acpSpec reaches the agent through this one variable. It comes from the
  // given paths and not from the detection.
  EXPECT_EQ(spec.environment, (Environment{{"DSH_HOME", (tree.root / "home").string()}}));
  EXPECT_EQ(spec.origin, acp::AcpAgentSpec::Origin::manifest);
  EXPECT_TRUE(spec.defaultEnabled);
}

TEST(DshDetection, UsesTheNpxCacheOnlyWithASuitableNode) {
  Tree tree;
  writeNpxPackage(tree.sources.npxRoot, "a", packageJSON("0.1.0-rc.8"));
  writeNode(tree.root / "common/node", "v22.14.9");
  // 22.14.9 is just below the minimum. The cached package is a script that cannot run without a
  // node, so here there is no installation, unlike a program on the path.
  EXPECT_FALSE(DshDetection::detectInstallation(tree.sources));

  writeNode(tree.root / "common/node", "v22.15.0");
  auto found = DshDetection::detectInstallation(tree.sources);
  ASSERT_TRUE(found);
  const std::string node = (tree.root / "common/node").string();
  const std::string bin =
      (tree.sources.npxRoot / "a/node_modules/@deepseek-ai/dsh/lib/bin.js").string();
  // For a cached package the executable is the node itself and the script is its first argument.
  // The script must stay ahead of the profile flags, since node hands what follows the script on
  // to it.
  EXPECT_EQ(*found,
            (DshInstallation{DshInstallation::Kind::npxCache, node, {bin}, "0.1.0-rc.8", node}));
  EXPECT_EQ(found->acpArguments(), (std::vector<std::string>{bin, "--profile", "acp"}));
}

TEST(DshDetection, DesktopBundleNeedsItsIdentifierAndAVersion) {
  TempDir root;
  // Builds an application folder with the command-line program and an Info.plist. The two values
  // are put into the XML unescaped, so they must not contain markup characters.
  auto bundle = [&](const std::string &name, const std::string &identifier,
                    const std::string &version) {
    const fs::path contents = root / name / "Contents";
    writeFile(contents / "Resources/runtime/cli/bin/dsh", "#!/bin/sh\n", true);
    writeFile(contents / "Info.plist",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
              "  <key>CFBundleIdentifier</key>\n  <string>" +
                  identifier + "</string>\n  <key>CFBundleShortVersionString</key>\n  <string>" +
                  version + "</string>\n</dict></plist>\n");
    return root / name;
  };
  const std::string id(DshDetection::desktopBundleIdentifier);
  // Other.app has the highest version but a foreign identifier, and the version of Bad.app cannot
  // be parsed. Between the two that remain, 1.2.0 wins although 1.0.0 is listed first.
  std::vector<fs::path> bundles = {bundle("Old.app", id, "1.0.0"), bundle("New.app", id, "1.2.0"),
                                   bundle("Other.app", "com.example.other", "9.0.0"),
                                   bundle("Bad.app", id, "latest")};
  // The node path is handed through to the result as it is. Nothing was created at that path, so
  // detection succeeds without running it.
  auto found = DshDetection::detectDesktop(bundles, std::string("/n/node"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, (root / "New.app/Contents/Resources/runtime/cli/bin/dsh").string());
  EXPECT_EQ(found->version, "1.2.0");
  EXPECT_EQ(found->node, "/n/node");
  EXPECT_FALSE(DshDetection::detectDesktop({}, std::nullopt));
}

TEST(DshPaths, LocationsInstalledStateAndSafeSessionIds) {
  TempDir root;
  DshPaths paths{root / "home"};
  EXPECT_EQ(paths.projectionCacheFile("abc"),
            root / "home/storages/session_projcache/sessions/abc.json");
  // These ids could leave the sessions folder or cut the path short. The explicit length 3 keeps
  // the zero byte inside the last one, which would otherwise end after the a.
  for (const std::string &unsafe :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(paths.projectionCacheFile(unsafe)) << unsafe;
  }
  EXPECT_FALSE(paths.isInstalled(std::nullopt));
  // A plain file named sessions does not count as an installed harness; it has to be a folder. The
  // file is removed afterwards so that the folder can take its name.
  writeFile(root / "home/sessions", "");
  EXPECT_FALSE(paths.isInstalled(std::nullopt));
  fs::remove(root / "home/sessions");
  fs::create_directories(root / "home/sessions");
  EXPECT_TRUE(paths.isInstalled(std::nullopt));
  // A known installation is enough by itself, even though this home folder does not exist.
  EXPECT_TRUE(DshPaths{root / "elsewhere"}.isInstalled(DshInstallation{}));
}

TEST(DshInstallationProbe, CurrentDetectsOnceAndRefreshReplaces) {
  int calls = 0;
  DshInstallationProbe probe([&calls]() -> std::optional<DshInstallation> {
    ++calls;
    if (calls == 1) {
      // The first detection finds nothing, and that answer has to be cached as well: the second
      // current() must not detect again, so `calls` stays at 1.
      return std::nullopt;
    }
    return DshInstallation{DshInstallation::Kind::binary, "/bin/dsh"};
  });
  EXPECT_FALSE(probe.current());
  EXPECT_FALSE(probe.current());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(probe.refresh()->executable, "/bin/dsh");
  // Returns what refresh() has just stored. The count of 2 after it shows that this call did not
  // detect again.
  EXPECT_EQ(probe.current()->executable, "/bin/dsh");
  EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace kestro::dsh
