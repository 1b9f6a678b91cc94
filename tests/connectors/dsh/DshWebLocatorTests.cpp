// Finding harness web services among processes: the argument and home rules over a scripted
// listing, and the real process listing finding the fake `dsh web` of this user only.
#include <gtest/gtest.h>

#include "DshWebFixture.hpp"
#include "connectors/dsh/DshWebLocator.hpp"
#include "support/ProgramRun.hpp"
#include "support/fakes/FakeDshProcessListing.hpp"

namespace kestro::dsh {
namespace {

using namespace harness;

// The table covers both ways of naming the web service, as a word of its own and as the profile's
// value, next to near misses that must stay false.
TEST(DshWebLocator, TellsWebServersByTheirArguments) {
  struct Case {
    std::vector<std::string> arguments;
    bool web;
  };
  // `web` may follow other options, even another profile, as in `--profile acp web`. The `npx` row
  // is false although it names the package and `web`, so a launcher is not taken for the service.
  // The desktop host row is true without the word `web`, and an empty argument list is simply
  // false.
  const std::vector<Case> cases = {
      {{"node", "/x/node_modules/@deepseek-ai/dsh/lib/bin.js", "web"}, true},
      {{"/usr/local/bin/dsh", "--profile", "web"}, true},
      {{"dsh", "--profile=web"}, true},
      {{"dsh", "--verbose", "web"}, true},
      {{"dsh", "--profile", "acp", "web"}, true},
      {{"dsh", "--profile", "acp"}, false},
      {{"dsh", "acp"}, false},
      {{"dsh"}, false},
      {{"npx", "@deepseek-ai/dsh", "web"}, false},
      {{"node", "/opt/@deepseek-ai/dsh-desktop-host/lib/index.js", "--anything"}, true},
      {{}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DshWebLocator::isDshWeb(c.arguments), c.web) << ::testing::PrintToString(c.arguments);
  }
  // Being a desktop host is narrower than being a web server: `dsh web` passes the check above but
  // not this one.
  EXPECT_TRUE(
      DshWebLocator::isDesktopHost({"node", "/opt/@deepseek-ai/dsh-desktop-host/lib/index.js"}));
  EXPECT_FALSE(DshWebLocator::isDesktopHost({"dsh", "web"}));
}

// The first half tests how a process environment is resolved to a home, the second how `locate`
// filters and orders a scripted listing.
TEST(DshWebLocator, MatchesTheHomeAndOrdersDesktopHostsFirst) {
  ::kestro::testing::TempDir root{"dsh-locate"};
  const auto home = root.path() / ".dsh";
  std::filesystem::create_directories(home);
  const DshPaths paths{home};
  // Trailing slashes do not make a different home.
  EXPECT_TRUE(DshWebLocator::usesHome({{"DSH_HOME", home.string() + "//"}}, paths));
  // An empty DSH_HOME counts as unset, so the home becomes `.dsh` under HOME.
  EXPECT_TRUE(DshWebLocator::usesHome({{"DSH_HOME", ""}, {"HOME", root.path().string()}}, paths));
  EXPECT_FALSE(DshWebLocator::usesHome({{"DSH_HOME", (root.path() / "other").string()}}, paths));
  // A leading `~` and an environment with neither variable must both lead to the default home of
  // the test process itself.
  const auto userHome = DshPaths::defaultHome();
  EXPECT_TRUE(DshWebLocator::usesHome({{"DSH_HOME", "~/.dsh/"}}, DshPaths{userHome}));
  EXPECT_TRUE(DshWebLocator::usesHome({}, DshPaths{userHome}));

  testing::FakeDshProcessListing listing;
  const std::map<std::string, std::string> ours{{"DSH_HOME", home.string()}};
  // Each dropped row fails one condition: 50 has another home, 60 listens on no port and 70 is not
  // a web server. 50 and 70 do have ports below, so a missing port cannot be what excludes them.
  listing.list = {
      {100, {"dsh", "web"}, ours},
      {900, {"node", "/o/@deepseek-ai/dsh-desktop-host/lib/index.js"}, ours},
      {50, {"dsh", "web"}, {{"DSH_HOME", "/elsewhere"}}},
      {60, {"dsh", "web"}, ours},
      {70, {"dsh", "acp"}, ours},
  };
  listing.ports = {{100, {4001, 4000}}, {900, {5000}}, {50, {6000}}, {70, {7000}}};
  const auto instances = DshWebLocator::locate(paths, listing);
  ASSERT_EQ(instances.size(), 2u);
  // 900 is listed after 100 but comes first because it is a desktop host.
  EXPECT_EQ(instances[0], (DshWebInstance{900, {5000}, true}));
  // The ports keep the listing's order, 4001 before 4000, and the endpoints follow it.
  EXPECT_EQ(instances[1], (DshWebInstance{100, {4001, 4000}, false}));
  EXPECT_EQ(instances[1].endpoints(), (std::vector<DshWebEndpoint>{{4001}, {4000}}));
}

TEST(DshWebLocator, TheSystemListingFindsThisUsersFakeWebService) {
  ::kestro::testing::TempDir root{"dsh-locate"};
  const auto home = root.path() / ".dsh";
  writeCredentials(home);
  // The constructor returns once the service has printed its port, so the listing can look for it
  // at once. The fresh temporary home keeps other services on the machine out of the result.
  FakeDshWeb web(home);
  SystemDshProcessListing listing;
  const auto instances = DshWebLocator::locate(DshPaths{home}, listing);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].pid, web.pid());
  EXPECT_EQ(instances[0].ports, (std::vector<std::int64_t>{web.port()}));
  EXPECT_FALSE(instances[0].isDesktopHost);
}

TEST(DshWebLocator, TheSystemListingLeavesOutAnotherUsersService) {
  if (!::kestro::testing::runningAsRoot()) {
    GTEST_SKIP() << "starting a process as another user needs root";
  }
  ::kestro::testing::TempDir root{"dsh-locate"};
  // The user nobody has to pass through this folder to reach the home inside it.
  std::filesystem::permissions(root.path(), std::filesystem::perms::all);
  const auto home = root.path() / ".dsh";
  writeCredentials(home);
  // Both services share one home, so the home rule cannot tell them apart and only the owning user
  // can.
  FakeDshWeb theirs(home, true);
  FakeDshWeb ours(home);
  SystemDshProcessListing listing;
  bool listed = false;
  // The listing is checked directly, before `locate` filters anything. The test runs as root,
  // which may inspect other users' processes, so the absence has to come from the listing's own
  // choice.
  for (const auto &process : listing.processes()) {
    listed = listed || process.pid == theirs.pid();
  }
  EXPECT_FALSE(listed);
  EXPECT_TRUE(listing.listeningPorts(theirs.pid()).empty());
  const auto instances = DshWebLocator::locate(DshPaths{home}, listing);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].pid, ours.pid());
}

} // namespace
} // namespace kestro::dsh
