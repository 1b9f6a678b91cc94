/*
 * Supplies a fixed, built-in table of known agents: the names of their binaries, the arguments
 * that go with them and, for some, an npm package. Each row passes through the same factory, which
 * also vets a web address when one is given. The table is built on the first call of the accessor
 * and then shared read-only by all callers, so later calls cost no more than returning a
 * reference.
 */
#include "connectors/acp/AcpRegistrySnapshot.hpp"

#include <boost/url/parse.hpp>

namespace kestro::acp {

// Builds an entry whose web page is either absent or an absolute https address. A page that fails
// the check is dropped silently, and the rest of the entry is kept.
AcpRegistryEntry AcpRegistryEntry::make(std::string id, std::string name,
                                        std::vector<std::string> binaries,
                                        std::vector<std::string> args, bool defaultEnabled,
                                        std::optional<std::string> npmPackage,
                                        std::optional<std::string> website) {
  // The members are filled by position, so this order has to follow the declaration of the struct.
  // The last one, the web page, starts empty and is set only after the check below.
  AcpRegistryEntry entry{std::move(id),   std::move(name), std::move(binaries),
                         std::move(args), defaultEnabled,  std::move(npmPackage),
                         std::nullopt};
  if (website) {
    // Parsing as an absolute URI turns down relative addresses and ones with a "#" fragment. The
    // result is a view into the string, so the string may be moved away only once the scheme has
    // been compared.
    auto parsed = boost::urls::parse_absolute_uri(*website);
    if (parsed && parsed->scheme() == "https") {
      entry.website = std::move(website);
    }
  }
  return entry;
}

namespace AcpRegistrySnapshot {

namespace {

using Strings = std::vector<std::string>;
using Package = std::optional<std::string>;

// Web pages are left out: the table names none the host could vouch for.
AcpRegistryEntry row(std::string id, std::string name, Strings binaries, Strings args,
                     Package npmPackage = std::nullopt) {
  // The two fixed arguments make each table entry enabled by default and without a web page. A row
  // that gives no package keeps that field empty, which differs from an empty name.
  return AcpRegistryEntry::make(std::move(id), std::move(name), std::move(binaries),
                                std::move(args), true, std::move(npmPackage), std::nullopt);
}

// The rows are sorted by id and no id occurs twice; keep both when adding one. Some rows name two
// binaries for the same agent. Each argument is a separate element, so a flag and its value take
// two strings, as in "--mode", "acp", unless they are joined by "=". The package name is given
// separately because it can differ from the binary's. An empty argument list means the binary
// needs no switch.
std::vector<AcpRegistryEntry> build() {
  return {
      row("agoragentic-acp", "Agoragentic", {"agoragentic-mcp"}, {"--acp"}, "agoragentic-mcp"),
      row("amp-acp", "Amp", {"amp-acp"}, {}),
      row("antigravity-acp", "Google Antigravity", {"agy_acp_server.par"}, {}),
      row("auggie", "Auggie CLI", {"auggie"}, {"--acp"}, "@augmentcode/auggie"),
      row("autohand", "Autohand Code", {"autohand-acp"}, {}, "@autohandai/autohand-acp"),
      row("cline", "Cline", {"cline"}, {"--acp"}, "cline"),
      row("codebuddy-code", "Codebuddy Code", {"codebuddy-code", "cbc"}, {"--acp"},
          "@tencent-ai/codebuddy-code"),
      row("cortex-code", "Cortex Code", {"cortex"}, {"acp", "serve"}),
      row("corust-agent", "Corust Agent", {"corust-agent-acp"}, {}),
      row("crow-cli", "crow-cli", {"crow-cli"}, {"acp"}),
      row("cursor", "Cursor", {"cursor-agent"}, {"acp"}),
      row("deepagents", "DeepAgents", {"deepagents-acp"}, {}, "deepagents-acp"),
      row("devin", "Devin", {"devin"}, {"acp"}),
      row("dimcode", "DimCode", {"dimcode", "dim"}, {"acp"}, "dimcode"),
      row("dirac", "Dirac", {"dirac"}, {"--acp"}, "dirac-cli"),
      row("factory-droid", "Factory Droid", {"droid"}, {"exec", "--output-format", "acp-daemon"},
          "droid"),
      row("fast-agent", "fast-agent", {"fast-agent-acp"}, {"-x"}),
      row("gemini", "Gemini CLI", {"gemini"}, {"--acp"}, "@google/gemini-cli"),
      row("github-copilot-cli", "GitHub Copilot", {"copilot"}, {"--acp"}, "@github/copilot"),
      row("glm-acp-agent", "GLM Agent", {"glm-acp-agent"}, {}, "glm-acp-agent"),
      row("goose", "goose", {"goose"}, {"acp"}),
      row("grok-build", "Grok Build", {"grok"}, {"agent", "stdio"}, "@xai-official/grok"),
      row("harn", "Harn", {"harn"}, {"serve", "acp"}),
      row("junie", "Junie", {"junie"}, {"--acp=true"}),
      row("kilo", "Kilo", {"kilo"}, {"acp"}),
      row("kimchi", "Kimchi", {"kimchi"}, {"--mode", "acp"}),
      row("kimi", "Kimi CLI", {"kimi"}, {"acp"}),
      row("minimax-code", "MiniMax Code", {"mcode"}, {"acp"}, "@minimax-ai/code"),
      row("minion-code", "Minion Code", {"minion-code"}, {"acp"}),
      row("mistral-vibe", "Mistral Vibe", {"vibe-acp"}, {}),
      row("nova", "Nova", {"nova", "compass"}, {"acp"}, "@compass-ai/nova"),
      row("opencode", "OpenCode", {"opencode"}, {"acp"}),
      row("poolside", "Poolside", {"pool-darwin-arm64"}, {"acp"}),
      row("qoder", "Qoder CLI", {"qoder", "qodercli"}, {"--acp"}, "@qoder-ai/qodercli"),
      row("qwen-code", "Qwen Code", {"qwen"}, {"--acp", "--experimental-skills"},
          "@qwen-code/qwen-code"),
      row("sigit", "siGit Code", {"sigit"}, {}),
      row("stakpak", "Stakpak", {"stakpak"}, {"acp"}),
      row("vtcode", "VT Code", {"vtcode"}, {"acp"}),
  };
}

} // namespace

// The first call builds the table, and the language makes concurrent first calls wait for that one
// construction. The reference stays valid for the life of the process, and since the vector is
// const, threads can read it without a lock.
const std::vector<AcpRegistryEntry> &entries() {
  // Never destroyed: a discovery still walking PATH on a pool thread while the daemon exits
  // reads it after static destruction would have freed it.
  static const auto *table = new std::vector<AcpRegistryEntry>(build());
  return *table;
}

} // namespace AcpRegistrySnapshot

} // namespace kestro::acp
