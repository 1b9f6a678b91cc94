/*
 * Checks how AgentIdentity shortens its text on construction, how it picks a computer name and a
 * version, and which ready-made values HostIdentity offers. The tests share no state, and only the
 * argument-free localComputerName() call depends on the machine they run on.
 */
#include <gtest/gtest.h>

#include "connector_kit/system/AgentIdentity.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

TEST(AgentIdentity, CutsNameAndVersionToWholeCharacters) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91"
                             "\xA7"; // one character of five code points
  // The name keeps 60 characters and the version 20. The 59 letters and the family make exactly
  // 60, so the family stays whole and the "b" goes; counting code points would have split it.
  AgentIdentity identity("agent-1", std::string(59, 'a') + family + "b",
                         "1234567890123456789012345");
  EXPECT_EQ(identity.agentId, "agent-1");
  EXPECT_EQ(identity.name, std::string(59, 'a') + family);
  EXPECT_EQ(identity.appVersion, "12345678901234567890");
  EXPECT_EQ(AgentIdentity("", std::string(60, 'n'), "1").name, std::string(60, 'n'));

  // The cut happens only on construction; a later assignment keeps all 80 characters.
  identity.name = std::string(80, 'x');
  EXPECT_EQ(identity.name.size(), 80u);
}

TEST(AgentIdentity, ComputerNameFallsThroughEmptySources) {
  // The first source that is present and not empty wins. The node name loses a ".local" ending,
  // matched by exact case, so ".local" alone leaves nothing.
  struct Case {
    AgentIdentity::NameSources sources;
    const char *name;
  } cases[] = {
      {{"dns-name", "Pretty", "node"}, "dns-name"},
      {{"", "Pretty", "node"}, "Pretty"},
      {{std::nullopt, "", "studio.local"}, "studio"},
      {{std::nullopt, std::nullopt, "studio.LOCAL"}, "studio.LOCAL"},
      {{std::nullopt, std::nullopt, "studio.localhost"}, "studio.localhost"},
      {{std::nullopt, std::nullopt, ".local"}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AgentIdentity::localComputerName(c.sources), c.name);
  }
  EXPECT_FALSE(AgentIdentity::localComputerName().empty());
}

TEST(AgentIdentity, VersionComesFromTheBuild) {
  EXPECT_EQ(AgentIdentity::bundleVersion(), build::version);
  // A missing version becomes "0", but an empty one stays empty.
  EXPECT_EQ(AgentIdentity::bundleVersion(std::nullopt), "0");
  EXPECT_EQ(AgentIdentity::bundleVersion(std::string()), "");
}

TEST(HostIdentity, ReadyMadeValues) {
  // Linux offers previews; Windows does not.
  HostIdentity linuxAsWindows = HostIdentity::linux();
  linuxAsWindows.platform = AgentPlatformCase::windows;
  EXPECT_NE(linuxAsWindows, HostIdentity::windows());
  // Platform and previews are the only two differences, so changing both makes the values equal.
  linuxAsWindows.capabilities->previews = false;
  EXPECT_EQ(linuxAsWindows, HostIdentity::windows());
  EXPECT_EQ(HostIdentity::linux().platform.rawValue(), "linux");
  EXPECT_EQ(HostIdentity::linux().minClientProtocol, "3.5");
  EXPECT_EQ(HostIdentity::linux().capabilities,
            (HostCapabilities{false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(HostIdentity::linux().capabilities->supportsPreviews());
  EXPECT_EQ(HostIdentity::mac().capabilities, std::nullopt);
  EXPECT_EQ(HostIdentity::mac().minClientProtocol, std::nullopt);
  // The platform compares by its text, so an unlisted "linux" is the same platform.
  EXPECT_EQ(HostIdentity{AgentPlatform::unlisted("linux")}.platform,
            HostIdentity::linux().platform);
}

} // namespace
} // namespace kestro
