/*
 * Loads AgentSettings from prepared key-value stores and checks both what the settings answer and
 * what reaches the store. Loading fills in defaults and migrates the older connector list in
 * memory, while the import start is the one value it writes by itself. Later changes reach the
 * store through the persist methods or the import switch. Most tests look at the raw keys of a
 * shared in-memory store; those about migration to disk and unreadable files use a real JSON file.
 * Calling load() again on the same store plays the part of a restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent_core/settings/AgentSettings.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;
using States = std::map<ConnectorKind, bool>;

// Passed in instead of being taken from the environment, so the default paths and the expansion of
// ~ come out the same on every machine.
const std::string home = "/home/ada";

// Holds the store and the clock outside the settings, so a test can prepare keys before a load,
// inspect them afterwards and load again from the same state.
class Settings : public ::testing::Test {
protected:
  // Builds a new AgentSettings each time, which reads the store as it is now. Without an argument
  // it takes the in-memory store current at the time of the call, so a test may replace that
  // member between loads.
  std::unique_ptr<AgentSettings> load(std::shared_ptr<KeyValueStore> store = nullptr) {
    if (!store) {
      store = memory;
    }
    return std::make_unique<AgentSettings>(store, clock, home);
  }

  std::shared_ptr<InMemoryKeyValueStore> memory = std::make_shared<InMemoryKeyValueStore>();
  // Stands still until a test advances it, so a time noted during a load can be compared with
  // wallNow() for exact equality.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(Settings, AnEmptyStoreGivesTheDefaultsAndOnlyTheImportStartIsWritten) {
  auto settings = load();
  EXPECT_EQ(settings->relayURLString.get(), AgentSettings::defaultRelayURL);
  EXPECT_FALSE(settings->developerMode.get());
  EXPECT_TRUE(settings->persistsRelayURL.get());
  EXPECT_EQ(settings->codexHomePath.get(), "/home/ada/.codex");
  EXPECT_EQ(settings->projectsRootPath.get(), "/home/ada/KestroProjects");
  EXPECT_EQ(settings->pollInterval.get(), std::chrono::seconds(2));
  EXPECT_TRUE(settings->claudeDesktopSyncEnabled.get());
  EXPECT_EQ(settings->claudeDesktopSyncSince.get(), clock->wallNow());
  EXPECT_TRUE(settings->connectorStates.get().empty());
  EXPECT_TRUE(settings->acpEnabledOverrides.get().empty());

  // Defaults are not written on load, so a missing key goes on meaning that nothing was chosen.
  for (std::string_view key :
       {AgentSettings::Key::relayURL, AgentSettings::Key::developerMode,
        AgentSettings::Key::codexHome, AgentSettings::Key::pollInterval,
        AgentSettings::Key::projectsRoot, AgentSettings::Key::claudeDesktopSync,
        AgentSettings::Key::connectorEnabled, AgentSettings::Key::enabledConnectors,
        AgentSettings::Key::acpEnabled}) {
    EXPECT_FALSE(memory->object(std::string(key))) << key;
  }
  // The default for the import start is the present moment, so it has to be stored at once;
  // otherwise each load would move it forward.
  EXPECT_EQ(memory->date("claudeDesktopSyncSince"), KeyValueDate::from(clock->wallNow()));
}

TEST_F(Settings, APollIntervalThatIsNotAPositiveNumberGivesTwoSeconds) {
  using std::chrono::milliseconds;
  // Zero and negative numbers fail by value, the text "7" by type, as it is not converted.
  // Fractions survive: 2.5 seconds become 2500 ms.
  const std::vector<std::pair<KeyValue, Duration>> cases{{KeyValue(0), milliseconds(2000)},
                                                         {KeyValue(-5), milliseconds(2000)},
                                                         {KeyValue("7"), milliseconds(2000)},
                                                         {KeyValue(7), milliseconds(7000)},
                                                         {KeyValue(2.5), milliseconds(2500)}};
  for (const auto &[stored, expected] : cases) {
    memory->set(stored, "pollInterval");
    EXPECT_EQ(load()->pollInterval.get(), expected);
  }
}

TEST_F(Settings, ConnectorStatesComeFromTheNewKeyOrAreMigratedFromTheOldList) {
  using A = KeyValue::Array;
  using D = KeyValue::Dictionary;
  // An empty optional stands for a key that is absent from the store, which differs from an empty
  // dictionary or list.
  struct Case {
    std::optional<KeyValue> connectorEnabled;
    std::optional<KeyValue> enabledConnectors;
    States expected;
  };
  // Has no entry for dsh, since the old list cannot say whether that kind was switched off or
  // simply not known.
  const States allOff{{ConnectorKind::codex, false},
                      {ConnectorKind::claude, false},
                      {ConnectorKind::hermes, false},
                      {ConnectorKind::pi, false},
                      {ConnectorKind::openclaw, false}};
  States codexOnly = allOff;
  codexOnly[ConnectorKind::codex] = true;
  // One value of the wrong type spoils its whole container. {"codex": "yes"} is therefore passed
  // over and the old list decides, giving codexOnly, while the list ["codex", 1] is unusable too
  // and leaves no states at all. That is not the same as an empty list, which is valid and turns
  // the five older kinds off.
  const std::vector<Case> cases{
      // acp and names that are no kind are dropped.
      {KeyValue(D{{"codex", false}, {"acp", true}, {"emacs", true}}),
       std::nullopt,
       {{ConnectorKind::codex, false}}},
      {KeyValue(D{{"dsh", true}}), KeyValue(A{"codex"}), {{ConnectorKind::dsh, true}}},
      // A dictionary of Booleans, even an empty one, wins over the old list.
      {KeyValue(D{}), KeyValue(A{"codex"}), {}},
      // The old list: the five older kinds on or off, no entry for dsh.
      {std::nullopt, KeyValue(A{"codex", "acp", "dsh"}), codexOnly},
      {std::nullopt, KeyValue(A{}), allOff},
      {KeyValue(D{{"codex", "yes"}}), KeyValue(A{"codex"}), codexOnly},
      {std::nullopt, KeyValue(A{"codex", 1}), {}},
      {std::nullopt, KeyValue("codex"), {}},
  };
  for (const auto &each : cases) {
    // A store of its own for each case, so nothing written by an earlier load carries over.
    memory = std::make_shared<InMemoryKeyValueStore>();
    memory->set(each.connectorEnabled, "connectorEnabled");
    memory->set(each.enabledConnectors, "enabledConnectors");
    EXPECT_EQ(load()->connectorStates.get(), each.expected);
    // Loading writes neither key back.
    EXPECT_EQ(memory->object("connectorEnabled"), each.connectorEnabled);
  }
}

TEST_F(Settings, TheMigrationReachesTheFileWithTheNextConnectorWrite) {
  TempDir dir{"kestro-settings"};
  const auto url = dir / "Kestro" / "settings.json";
  // The file has the old list alone, so the states checked next can come from nowhere but the
  // migration in memory.
  dir.write("Kestro/settings.json",
            R"({"enabledConnectors": ["claude", "acp"], "acpEnabled": {"goose": false}})");
  ::chmod((dir / "Kestro").c_str(), 0755);
  auto settings = load(std::make_shared<JSONFileKeyValueStore>(url));
  EXPECT_EQ(settings->connectorStates.get().at(ConnectorKind::claude), true);
  EXPECT_EQ(settings->connectorStates.get().at(ConnectorKind::codex), false);
  EXPECT_EQ(settings->acpEnabledOverrides.get(), (std::map<std::string, bool>{{"goose", false}}));

  // Takes the full set of enabled kinds, so a kind that is not named is stored as off. acp is
  // passed on purpose: it must show up under neither key.
  settings->persistEnabledConnectors({ConnectorKind::claude, ConnectorKind::acp});
  const json file = json::parse(readFile(url));
  // dsh, left out by the migration, gets an explicit false here, which makes six entries.
  EXPECT_EQ(file["connectorEnabled"], (json{{"claude", true},
                                            {"codex", false},
                                            {"dsh", false},
                                            {"hermes", false},
                                            {"openclaw", false},
                                            {"pi", false}}));
  // The old list is kept in step with the new key, again without acp.
  EXPECT_EQ(file["enabledConnectors"], json::array({"claude"}));
  // JSON has no date type, so the file holds a marked text.
  EXPECT_TRUE(file["claudeDesktopSyncSince"].get<std::string>().starts_with("@date:"));
  struct stat info {};
  ::stat(url.c_str(), &info);
  // st_mode also carries the file type; the mask leaves just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::stat((dir / "Kestro").c_str(), &info);
  // The folder was given 0755 above, so 0700 shows that a write tightens a folder that already
  // exists.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The next load takes the new key and the same start of the import.
  auto reloaded = load(std::make_shared<JSONFileKeyValueStore>(url));
  EXPECT_EQ(reloaded->connectorStates.get().size(), 6u);
  EXPECT_EQ(reloaded->connectorStates.get().at(ConnectorKind::dsh), false);
  // The start is read back from the file, where it went through its text form without losing
  // precision.
  EXPECT_EQ(reloaded->claudeDesktopSyncSince.get(), settings->claudeDesktopSyncSince.get());
}

TEST_F(Settings, PersistWritesTheScalarsAndLeavesARelayFromTheEnvironmentOut) {
  auto settings = load();
  settings->relayURLString.set("http://127.0.0.1:8787");
  // With this off, persist() skips the relay address although the setting itself holds a new one.
  settings->persistsRelayURL.set(false);
  settings->developerMode.set(true);
  settings->pollInterval.set(std::chrono::seconds(5));
  settings->projectsRootPath.set("@date:7");
  settings->persist();
  EXPECT_FALSE(memory->object("relayURL"));
  EXPECT_EQ(memory->boolean("developerMode"), true);
  EXPECT_EQ(memory->doubleValue("pollInterval"), 5.0);
  // persist() writes scalars that still have their default too, not just the changed ones.
  EXPECT_EQ(memory->string("codexHome"), "/home/ada/.codex");
  // Connector states have a persist method of their own; this one must not turn a missing key into
  // a stored choice.
  EXPECT_FALSE(memory->object("connectorEnabled"));

  settings->persistsRelayURL.set(true);
  settings->persist();
  EXPECT_EQ(memory->string("relayURL"), "http://127.0.0.1:8787");
  // A projects root that looks like a date stays a text.
  EXPECT_EQ(load()->projectsRootPath.get(), "@date:7");
}

TEST_F(Settings, TheClaudeImportSwitchWritesOnlyOnChangeAndRestartsWhenTurnedOn) {
  auto settings = load();
  const WallTime loadedAt = settings->claudeDesktopSyncSince.get();
  // Takes away the start that load() has just written, so if the key turns up again it was the
  // switch that wrote it.
  memory->set(std::nullopt, "claudeDesktopSyncSince");

  // The import is already on by default, so this is no change and neither key may appear.
  settings->setClaudeDesktopSyncEnabled(true);
  EXPECT_FALSE(memory->object("claudeDesktopSync"));
  EXPECT_FALSE(memory->object("claudeDesktopSyncSince"));

  // Moves the clock so that a restarted import can be told from one that kept loadedAt.
  clock->advance(std::chrono::hours(1));
  settings->setClaudeDesktopSyncEnabled(false);
  EXPECT_EQ(memory->boolean("claudeDesktopSync"), false);
  // Switching off stores the flag alone; the start keeps its value and is not written.
  EXPECT_EQ(settings->claudeDesktopSyncSince.get(), loadedAt);
  EXPECT_FALSE(memory->object("claudeDesktopSyncSince"));

  settings->setClaudeDesktopSyncEnabled(true);
  EXPECT_EQ(memory->boolean("claudeDesktopSync"), true);
  // Switching on again begins from now, one hour after loadedAt, and stores that new start.
  EXPECT_EQ(settings->claudeDesktopSyncSince.get(), clock->wallNow());
  EXPECT_EQ(memory->date("claudeDesktopSyncSince"), KeyValueDate::from(clock->wallNow()));
}

// The import start is read back from the file: a date the wall clock cannot hold (a hand-edited
// or damaged file) counts as none, so the load starts afresh instead of converting it.
TEST_F(Settings, AnImportStartBeyondTheWallClocksReachIsTakenAsNoneAndWrittenAfresh) {
  // 1e10 is finite but still too far: counted from 978307200 s after 1970 it gives about 1.098e10
  // s, while a clock of 64-bit nanoseconds ends near 9.22e9 s. The last value is a real date
  // rather than a text, so both forms go through the range check.
  const std::vector<KeyValue> stored{KeyValue("@date:1e300"), KeyValue("@date:-1e300"),
                                     KeyValue("@date:inf"),   KeyValue("@date:nan"),
                                     KeyValue("@date:1e10"),  KeyValue(KeyValueDate{-1e12})};
  for (const KeyValue &value : stored) {
    const std::string shown = value.toJSON().dump();
    memory->set(value, "claudeDesktopSyncSince");
    // The raw value is in the store, yet the date reader answers none, and the load below then
    // treats the start as never written.
    EXPECT_FALSE(memory->date("claudeDesktopSyncSince")) << shown;
    auto settings = load();
    EXPECT_EQ(settings->claudeDesktopSyncSince.get(), clock->wallNow()) << shown;
    EXPECT_EQ(memory->date("claudeDesktopSyncSince"), KeyValueDate::from(clock->wallNow()))
        << shown;
  }
  // The farthest dates it can hold still read as they are.
  memory->set(KeyValue("@date:-1e9"), "claudeDesktopSyncSince");
  // 978307200 - 1e9 is -21692800, a moment before 1970, so a negative wall time must be read and
  // not mistaken for a missing one.
  EXPECT_EQ(load()->claudeDesktopSyncSince.get(), KeyValueDate{-1e9}.wallTime());
}

TEST_F(Settings, ObserversHearOfChangesOnly) {
  auto settings = load();
  int heard = 0;
  auto subscription = settings->projectsRootPath.observe([&](const std::string &) { ++heard; });
  // Setting an equal value is not a change, so the observer stays silent.
  settings->projectsRootPath.set(settings->projectsRootPath.get());
  EXPECT_EQ(heard, 0);
  settings->projectsRootPath.set("/work");
  EXPECT_EQ(heard, 1);
  settings->persistAcpEnabled({});
  int acpHeard = 0;
  auto acp = settings->acpEnabledOverrides.observe([&](const auto &) { ++acpHeard; });
  // The map is already empty, so this call is not heard; the next one adds goose and accounts for
  // the single notification.
  settings->persistAcpEnabled({});
  settings->persistAcpEnabled({{"goose", true}});
  EXPECT_EQ(acpHeard, 1);
  EXPECT_EQ(memory->dictionary("acpEnabled"), (KeyValue::Dictionary{{"goose", KeyValue(true)}}));
}

TEST_F(Settings, DerivedRelayAndCodexHome) {
  auto settings = load();
  // Surrounding white space is trimmed before the check. Plain http passes for the loopback
  // address but not for relay.example.org, which needs https; blank text and text without a scheme
  // give no address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> relays{
      {"  http://127.0.0.1:8787\n", "http://127.0.0.1:8787"},
      {"https://relay.example.org", "https://relay.example.org"},
      {"http://relay.example.org", std::nullopt},
      {"   ", std::nullopt},
      {"relay", std::nullopt}};
  for (const auto &[text, expected] : relays) {
    settings->relayURLString.set(text);
    EXPECT_EQ(settings->relayURL(), expected) << text;
  }
  // The tilde is expanded when it stands alone or before a slash. "~ada/codex" names another form
  // and stays as typed.
  const std::vector<std::pair<std::string, std::string>> homes{{"~", "/home/ada"},
                                                               {"~/codex", "/home/ada/codex"},
                                                               {"/opt/codex", "/opt/codex"},
                                                               {"~ada/codex", "~ada/codex"}};
  for (const auto &[typed, expected] : homes) {
    settings->codexHomePath.set(typed);
    EXPECT_EQ(settings->codexHomeURL(), expected) << typed;
  }
}

TEST_F(Settings, ASettingsFileThatCannotBeReadIsNeverReplacedByTheDefaults) {
  TempDir dir{"kestro-settings"};
  const std::filesystem::path url = dir / "settings.json";
  // developerMode is true here and false by default, so the last check can tell values read from
  // the file from defaults.
  const std::string saved = R"({"relayURL": "wss://relay.example.org", "developerMode": true})";
  dir.write("settings.json", saved);
  const std::filesystem::path loop = dir / "loop.json";
  // The link points to itself, so opening it fails whatever rights the user has.
  std::filesystem::create_symlink("loop.json", loop);

  struct Case {
    const char *name;
    std::filesystem::path file;
  };
  // A file without read rights stops only a user who is not root; a loop of links stops anyone.
  for (const Case &c : {Case{"no right to read", url}, Case{"a loop of links", loop}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::permissions(url, std::filesystem::perms::none);
    // When this round is skipped the rights stay off for the moment; the round with the loop of
    // links takes them away again and restores them at its end.
    if (c.file == url && std::ifstream(url).is_open()) {
      continue; // root reads it all the same
    }
    ::testing::internal::CaptureStderr();
    auto store = std::make_shared<JSONFileKeyValueStore>(c.file);
    // The start writes the import start of the desktop sync.
    auto settings = load(store);
    // The failed write of the import start does not stop the load, but a change that is asked for
    // must report that it could not be saved.
    EXPECT_THROW(settings->setClaudeDesktopSyncEnabled(false), SettingsSaveError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings->relayURLString.get(), AgentSettings::defaultRelayURL);
    EXPECT_TRUE(settings->claudeDesktopSyncEnabled.get()) << "nothing changed that is not stored";
    // The rights have to come back before readFile(), which could not open the file otherwise.
    std::filesystem::permissions(url, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
    EXPECT_EQ(readFile(url), saved);
    // The link is still a link, so the failed save did not put a regular file in its place.
    EXPECT_EQ(std::filesystem::read_symlink(loop), "loop.json");
  }

  // Once it can be read again, the settings are all there.
  auto settings = load(std::make_shared<JSONFileKeyValueStore>(url));
  EXPECT_EQ(settings->relayURLString.get(), "wss://relay.example.org");
  EXPECT_TRUE(settings->developerMode.get());
}

} // namespace
} // namespace kestro::testing
