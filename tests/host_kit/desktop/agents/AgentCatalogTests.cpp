/*
 * Checks how the agent catalog merges its fixed built-in agents with registry rows and how an
 * entry is matched to a connector. The constructor sorts the rows and splits them into featured
 * and other entries, and all() joins the groups again with the built-in ones in front. The key is
 * the link between the parts: a registry id becomes acp:id there, and the installed lookup goes by
 * it.
 */
#include <gtest/gtest.h>

#include "host_kit/desktop/agents/AgentCatalog.hpp"

namespace kestro {
namespace {

// The website ends in the row's id, so the expected address can be read off it. A row made without
// a package ends up with no install command.
acp::AcpRegistryEntry row(std::string id, std::string name,
                          std::optional<std::string> npmPackage = std::nullopt) {
  return acp::AcpRegistryEntry::make(id, name, {id}, {}, true, std::move(npmPackage),
                                     "https://example.org/" + id);
}

std::vector<std::string> keys(const std::vector<AgentCatalog::Entry> &entries) {
  std::vector<std::string> out;
  for (const auto &entry : entries) {
    out.push_back(entry.key);
  }
  return out;
}

TEST(AgentCatalog, BuiltInAgentsComeFirstInKindOrder) {
  AgentCatalog catalog({}, AgentCatalog::featuredIds());
  // Codex stands before Claude here, unlike the launcher's cards, where Claude comes first.
  EXPECT_EQ(keys(catalog.builtIn),
            (std::vector<std::string>{"codex", "claude", "hermes", "pi", "openclaw", "dsh"}));
  EXPECT_TRUE(catalog.featured.empty());
  EXPECT_TRUE(catalog.others.empty());
  EXPECT_EQ(catalog.builtIn[0].installCommand, "npm install -g @openai/codex");
  EXPECT_EQ(catalog.builtIn[1].installCommand, "npm install -g @anthropic-ai/claude-code");
  for (const auto &entry : catalog.builtIn) {
    ASSERT_TRUE(entry.website.has_value());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(entry.website->rfind("https://", 0), 0u) << entry.key;
  }
  EXPECT_EQ(AgentCatalog::featuredIds().size(), 10u);
}

TEST(AgentCatalog, RegistryRowsAreSortedByNameIgnoringCaseAndSplitByFeaturedId) {
  const std::vector<acp::AcpRegistryEntry> registry{
      row("zeta", "cline helper"), row("gemini", "Gemini CLI", "@google/gemini-cli"),
      row("Goose", "Goose"),       row("b", "Bravo"),
      row("same-2", "Twin"),       row("same-1", "twin"),
      row("kimi", "kimi"),
  };
  // No row has the id "missing"; such a featured id adds no entry.
  AgentCatalog catalog(registry, {"gemini", "goose", "kimi", "missing"});
  // "goose" matches the featured id only in letter case: not featured.
  EXPECT_EQ(keys(catalog.featured), (std::vector<std::string>{"acp:gemini", "acp:kimi"}));
  // A lower-case c sorts after a capital B; equal names keep their table order.
  EXPECT_EQ(keys(catalog.others), (std::vector<std::string>{"acp:b", "acp:zeta", "acp:Goose",
                                                            "acp:same-2", "acp:same-1"}));
  EXPECT_EQ(catalog.featured[0].installCommand, "npm install -g @google/gemini-cli");
  EXPECT_EQ(catalog.featured[0].website, "https://example.org/gemini");
  EXPECT_EQ(catalog.featured[1].installCommand, std::nullopt);
  // Six built-in entries and seven rows: the split loses none and repeats none, and index 6 is the
  // first entry after the built-in ones.
  EXPECT_EQ(catalog.all().size(), 6u + 7u);
  EXPECT_EQ(catalog.all()[6].key, "acp:gemini");
}

TEST(AgentCatalog, InstalledFindsTheAvailableConnectorOfTheEntrysKey) {
  auto status = [](std::string kind, std::optional<std::string> id, bool available,
                   std::string name) {
    ConnectorStatus s;
    s.kind = std::move(kind);
    s.connectorId = std::move(id);
    s.available = available;
    s.name = std::move(name);
    return s;
  };
  AgentCatalog::Entry claude{"claude", "Claude Code", std::nullopt, std::nullopt};
  // Both lines have the right kind, but the first is unavailable and must be passed over.
  auto found = AgentCatalog::installed(claude, {status("claude", std::nullopt, false, "first"),
                                                status("claude", std::nullopt, true, "second")});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "second");

  AgentCatalog::Entry gemini{"acp:gemini", "Gemini", std::nullopt, std::nullopt};
  // The key acp:gemini asks for kind acp with connector id gemini. A line whose kind is gemini
  // does not count, even when it is the only one.
  found = AgentCatalog::installed(gemini, {status("gemini", std::nullopt, true, "kind only"),
                                           status("acp", "gemini", true, "acp")});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "acp");
  EXPECT_EQ(AgentCatalog::installed(gemini, {status("gemini", std::nullopt, true, "kind only")}),
            std::nullopt);
}

} // namespace
} // namespace kestro
