/*
 * Builds the agent cards of the home window and finds and starts the desktop apps behind them.
 * Application entries come from a folder scan or a start-menu listing; both end in `matchApps`,
 * whose map by connector kind is what `cards` and `card` read to choose buttons. A target kept in
 * that map is later the argument of `open`. The tables are constant and the functions share no
 * changing state, so the order of calls is set by the data alone.
 */
#include "host_kit/desktop/agents/AgentLauncher.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "connector_kit/process/ChildProcess.hpp"
#include "platform/Environment.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/ProcessSpawn.hpp"
#include "util/Text.hpp"

namespace kestro {

bool DesktopAppSpec::matchesAppId(std::string_view appId) const {
  // Both sides are lower-cased, so "Claude-Desktop.desktop" matches the prefix "claude-desktop". A
  // prefix is needed because scanned ids keep their ".desktop" ending.
  auto id = text::asciiLowercased(appId);
  return std::any_of(appIdPrefixes.begin(), appIdPrefixes.end(), [&](const std::string &prefix) {
    return id.starts_with(text::asciiLowercased(prefix));
  });
}

bool DesktopAppSpec::matchesName(std::string_view name) const {
  auto lowered = text::asciiLowercased(name);
  // Compares whole names: "claude" matches "Claude", but "Claude Notes" does not.
  return std::any_of(names.begin(), names.end(), [&](const std::string &each) {
    return text::asciiLowercased(each) == lowered;
  });
}

namespace AgentLauncher {
namespace {

// Serves both as the set of built-in kinds and as their display order, so moving an element moves
// its card.
const std::vector<std::string> builtInOrder{"claude", "codex"};

// A connector that carries an id is not built in, whatever its kind says; `cards` then shows it
// only while it is available.
bool isBuiltIn(const ConnectorStatus &connector) {
  return !connector.connectorId &&
         std::find(builtInOrder.begin(), builtInOrder.end(), connector.kind) != builtInOrder.end();
}

// The pointer leads into the static table of `desktopApps`, so it stays valid; null means the kind
// has no desktop app.
const DesktopAppSpec *specFor(std::string_view kind) {
  for (const auto &spec : desktopApps()) {
    if (spec.kind == kind) {
      return &spec;
    }
  }
  return nullptr;
}

std::string trimmedBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // Cannot be npos here, because a non-blank character was found above. For "  a b " first is 2
  // and last is 4, giving the three characters "a b".
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Splits at line feeds, carriage returns and the other Unicode line separators; empty lines are
// dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive the result.
  std::vector<std::string_view> result;
  std::size_t start = 0;
  std::size_t i = 0;
  // Ends the line at `end` and moves both indices past the separator. In "a\r\nb" the cut at 1
  // stores "a"; the cut at 2 finds end equal to start and stores nothing, so CRLF yields no empty
  // line.
  auto cut = [&](std::size_t end, std::size_t width) {
    if (end > start) {
      result.push_back(text.substr(start, end - start));
    }
    start = end + width;
    i = start;
  };
  while (i < text.size()) {
    // Plain char may be signed, and a negative value would never equal 0xC2 or 0xE2 below.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      cut(i, 1);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // U+0085 takes two bytes in UTF-8, so both are skipped.
      cut(i, 2);
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 take three bytes; the length test before them keeps the reads inside the
      // text.
      cut(i, 3);
    } else {
      ++i;
    }
  }
  // The last line may have no separator after it; width 0 because there is nothing to skip.
  cut(text.size(), 0);
  return result;
}

// At most two fields: empty fields before a tab are dropped; after the first non-empty field
// ended by a tab, the rest of the line is the second field.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= line.size()) {
    // "\tClaude\tid\tx" gives "Claude" and "id\tx": the leading tab is skipped, the next one
    // splits, and later tabs stay in the second field.
    auto tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      // Without a further tab the remainder is a lone field; a line of tabs alone gets here with
      // nothing left and returns no fields.
      if (start < line.size()) {
        result.push_back(trimmedBlanks(line.substr(start)));
      }
      break;
    }
    if (tab == start) {
      start = tab + 1;
      continue;
    }
    result.push_back(trimmedBlanks(line.substr(start, tab - start)));
    auto rest = line.substr(tab + 1);
    if (!rest.empty()) {
      result.push_back(trimmedBlanks(rest));
    }
    break;
  }
  return result;
}

// A variable set to the empty string counts as unset, so callers fall back to their defaults.
std::optional<std::string> environmentPath(const Environment &environment, const char *name) {
  auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second;
}

// The [Desktop Entry] group's unlocalised Name, and whether the entry is hidden from menus.
struct DesktopFile {
  std::string name;
  bool hidden = false;
};

// Gives nullopt when the file cannot be opened. A file without a Name still gives a result, with
// an empty name, since its id may match.
std::optional<DesktopFile> readDesktopFile(const std::filesystem::path &path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  DesktopFile file;
  bool inEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file on the line, and the exact header
    // comparison below would then fail.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.starts_with('[')) {
      // Another group header switches reading off again, so the Name of an action group does not
      // replace the entry's own.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.starts_with('#')) {
      continue;
    }
    auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    // Splits at the first equals sign, so later ones stay in the value. A localised key such as
    // "Name[de]" differs from "Name" and is ignored.
    auto key = trimmedBlanks(std::string_view(line).substr(0, equals));
    auto value = trimmedBlanks(std::string_view(line).substr(equals + 1));
    if (key == "Name") {
      file.name = value;
    } else if ((key == "Hidden" || key == "NoDisplay") && value == "true") {
      // Set by either key and not cleared by a later "false".
      file.hidden = true;
    }
  }
  return file;
}

} // namespace

const std::vector<DesktopAppSpec> &desktopApps() {
  static const std::vector<DesktopAppSpec> table{
      {"claude", {"claude-desktop"}, {"Claude"}, "https://claude.ai/download"},
      {"codex", {"codex-desktop"}, {"Codex"}, "https://openai.com/codex/"},
  };
  return table;
}

const std::map<std::string, std::string> &cliInstallURLs() {
  static const std::map<std::string, std::string> table{
      {"claude", "https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"codex", "https://github.com/openai/codex"},
  };
  return table;
}

std::vector<AgentCard> cards(const HostStatus &status, const std::optional<HostSettings> &settings,
                             const DesktopApps &apps) {
  // Pointers into `status.connectors`, which stays unchanged during this call; `card` makes the
  // copy.
  std::vector<const ConnectorStatus *> builtIn;
  std::vector<const ConnectorStatus *> others;
  for (const auto &connector : status.connectors) {
    if (isBuiltIn(connector)) {
      builtIn.push_back(&connector);
    } else if (connector.available) {
      others.push_back(&connector);
    }
  }
  auto rank = [](const ConnectorStatus *connector) {
    return std::find(builtInOrder.begin(), builtInOrder.end(), connector->kind) -
           builtInOrder.begin();
  };
  // Stable, so connectors of the same kind keep the daemon's order. `isBuiltIn` has already
  // ensured that `rank` finds the kind.
  std::stable_sort(builtIn.begin(), builtIn.end(),
                   [&](auto *a, auto *b) { return rank(a) < rank(b); });
  std::vector<AgentCard> result;
  for (const auto *connector : builtIn) {
    result.push_back(card(*connector, settings, apps));
  }
  for (const auto *connector : others) {
    result.push_back(card(*connector, settings, apps));
  }
  return result;
}

AgentCard card(const ConnectorStatus &connector, const std::optional<HostSettings> &settings,
               const DesktopApps &apps) {
  AgentCard result;
  result.key = connector.key();
  result.connector = connector;
  // True once the desktop app, the command line or an available connector shows that the agent is
  // here; it steers the status line and the notes below.
  bool installed = false;
  if (connector.kind == "claude" || connector.kind == "codex") {
    const auto *spec = specFor(connector.kind);
    if (auto app = apps.find(connector.kind); app != apps.end()) {
      result.buttons.push_back(
          {"打开桌面应用", AgentCard::Action::openDesktop(app->second.target)});
      installed = true;
    } else if (spec) {
      result.buttons.push_back({"安装桌面应用", AgentCard::Action::install(spec->installURL)});
      // With no desktop app detected, an available connector still counts as installed, even if
      // the settings name no binary.
      installed = connector.available;
    }
    bool commandLine = connector.available;
    if (settings) {
      commandLine = connector.kind == "claude" ? settings->claudeBinary.has_value()
                                               : settings->codexBinary.has_value();
    }
    if (commandLine) {
      result.buttons.push_back({"在终端中打开", AgentCard::Action::openTerminal()});
      installed = true;
    } else if (auto url = cliInstallURLs().find(connector.kind); url != cliInstallURLs().end()) {
      result.buttons.push_back({"安装命令行版", AgentCard::Action::install(url->second)});
    }
    // Without settings the state of the hooks is unknown, so no note is shown.
    if (connector.kind == "claude" && installed && settings && !settings->claudeHooksInstalled) {
      result.note = hooksNote;
    }
  } else if (connector.kind == "acp") {
    if (connector.available) {
      result.buttons.push_back({"在终端中打开", AgentCard::Action::openTerminal()});
      installed = true;
    }
  } else {
    result.note = ownInterfaceNote;
    installed = connector.available;
  }
  std::tie(result.status, result.tone) = statusLine(connector, installed);
  // Comes last so that it replaces a note set above: for a disabled agent this one matters more
  // than missing hooks.
  if (installed && !connector.enabled) {
    result.note = disabledNote;
  }
  return result;
}

std::pair<std::string, AgentCard::Tone> statusLine(const ConnectorStatus &connector,
                                                   bool installed) {
  using Tone = AgentCard::Tone;
  // The order of the tests is the order of precedence: a disabled connector with health "error"
  // reads as disabled, and health is looked at only once the connector is available.
  if (!installed) {
    return {"未安装", Tone::muted};
  }
  if (!connector.enabled) {
    return {"已停用", Tone::muted};
  }
  if (!connector.available) {
    return {"已安装，还没有会话", Tone::ok};
  }
  if (connector.health == "degraded") {
    return {"需要处理 · " + connector.summary, Tone::warning};
  }
  if (connector.health == "error") {
    return {"出错 · " + connector.summary, Tone::error};
  }
  // A count of 3 is added to the text; a missing or zero count gives the plain line below.
  if (connector.taskCount && *connector.taskCount > 0) {
    return {"可以使用 · " + std::to_string(*connector.taskCount) + " 个任务", Tone::ok};
  }
  return {"可以使用", Tone::ok};
}

DesktopApps matchApps(const std::vector<ApplicationEntry> &entries) {
  DesktopApps result;
  // The id pass covers the whole list before names are tried. If an entry named "Claude" with an
  // unrelated id precedes one with id "claude-desktop.desktop", the second is chosen.
  for (bool byId : {true, false}) {
    for (const auto &entry : entries) {
      for (const auto &spec : desktopApps()) {
        // Keeps the first match of a kind and stops the name pass from replacing one found by id.
        if (result.contains(spec.kind)) {
          continue;
        }
        if (byId ? spec.matchesAppId(entry.appId) : spec.matchesName(entry.name)) {
          result[spec.kind] = DesktopApp{entry.name, entry.target};
        }
      }
    }
  }
  return result;
}

DesktopApps parseStartApps(std::string_view output) {
  std::vector<ApplicationEntry> entries;
  for (auto line : lines(output)) {
    auto parts = fields(line);
    // Drops lines without an id. "Claude\t  " does have two fields, but the second is empty after
    // trimming.
    if (parts.size() != 2 || parts[1].empty()) {
      continue;
    }
    auto target = PlatformPath::isAbsolute(parts[1]) ? parts[1] : "shell:AppsFolder\\" + parts[1];
    entries.push_back({parts[0], parts[1], std::move(target)});
  }
  return matchApps(entries);
}

std::vector<ApplicationEntry> scanApplications(const Environment &environment) {
  std::vector<std::filesystem::path> roots;
  if (auto home = environmentPath(environment, "XDG_DATA_HOME")) {
    // HOME is consulted only when XDG_DATA_HOME is unset or empty; with neither, just the shared
    // folders are scanned.
    roots.emplace_back(*home);
  } else if (auto user = environmentPath(environment, "HOME")) {
    roots.push_back(std::filesystem::path(*user) / ".local" / "share");
  }
  auto dirs = environmentPath(environment, "XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  for (const auto &dir : text::splitDroppingEmpty(dirs, ":")) {
    roots.emplace_back(dir);
  }

  std::vector<ApplicationEntry> result;
  // Shared by all roots, which is what lets an earlier folder take precedence over a later one.
  std::set<std::string> seen;
  for (const auto &root : roots) {
    auto folder = root / "applications";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // The error_code forms keep a missing or unreadable folder from throwing; an error ends the
    // walk of this root, and the files gathered so far are still used.
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(error)) {
        files.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting makes the first match in `matchApps` the same on
    // each run.
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
      // The desktop-file id: the path below the folder with "/" turned into "-".
      auto id = file.lexically_relative(folder).generic_string();
      // "kde/foo.desktop" becomes "kde-foo.desktop".
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is recorded before the file is read, so a hidden entry in the user's folder also
      // suppresses the visible system entry of that id.
      if (!seen.insert(id).second) {
        continue;
      }
      auto entry = readDesktopFile(file);
      if (!entry || entry->hidden) {
        continue;
      }
      result.push_back({entry->name, id, file.string()});
    }
  }
  return result;
}

DesktopApps detectDesktopApps(const Environment &environment) {
  return matchApps(scanApplications(environment));
}

bool open(const std::string &target) {
  SpawnOptions options;
  // The path must be absolute as well, so a web address that happens to end in ".desktop" goes to
  // `xdg-open`.
  if (target.ends_with(".desktop") && PlatformPath::isAbsolute(target)) {
    options.arguments = {"gio", "launch", target};
  } else {
    options.arguments = {"xdg-open", target};
  }
  // The app started is the person's own: no task tool variable of an agent whose shell started
  // the tray goes with it.
  options.environment = ChildProcess::environmentFor(std::nullopt, System::currentEnvironment());
  options.standardInput = SpawnOptions::Stream::null;
  options.standardOutput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::null;
  try {
    auto child = System::spawnProcess(options);
    auto status = System::collectExitStatus(child.processId, true);
    // A missing exit status counts as failure.
    return status && status->success();
  } catch (const std::exception &) {
    // A tool that cannot be started is reported like one that failed, so callers have a single
    // result to check.
    return false;
  }
}

} // namespace AgentLauncher
} // namespace kestro
