#include "host_kit/desktop/agents/AgentCatalog.hpp"

#include <algorithm>
#include <memory>

#include <unicode/coll.h>

#include "util/Collation.hpp"

namespace kestro {

namespace {

// Letter case weighs nothing (secondary strength): "claude" and "Claude" are equal names.
std::unique_ptr<icu::Collator> makeCollator() {
  std::unique_ptr<icu::Collator> collator = text::makeLocaleCollator();
  if (!collator) {
    return nullptr;
  }
  collator->setStrength(icu::Collator::SECONDARY);
  return collator;
}

bool nameBefore(const icu::Collator *collator, const std::string &a, const std::string &b) {
  if (!collator) {
    return a < b;
  }
  UErrorCode status = U_ZERO_ERROR;
  return collator->compareUTF8(a, b, status) == UCOL_LESS && U_SUCCESS(status);
}

} // namespace

const std::vector<AgentCatalog::Entry> &AgentCatalog::builtInEntries() {
  // In the order of the connector kinds, the ACP kind left out; the web sites are the makers'
  // home pages. The install commands are the npm packages the agents publish: nothing is piped
  // from the network into a shell.
  static const std::vector<Entry> entries{
      {"codex", "Codex", "https://openai.com/", "npm install -g @openai/codex"},
      {"claude", "Claude Code", "https://www.anthropic.com/",
       "npm install -g @anthropic-ai/claude-code"},
      {"hermes", "Hermes", "https://nousresearch.com/", std::nullopt},
      {"pi", "Pi", "https://shittycodingagent.ai/", std::nullopt},
      {"openclaw", "OpenClaw", "https://openclaw.ai/", std::nullopt},
      {"dsh", "DeepSeek Harness", "https://www.deepseek.com/", std::nullopt},
  };
  return entries;
}

const std::set<std::string> &AgentCatalog::featuredIds() {
  static const std::set<std::string> ids{
      "gemini", "goose",        "opencode", "qwen-code", "kimi", "cursor", "github-copilot-cli",
      "cline",  "mistral-vibe", "kilo"};
  return ids;
}

AgentCatalog::AgentCatalog(const std::vector<acp::AcpRegistryEntry> &registry,
                           const std::set<std::string> &featuredIds)
    : builtIn(builtInEntries()) {
  std::vector<std::pair<std::string, Entry>> rows; // (registry id, entry)
  for (const auto &row : registry) {
    Entry entry{"acp:" + row.id, row.name, row.website, std::nullopt};
    if (row.npmPackage) {
      entry.installCommand = "npm install -g " + *row.npmPackage;
    }
    rows.emplace_back(row.id, std::move(entry));
  }
  static const std::unique_ptr<const icu::Collator> collator = makeCollator();
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return nameBefore(collator.get(), a.second.name, b.second.name);
  });
  for (auto &[id, entry] : rows) {
    (featuredIds.contains(id) ? featured : others).push_back(std::move(entry));
  }
}

std::vector<AgentCatalog::Entry> AgentCatalog::all() const {
  std::vector<Entry> list = builtIn;
  list.insert(list.end(), featured.begin(), featured.end());
  list.insert(list.end(), others.begin(), others.end());
  return list;
}

std::optional<ConnectorStatus>
AgentCatalog::installed(const Entry &entry, const std::vector<ConnectorStatus> &statuses) {
  for (const auto &status : statuses) {
    if (status.key() == entry.key && status.available) {
      return status;
    }
  }
  return std::nullopt;
}

} // namespace kestro
