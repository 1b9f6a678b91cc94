/*
 * Writes and deletes the files that register the host with the user's session, and drives
 * `systemctl --user` to match them. The object keeps only its inputs (paths, environment, tool
 * runner, spawner), so what is installed is read back from disk or from systemd on each call.
 * Paths come from the stored environment through `configHome` and `dataHome`, file texts from
 * StartupFiles, and tool calls go through `systemctl`. Where `mode` gives `scheduledTask`,
 * `installTask` has to come before `runTask`; otherwise `startDetached` starts the daemon.
 */
#include "host_kit/install/ServiceInstaller.hpp"

#include <ctime>
#include <stdexcept>

#include "host_kit/install/InstallFiles.hpp"
#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/install/StartupFiles.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/PlatformTexts.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// A variable set to "" comes back as an empty string, not as nothing, so callers that want a real
// value test for emptiness themselves.
std::optional<std::string> value(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  return found != environment.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

bool switchedOn(const Environment &environment, const std::string &name) {
  return value(environment, name) == "1";
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback below home.
fs::path xdgFolder(const Environment &environment, const std::string &name, const fs::path &home,
                   const fs::path &fallback) {
  auto set = value(environment, name);
  // A relative value is passed over, as the XDG base directory rules ask; taken as it stands, it
  // would depend on the working directory of whichever process reads it.
  if (set && PlatformPath::isAbsolute(*set)) {
    return *set;
  }
  // `fallback` has to be relative: joining an absolute path would drop `home`.
  return home / fallback;
}

// The programs and shared libraries of the program folder, in bytes; old copies left by an
// update do not count.
std::uintmax_t programBytes(const fs::path &folder) {
  // Only the top level of the folder is counted. An error while listing ends the loop and gives
  // the sum so far, and a file whose size cannot be read adds nothing.
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code statusError;
    const fs::file_status status = entry->status(statusError);
    if (statusError || !fs::is_regular_file(status) || OldCopies::isOldCopyName(name)) {
      continue;
    }
    const bool program = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    // Shared libraries often lack the execute bit, so they are recognised by name as well:
    // "libx.so" by its ending, "libx.so.1" by the ".so." inside it.
    const bool library = name.ends_with(".so") || name.find(".so.") != std::string::npos;
    if (!program && !library) {
      continue;
    }
    std::error_code sizeError;
    const std::uintmax_t size = entry->file_size(sizeError);
    if (!sizeError) {
      total += size;
    }
  }
  return total;
}

// Today in the local time zone as "yyyyMMdd".
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // `localtime_r` fills the caller's own struct, so other threads converting times cannot
  // overwrite the result as they could with `localtime`.
  localtime_r(&now, &local);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// No content, text that does not parse and JSON that is not an object all give an empty object. A
// damaged entry therefore never blocks `installAppEntry`, which fills the object anew, and
// `readAppEntryString` simply finds no value in it.
Json loadEntry(const fs::path &file) {
  auto content = InstallFiles::read(file);
  if (!content) {
    return Json::object();
  }
  try {
    Json parsed = ProtocolJSON::parse(*content);
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception &) {
    return Json::object();
  }
}

} // namespace

std::string_view ServiceInstaller::toWire(Mode mode) {
  return mode == Mode::scheduledTask ? "scheduledTask" : "detached";
}

const std::vector<std::string> &ServiceInstaller::serviceEnvironmentKeys() {
  static const std::vector<std::string> keys = {"KESTRO_RELAY_URL", "KESTRO_DOWNLOAD_BASE",
                                                "KESTRO_ALLOW_INSECURE_DOWNLOAD", "XDG_DATA_HOME",
                                                "XDG_CONFIG_HOME"};
  return keys;
}

const std::vector<std::string> &ServiceInstaller::proxyEnvironmentKeys() {
  // Both spellings are listed because Linux programs differ in which one they read. Each is copied
  // under its own name, so none is turned into another.
  static const std::vector<std::string> keys = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  return keys;
}

ServiceInstaller::ServiceInstaller(HostPaths paths, Environment environment, ToolRunner run,
                                   DetachedSpawner spawn)
    : paths_(std::move(paths)), environment_(std::move(environment)), run_(std::move(run)),
      spawn_(spawn ? std::move(spawn) : DetachedSpawner(DetachedSpawn::spawn)) {
  // The test is on the member, since the parameter `run` has been moved from by now. Failing here
  // keeps an empty runner from surfacing only at the first tool call.
  if (!run_) {
    throw std::invalid_argument("ServiceInstaller needs a tool runner");
  }
}

ServiceInstaller::ServiceInstaller(HostPaths paths, Environment environment,
                                   std::shared_ptr<Clock> clock)
    : ServiceInstaller(std::move(paths), std::move(environment),
                       systemToolRunner(std::move(clock))) {}

fs::path ServiceInstaller::configHome() const {
  return xdgFolder(environment_, "XDG_CONFIG_HOME", paths_.home, ".config");
}

fs::path ServiceInstaller::dataHome() const {
  return xdgFolder(environment_, "XDG_DATA_HOME", paths_.home, fs::path(".local") / "share");
}

fs::path ServiceInstaller::serviceUnitFile() const {
  return configHome() / "systemd" / "user" / std::string(taskName);
}

fs::path ServiceInstaller::serviceEnvironmentFile() const {
  return configHome() / "kestro" / "daemon.env";
}

// Replaces the whole file, so a variable that is no longer set disappears from it. The first loop
// picks the same entries as `daemonEnvironment` and should change together with it; a vector of
// pairs keeps the order of the key lists. Values with a line break are dropped later, by
// `StartupFiles::environmentFile`.
void ServiceInstaller::writeServiceEnvironment() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto &key : serviceEnvironmentKeys()) {
    if (auto set = value(environment_, key); set && !set->empty()) {
      entries.emplace_back(key, *set);
    }
  }
  for (const auto &key : proxyEnvironmentKeys()) {
    if (auto set = value(environment_, key); set && !set->empty()) {
      entries.emplace_back(key, *set);
    }
  }
  InstallFiles::write(serviceEnvironmentFile(), StartupFiles::environmentFile(entries));
}

fs::path ServiceInstaller::trayAutostartFile() const {
  return configHome() / "autostart" / "kestro-tray.desktop";
}

fs::path ServiceInstaller::appEntryFile() const {
  return configHome() / "kestro" / "uninstall-entry.json";
}

fs::path ServiceInstaller::startMenuShortcut() const {
  return dataHome() / "applications" / "kestro.desktop";
}

Awaitable<ProcessResult> ServiceInstaller::systemctl(std::vector<std::string> arguments) const {
  // The copy lives in the coroutine frame, so the callable stays alive while the tool runs and
  // this coroutine is suspended.
  ToolRunner run = run_;
  // Callers pass only the verb and its operands: {"start", "kestro.service"} runs as `systemctl
  // --user start kestro.service`. The status is returned unjudged, so each caller decides whether
  // a failure matters.
  arguments.insert(arguments.begin(), "--user");
  ProcessResult result = co_await run("systemctl", std::move(arguments));
  co_return result;
}

Awaitable<ServiceInstaller::Mode> ServiceInstaller::mode() const {
  if (environment_.contains("KESTRO_NO_SCHEDULED_TASK")) {
    co_return Mode::detached;
  }
  const bool answers = co_await userManagerAnswers();
  co_return answers ? Mode::scheduledTask : Mode::detached;
}

Awaitable<bool> ServiceInstaller::userManagerAnswers() const {
  // The command has to reach the user manager to answer, so its exit status shows whether there is
  // one; the printed variables are not used.
  std::vector<std::string> arguments = {"show-environment"};
  ProcessResult result = co_await systemctl(std::move(arguments));
  co_return result.status == 0;
}

Environment ServiceInstaller::daemonEnvironment() const {
  Environment handedOn;
  for (const auto &key : serviceEnvironmentKeys()) {
    auto set = value(environment_, key);
    if (set && !set->empty()) {
      handedOn[key] = *set;
    }
  }
  return handedOn;
}

Awaitable<bool> ServiceInstaller::taskInstalled() const {
  std::vector<std::string> arguments = {"is-enabled", "--quiet", std::string(taskName)};
  ProcessResult result = co_await systemctl(std::move(arguments));
  // Any non-zero status reads as false, so a disabled unit and a systemctl that could not do its
  // work are not told apart.
  co_return result.status == 0;
}

// Works in a fixed order: check both paths, write the environment file, write the unit, reload,
// enable. Since both checks come before the first write, a refused path leaves the disk as it was.
// A failing tool throws after the files are written, and they stay. `windowedBinary` is taken by
// value so that the coroutine frame owns it; a reference could dangle if the body runs after the
// caller's string is gone.
Awaitable<void> ServiceInstaller::installTask(std::string windowedBinary,
                                              bool renewEnvironment) const {
  if (!StartupFiles::unitProgramIsValid(windowedBinary)) {
    throw ServiceError("程序路径 " + windowedBinary +
                       std::string(PlatformTexts::logonUnitRefusesPath));
  }
  const std::vector<std::string> arguments = {"daemon"};
  const std::string environmentFile = serviceEnvironmentFile().string();
  if (!StartupFiles::unitProgramIsValid(environmentFile)) {
    throw ServiceError("配置文件 " + environmentFile +
                       std::string(PlatformTexts::logonUnitRefusesPath));
  }
  std::error_code missing;
  // If looking for the file fails, `exists` returns false without throwing, and the environment
  // file is written as if there were none.
  if (renewEnvironment || !fs::exists(serviceEnvironmentFile(), missing)) {
    writeServiceEnvironment();
  }
  InstallFiles::write(
      serviceUnitFile(),
      StartupFiles::serviceUnit(windowedBinary, arguments, build::homePageURL, environmentFile));
  // The user manager works from the unit text it has loaded. Without the reload, a later `runTask`
  // could start the daemon with the previous command line.
  std::vector<std::string> reload = {"daemon-reload"};
  ProcessResult reloaded = co_await systemctl(std::move(reload));
  check(reloaded, "systemctl --user daemon-reload");
  std::vector<std::string> enable = {"enable", std::string(taskName)};
  ProcessResult enabled = co_await systemctl(std::move(enable));
  check(enabled, "systemctl --user enable " + std::string(taskName));
}

// Enabling a unit only arranges for the next logon; this starts it in the current session. The
// unit file must already be installed.
Awaitable<void> ServiceInstaller::runTask() const {
  std::vector<std::string> start = {"start", std::string(taskName)};
  ProcessResult started = co_await systemctl(std::move(start));
  check(started, "systemctl --user start " + std::string(taskName));
}

Awaitable<void> ServiceInstaller::endTask() const {
  std::vector<std::string> stop = {"stop", std::string(taskName)};
  co_await systemctl(std::move(stop));
}

// Does not stop a running daemon; that is the job of `endTask`. `disable` runs first, while the
// unit file it refers to still exists.
Awaitable<void> ServiceInstaller::removeTask(bool removeEnvironment) const {
  const fs::path unit = serviceUnitFile();
  std::vector<std::string> disable = {"disable", std::string(taskName)};
  co_await systemctl(std::move(disable));
  std::error_code ignored;
  // This is the link that enabling creates for the "WantedBy=default.target" line of
  // `StartupFiles::serviceUnit`. Deleting it by hand covers the case where `disable` could not
  // run; a change of target there has to be made here too.
  fs::remove(unit.parent_path() / "default.target.wants" / std::string(taskName), ignored);
  fs::remove(unit, ignored);
  // When the file is kept, a later `installTask` without `renewEnvironment` finds it and goes on
  // using the relay and proxy values stored in it.
  if (removeEnvironment) {
    fs::remove(serviceEnvironmentFile(), ignored);
  }
  // Comes last so that the manager drops the unit whose file has just gone.
  std::vector<std::string> reload = {"daemon-reload"};
  co_await systemctl(std::move(reload));
}

void ServiceInstaller::startDetached(const std::string &windowedBinary) const {
  // The program and its argument are passed separately, so a blank in the path needs no quoting,
  // unlike in the unit and desktop files.
  spawn_(windowedBinary, {"daemon"}, daemonEnvironment());
}

void ServiceInstaller::startTray(const std::string &windowedBinary) const {
  try {
    spawn_(windowedBinary, {"tray"}, {});
  } catch (const std::exception &) {
  }
}

std::optional<std::string> ServiceInstaller::readTrayAutostart() const {
  return InstallFiles::read(trayAutostartFile());
}

void ServiceInstaller::installTrayAutostart(const std::string &windowedBinary) const {
  const std::string wanted = StartupFiles::trayAutostartEntry(windowedBinary);
  // The whole text is compared, so a moved program or a changed template both lead to a rewrite. A
  // missing entry is an empty optional, which never equals a string.
  if (readTrayAutostart() == wanted) {
    return;
  }
  InstallFiles::write(trayAutostartFile(), wanted);
}

void ServiceInstaller::removeTrayAutostart() const {
  std::error_code ignored;
  fs::remove(trayAutostartFile(), ignored);
}

bool ServiceInstaller::shouldRegisterApp(const std::string &binary) const {
  if (switchedOn(environment_, "KESTRO_NO_APP_ENTRY")) {
    return false;
  }
  return PlatformPath::same(fs::path(binary).parent_path().string(), paths_.binDirectory.string());
}

// Loads the file anew on each call, so the answer reflects the last write. Numbers such as
// `NoModify` count as missing here, since only strings are returned.
std::optional<std::string> ServiceInstaller::readAppEntryString(std::string_view name) const {
  const Json entry = loadEntry(appEntryFile());
  auto found = entry.find(std::string(name));
  if (found == entry.end() || !found->is_string() ||
      found->get_ref<const std::string &>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

void ServiceInstaller::installAppEntry(const std::string &version) const {
  const std::string folder = PlatformPath::normalized(paths_.binDirectory.string());
  const std::string windowed = PlatformPath::join(folder, "kestrow");
  const std::string console = PlatformPath::join(folder, "kestro");
  const std::uintmax_t size = programBytes(folder);
  const fs::path file = appEntryFile();
  // Starting from the stored entry keeps keys that are not set below.
  Json entry = loadEntry(file);
  // Both old values must be read before the file is written. Read afterwards, the version would
  // always equal `version`, and an update would never refresh an existing menu entry.
  const std::optional<std::string> previousVersion = readAppEntryString("DisplayVersion");
  const std::optional<std::string> installDate = readAppEntryString("InstallDate");
  const std::string homePage = build::homePageURL;

  entry["DisplayName"] = "Kestro";
  entry["DisplayVersion"] = version;
  entry["Publisher"] = "Kestro";
  entry["DisplayIcon"] = windowed;
  entry["InstallLocation"] = folder;
  // An array of words, so that a program folder with blanks needs no quoting.
  entry["UninstallCommand"] = Json::array({console, "uninstall"});
  entry["URLInfoAbout"] = homePage;
  entry["HelpLink"] = homePage + std::string(PlatformTexts::installHelpPath);
  // The first install date survives updates; today's date is used only when none is stored.
  entry["InstallDate"] = installDate.value_or(localDate());
  entry["NoModify"] = 1;
  entry["NoRepair"] = 1;
  // In whole KiB, rounded down: 5,000,000 bytes give 4882.
  entry["EstimatedSize"] = size / 1024;
  InstallFiles::write(file, ProtocolJSON::encode(entry) + "\n");

  const fs::path shortcut = startMenuShortcut();
  std::error_code error;
  // On a first install `previousVersion` is empty and so differs from `version`, and the menu
  // entry is written.
  if (previousVersion == version && fs::exists(shortcut, error)) {
    return;
  }
  InstallFiles::write(shortcut, StartupFiles::applicationEntry(windowed, folder));
}

void ServiceInstaller::removeAppEntry() const {
  if (switchedOn(environment_, "KESTRO_NO_APP_ENTRY")) {
    return;
  }
  // The stored folder is the only sign of which installation owns the registrations; the menu
  // entry itself is not looked into. It is therefore read before anything is deleted, and another
  // folder's name there protects both files.
  const std::optional<std::string> location = readAppEntryString("InstallLocation");
  std::error_code ignored;
  if (location) {
    if (!PlatformPath::same(*location, paths_.binDirectory.string())) {
      return;
    }
    fs::remove(appEntryFile(), ignored);
  }
  fs::remove(startMenuShortcut(), ignored);
}

// With status 5 and the output "Unit not found.\n", the label "systemctl --user start
// kestro.service" gives "systemctl --user start kestro.service 失败（退出码 5）：Unit not found.".
void ServiceInstaller::check(const ProcessResult &result, std::string_view label) {
  if (result.status == 0) {
    return;
  }
  std::string message =
      std::string(label) + " 失败（退出码 " + std::to_string(result.status) + "）";
  const std::string output = text::trimmed(result.output);
  if (!output.empty()) {
    message += "：" + output;
  }
  throw ServiceError(message);
}

// A process that already has the log open keeps writing to the renamed file, so rotation has to
// happen before the daemon opens it.
void ServiceInstaller::rotateLog(const fs::path &file, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  // A missing log ends here through `error`. With `daemonLogLimit`, a file of exactly 10,485,760
  // bytes stays and one byte more moves it.
  if (error || size <= limit) {
    return;
  }
  fs::path rotated = file;
  // `+=` extends the file name itself, "daemon.log" to "daemon.log.1", where `/=` would name a
  // child of it.
  rotated += ".1";
  fs::remove(rotated, error);
  fs::rename(file, rotated, error);
}

} // namespace kestro
