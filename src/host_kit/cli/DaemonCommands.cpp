// The command words that work through the running daemon: up, pair, status, agents, phones,
// terminals and unpair. One admin request at a time over the admin socket.

#include <cmath>
#include <set>

#include "agent_core/host/PairedPhones.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/PairingDisplay.hpp"
#include "host_kit/cli/RelayCommand.hpp"
#include "host_kit/console/InternetTime.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SocketSupport.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"
#include "util/VisibleControls.hpp"

namespace kestro {

namespace {

// Kept short, since a status request is used to find out whether a daemon answers at all and is
// repeated while pair() waits.
constexpr Duration statusTimeout = std::chrono::seconds(5);
constexpr Duration longTimeout = std::chrono::seconds(60);
// Compared with the string's size, so bytes count and not characters: 256 bytes still go to the
// daemon, 257 do not.
constexpr std::size_t maxPhoneIdBytes = 256;

// Follows directly after Chinese words, so a known version brings its own leading space: "1.2"
// gives " 1.2", while an empty one gives the word for an old version.
std::string versionWords(const std::string &version) {
  return version.empty() ? std::string("旧版本") : " " + version;
}

} // namespace

DaemonControl Commands::control() const {
  return DaemonControl(paths_, environment_, ServiceInstaller(paths_, environment_, clock_),
                       output_, clock_);
}

void Commands::printAgents(const std::vector<ConnectorStatus> &statuses,
                           const std::optional<std::string> &codexServer) const {
  // Availability decides whether there is a list at all: with no agent found, even an enabled one
  // is left out in favour of the note.
  const bool anyAvailable = std::any_of(statuses.begin(), statuses.end(),
                                        [](const ConnectorStatus &s) { return s.available; });
  if (!anyAvailable) {
    output_.note("这台电脑上还没检测到 Agent（Claude Code、Codex 等）。装好后它们会自动出现。");
    return;
  }
  output_.print("Agent：");
  for (const auto &status : statuses) {
    // An enabled agent that is not available stays in the list, so its summary can be read; only
    // one that is neither is left out.
    if (!status.available && !status.enabled) {
      continue;
    }
    // Names, keys and summaries come from the daemon, so each passes through visibleControls()
    // before it reaches the terminal.
    output_.print(std::string("  ") + (status.enabled ? "●" : "○") + " " +
                  text::visibleControls(status.name) + " (" + text::visibleControls(status.key()) +
                  ") — " + text::visibleControls(status.summary));
    // Printed only beneath a Codex line that was itself shown; when that line is skipped above,
    // the app-server text goes with it.
    if (codexServer && status.kind == "codex") {
      output_.print("      " + text::visibleControls(*codexServer));
    }
  }
}

// True only when this call did the installing. up() relies on that to decide on a new agent check,
// so no Claude folder, hooks already there and a failed install all give false.
bool Commands::installClaudeHooksIfPresent() const {
  const AgentBinary::Context context{paths_.home.string(), environment_};
  const ClaudePaths claude(ClaudePaths::defaultClaudeHome(context), std::nullopt, context);
  std::error_code ec;
  if (!std::filesystem::is_directory(claude.claudeHome, ec)) {
    return false;
  }
  const std::filesystem::path support = paths_.dataDirectory;
  if (ClaudeHookInstaller::isInstalled(claude, support)) {
    return false;
  }
  try {
    ClaudeHookInstaller::install(claude, support);
    output_.ok("已在 " + claude.settingsFile().string() +
               " 装好 Kestro 的 Claude Code hooks（kestro uninstall 会移除）");
    return true;
  } catch (...) {
    output_.note("Claude Code hooks 没装上：" + describeForUser(std::current_exception()));
    return false;
  }
}

// Works in a fixed order: start the daemon, install the hooks, wait for an answer, replace a
// daemon of another version, show the agents, then pair. `status` is replaced along the way, so
// that the later steps judge the latest answer.
Awaitable<int> Commands::up(bool noPair) {
  // A socket folder the daemon will refuse (a link put in its place) is told now, in the
  // person's words, rather than after the wait for a daemon that cannot answer.
  std::exception_ptr folderProblem;
  try {
    HostPaths::makeSocketDirectory(paths_.adminSocketPath().parent_path());
  } catch (const System::SocketFolderRefused &) {
    folderProblem = std::current_exception();
  }
  if (folderProblem) {
    co_return fail(folderProblem);
  }
  const std::string binary = RunningProgram::executablePath();
  DaemonControl control = this->control();
  const bool logonTask = co_await control.usesLogonTask(binary);
  // Read before start(), as afterwards the lock would be held by the daemon just started and the
  // message would claim it had been running already.
  const bool wasRunning = control.lockState().held;
  std::exception_ptr failure;
  try {
    co_await control.start(binary, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return fail(failure);
  }
  if (logonTask) {
    output_.ok(PlatformTexts::upWithLogonTask);
  } else if (wasRunning) {
    output_.ok("后台已在运行");
  } else {
    output_.ok(PlatformTexts::upDetached);
  }
  const bool hooksInstalled = installClaudeHooksIfPresent();

  // A status returned here need not say `ready`, so that is tested separately below; no value ends
  // the command with 1.
  auto status = co_await control.waitForReady(DaemonControl::readyTimeout);
  if (!status) {
    output_.error("后台没有在 15 秒内起来。看看日志：kestro logs");
    co_return 1;
  }
  if (hooksInstalled && status->ready) {
    // A daemon that checked its agents before the hooks were there would keep saying they are
    // missing: it checks again now.
    try {
      AdminRequest request{AdminRequest::RedetectAgents{}};
      AdminResponse fresh = co_await send(std::move(request), longTimeout);
      if (fresh.status) {
        status = std::move(fresh.status);
      }
    } catch (...) {
      // The status shown is the one the daemon had before.
    }
  }
  // Any difference counts, not only an older daemon: with a daemon at 1.3 and this program at 1.2,
  // the daemon is taken back to 1.2. An empty version differs too.
  if (status->version != build::version) {
    output_.note("后台还在跑" + versionWords(status->version) + "，正在换成 " +
                 std::string(build::version) + "…");
    auto restarted = co_await control.restartDaemon(binary, std::string(build::version));
    if (auto *error = std::get_if<ServiceError>(&restarted)) {
      output_.error("没能重启后台：" + error->message());
      co_return 1;
    }
    output_.ok("后台已换成 " + std::string(build::version));
    // From here on the new daemon's answer is shown; the old status would give the agents and
    // phones of a process that has been replaced.
    status = std::get<HostStatus>(restarted);
  }
  // A recorded error is shown at once even when the daemon is not ready, instead of telling the
  // person to wait for it.
  if (status->ready || status->lastError) {
    printAgents(status->connectors, status->codexServer);
    if (status->lastError) {
      output_.note(text::visibleControls(*status->lastError));
    }
  } else {
    output_.note("后台还在启动，稍后用 kestro status 查看");
    printAgents(status->connectors, status->codexServer);
  }
  // Holds for a paired status unless it has 0 phones and the stage "awaitingClaim"; that one goes
  // on to the pairing below.
  if (status->hasPairedPhone()) {
    output_.ok("已配对（" + std::to_string(status->phones) + " 台手机）。" +
               text::visibleControls(status->summary));
    co_return 0;
  }
  // A code already offered and not scanned yet is shown again by `pair`.
  const std::string notYet = status->awaitingFirstPhone()
                                 ? awaitingFirstPhoneText + std::string("。")
                                 : std::string("还没有配对手机。");
  if (noPair) {
    output_.note(notYet + (status->awaitingFirstPhone() ? "运行 kestro pair 显示配对码"
                                                        : "准备好后运行 kestro pair"));
    co_return 0;
  }
  if (output_.interactive()) {
    // Plain text, and waiting for the scan. The result becomes the result of `up`, so an offer
    // that expires ends it with 1.
    int code = co_await pair(false, true);
    co_return code;
  }
  output_.note(notYet + "不在终端里，不显示配对码：在终端里运行 kestro pair 配对手机");
  co_return 0;
}

// Asks for an offer, shows it and, with `wait`, polls every 2 s until a phone takes it or it
// expires. With `json` nothing more is printed once the offer is out, and the exit code tells the
// outcome: 0 for joined, 1 for expired.
Awaitable<int> Commands::pair(bool json, bool wait) {
  // The phones already in the group, as the relay lists them now, before the offer exists: the
  // phone count of the pair answer is the daemon's last poll, which may miss a phone that joined
  // since (through another offer) or not be there yet at all (a daemon that just started), and
  // such a phone is no sign that this offer was taken. Listed after the offer, the list could
  // already hold a phone that scanned the code at once while the relay answered this computer
  // slowly, and the wait would miss it until the offer expired.
  std::optional<std::set<std::string>> phonesBefore;
  if (wait) {
    try {
      AdminRequest request{AdminRequest::Phones{}};
      AdminResponse answer = co_await send(std::move(request), std::chrono::seconds(10));
      if (answer.phones) {
        // Set even when the list is empty: an empty set makes the first phone seen a new one,
        // whereas no set at all means falling back to counting.
        phonesBefore.emplace();
        for (const auto &phone : *answer.phones) {
          phonesBefore->insert(phone.id);
        }
      }
    } catch (...) {
      // Then the count of the pair answer is all there is to compare with.
    }
  }
  std::optional<AdminResponse> response;
  std::exception_ptr failure;
  try {
    AdminRequest request{AdminRequest::Pair{}};
    response = co_await send(std::move(request), longTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return fail(failure);
  }
  if (!response->pairing) {
    co_return fail(std::make_exception_ptr(AdminClientFailure::io("后台没有给出配对码")));
  }
  const PairingInfo pairing = *response->pairing;
  if (json) {
    output_.json(pairing);
  } else {
    PairingDisplay::show(pairing, output_, clock_->wallNow(), wait);
  }
  if (!wait) {
    co_return 0;
  }
  // Used only when the list could not be read beforehand; an answer without a status counts as 0
  // phones.
  const std::int64_t countBefore = response->status ? response->status->phones : 0;
  const auto expiry = InternetTime::parse(pairing.expiresAt);
  // An expiry time that cannot be parsed gives a wait of 600 s from now, so the loop still has an
  // end.
  const auto wallDeadline = expiry ? *expiry : clock_->wallNow() + std::chrono::seconds(600);
  // The deadline is tested only before each sleep. With 1 s left the loop still sleeps 2 s and
  // asks once more, so a phone that joined at the last moment is noticed.
  while (clock_->wallNow() < wallDeadline) {
    co_await clock_->sleepFor(std::chrono::seconds(2));
    try {
      // An offer for a new pair is done when the stage reads "claimed"; for any other kind the
      // phone list is watched for a newcomer.
      if (pairing.kind == "newPair") {
        AdminRequest request{AdminRequest::Status{}};
        AdminResponse answer = co_await send(std::move(request), statusTimeout);
        if (answer.status && answer.status->pairingStage == "claimed") {
          if (!json) {
            output_.ok("已配对。手机上现在能看到这台电脑了。");
          }
          co_return 0;
        }
      } else {
        AdminRequest request{AdminRequest::Phones{}};
        AdminResponse answer = co_await send(std::move(request), std::chrono::seconds(10));
        const std::vector<PhoneInfo> phones = answer.phones.value_or(std::vector<PhoneInfo>{});
        const PhoneInfo *joined = nullptr;
        // Ids are compared, not numbers: with {a, b} before and {a, c} now, c is found although
        // the count is still 2.
        if (phonesBefore) {
          for (const auto &phone : phones) {
            if (!phonesBefore->contains(phone.id)) {
              joined = &phone;
              break;
            }
          }
        } else if (static_cast<std::int64_t>(phones.size()) > countBefore) {
          // With 1 phone before and 2 listed now, the last entry is taken as the newcomer. The
          // pointer stays valid because `phones` lives until the end of this round.
          joined = &phones.back();
        }
        if (joined) {
          if (!json) {
            output_.ok("新手机已加入：" + text::visibleControls(joined->name));
          }
          co_return 0;
        }
      }
    } catch (...) {
      // No daemon, a time-out or a refusal: the wait goes on until the offer expires.
    }
  }
  if (!json) {
    output_.error("配对码已过期。再运行 kestro pair 生成一个新的。");
  }
  co_return 1;
}

// Without a status the command ends with 3 in both output forms, and the daemon's lock tells
// whether one is starting or gone.
Awaitable<int> Commands::status(bool json) {
  std::optional<HostStatus> status;
  // A daemon that answers it is on its way out holds the lock as a starting one does.
  bool stopping = false;
  try {
    AdminRequest request{AdminRequest::Status{}};
    AdminResponse response = co_await send(std::move(request), statusTimeout);
    status = response.status;
  } catch (const AdminClientFailure &failure) {
    // A daemon on its way out refuses with a fixed text, and that exact text is the only sign of
    // it here.
    stopping = failure.kind() == AdminClientFailure::Kind::io &&
               failure.userMessage() == Daemon::stoppingText;
  } catch (...) {
  }
  if (!status) {
    // A held lock without a status means a daemon process is there but gave no usable answer; a
    // free lock means none is running.
    const bool held = control().lockState().held;
    if (json) {
      output_.jsonObject(
          {{"version", std::string(build::version)}, {"daemon", held ? "starting" : "stopped"}});
    } else if (held && stopping) {
      output_.error("kestro 后台正在退出，过几秒再运行 kestro status 或 kestro up");
    } else if (held) {
      output_.error("kestro 后台正在启动（或没有应答），过几秒再运行 kestro status；一直这样就看看 "
                    "kestro logs。");
    } else {
      output_.error(AdminClientFailure::daemonNotRunning().userMessage());
    }
    co_return exitDaemonNotRunning;
  }
  if (json) {
    Json object = status->toJSON();
    if (!object.is_object()) {
      object = Json::object();
    }
    if (auto relay = object.find("relayURL"); relay != object.end() && relay->is_string()) {
      *relay = RelayCommand::shownURL(relay->get<std::string>());
    }
    // `version` is overwritten with this program's own and the daemon's goes to `daemonVersion`:
    // program 1.2 with daemon 1.1 gives "1.2" and "1.1".
    object["version"] = std::string(build::version);
    object["daemonVersion"] = status->version;
    object["daemon"] = "running";
    output_.json(object);
    co_return 0;
  }
  output_.print("kestro " + std::string(build::version) + " · " +
                text::visibleControls(status->summary));
  if (status->version != build::version) {
    output_.note("后台还在跑" + versionWords(status->version) + "：运行 kestro up 换成 " +
                 std::string(build::version));
  }
  if (!status->ready && !status->lastError) {
    output_.note("后台还在启动");
  }
  if (status->awaitingFirstPhone()) {
    output_.print(std::string(awaitingFirstPhoneText) + "（运行 kestro pair 显示配对码）");
  } else {
    output_.print(status->paired ? "已配对 · " + std::to_string(status->phones) + " 台手机"
                                 : std::string("未配对（运行 kestro pair）"));
  }
  if (status->runningTasks > 0) {
    output_.print("正在跑的任务：" + std::to_string(status->runningTasks) + " 个");
  }
  if (status->terminalSessions > 0) {
    output_.print("手机开着的终端：" + std::to_string(status->terminalSessions) +
                  " 个（kestro terminals end 全部结束）");
  }
  if (status->keyFingerprint) {
    output_.print("组密钥指纹：" + *status->keyFingerprint);
  }
  if (status->lastError) {
    output_.note(text::visibleControls(*status->lastError));
  }
  printAgents(status->connectors, status->codexServer);
  // Reached by the text form alone, as the JSON branch has returned by now, so a script's call
  // starts no update check.
  UpdateCheck check(paths_, environment_, clock_);
  // The refresh is the console program's word: a process that embeds these commands (a test
  // program) must not start itself again.
  if (auto version = check.availableUpdate(build::version, clock_->wallNow(), true,
                                           RunningProgram::consoleProgramPath())) {
    output_.note("有新版本 " + *version + "：运行 kestro update");
  }
  co_return 0;
}

int Commands::jsonWithAction(std::string_view action, std::string_view usage) const {
  output_.error("--json 只用于查看，不能和 " + std::string(action) + " 一起用");
  output_.errorLine("用法：" + std::string(usage));
  return exitUsage;
}

// A status request whose answer must carry a status; `daemonNotRunning` otherwise.
Awaitable<HostStatus> Commands::requireStatus() {
  AdminRequest request{AdminRequest::Status{}};
  AdminResponse response = co_await send(std::move(request), statusTimeout);
  if (!response.status) {
    throw AdminClientFailure::daemonNotRunning();
  }
  co_return *response.status;
}

Awaitable<int> Commands::agents(Arguments arguments, bool json) {
  std::exception_ptr failure;
  if (arguments.empty()) {
    try {
      HostStatus status = co_await requireStatus();
      if (json) {
        output_.json(Json{{"agents", toJSONValue(status.connectors)}});
      } else {
        printAgents(status.connectors, status.codexServer);
      }
      co_return 0;
    } catch (...) {
      failure = std::current_exception();
    }
    co_return fail(failure);
  }
  // Exactly two words are needed; `enable` without a kind falls through to the usage line and exit
  // code 2.
  if (arguments.size() == 2 && (arguments[0] == "enable" || arguments[0] == "disable")) {
    if (json) {
      co_return jsonWithAction(arguments[0], "kestro agents [--json] [enable|disable <kind>]");
    }
    const bool enable = arguments[0] == "enable";
    try {
      // The word goes to the daemon unchecked and is expected in the form printAgents() prints in
      // brackets, such as "codex", or "acp:" and an id.
      AdminRequest request{AdminRequest::SetConnector{arguments[1], enable}};
      // The answer itself is not needed: a refusal arrives as an exception, so getting past this
      // line means the daemon accepted.
      co_await send(std::move(request), longTimeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return fail(failure);
    }
    output_.ok(arguments[1] + " 已" + (enable ? "启用" : "停用"));
    co_return 0;
  }
  output_.error("用法：kestro agents [--json] [enable|disable <kind>]");
  co_return exitUsage;
}

Awaitable<int> Commands::phones(Arguments arguments, bool json) {
  std::exception_ptr failure;
  if (arguments.empty()) {
    std::vector<PhoneInfo> phones;
    try {
      AdminRequest request{AdminRequest::Phones{}};
      AdminResponse response = co_await send(std::move(request), longTimeout);
      phones = response.phones.value_or(std::vector<PhoneInfo>{});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return fail(failure);
    }
    // Comes before the test for an empty list, so that `--json` prints an object even when there
    // are no phones.
    if (json) {
      output_.json(Json{{"phones", toJSONValue(phones)}});
      co_return 0;
    }
    if (phones.empty()) {
      output_.print("还没有配对的手机。运行 kestro pair");
      co_return 0;
    }
    for (const auto &phone : phones) {
      std::string line = text::visibleControls(phone.id) + "  " + text::visibleControls(phone.name);
      if (phone.watches > 0) {
        line += " + " + std::to_string(phone.watches) + " 块手表";
      }
      line += "  配对于 " + text::visibleControls(InternetTime::localText(phone.addedAt));
      if (phone.lastSeenAt) {
        line += "  最近 " + text::visibleControls(InternetTime::localText(*phone.lastSeenAt));
      }
      output_.print(line);
    }
    co_return 0;
  }
  if (arguments[0] == "remove") {
    // The number of words is judged before `--json`, so a wrong count gets the usage text of
    // `remove` in either case.
    if (arguments.size() != 2) {
      output_.error("用法：kestro phones remove <id>（id 见 kestro phones）");
      co_return exitUsage;
    }
    if (json) {
      co_return jsonWithAction("remove", "kestro phones [--json] [remove <id>]");
    }
    const std::string &id = arguments[1];
    // No phone id comes near this length; such a text is answered here, named in short, rather
    // than sent to the daemon.
    if (id.size() > maxPhoneIdBytes) {
      // Answered like an unknown phone, with exit code 1, not as a usage error. The text is cut by
      // prefix() at 40 so that a very long argument does not fill the terminal.
      output_.error(unknownPhoneText(text::prefix(id, 40) + "…"));
      co_return exitFailure;
    }
    try {
      AdminRequest request{AdminRequest::RemovePhone{id}};
      co_await send(std::move(request), longTimeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return fail(failure);
    }
    output_.ok("已移除这台手机（" + id + "）");
    co_return 0;
  }
  output_.error("用法：kestro phones [--json] [remove <id>]");
  co_return exitUsage;
}

Awaitable<int> Commands::terminals(Arguments arguments, bool json) {
  std::exception_ptr failure;
  if (arguments.empty()) {
    try {
      HostStatus status = co_await requireStatus();
      if (json) {
        output_.json(Json{{"terminalSessions", status.terminalSessions}});
      } else {
        output_.print(status.terminalSessions > 0
                          ? "手机开着的终端：" + std::to_string(status.terminalSessions) + " 个"
                          : std::string("手机没有开着的终端"));
      }
      co_return 0;
    } catch (...) {
      failure = std::current_exception();
    }
    co_return fail(failure);
  }
  if (arguments.size() == 1 && arguments[0] == "end") {
    if (json) {
      co_return jsonWithAction("end", "kestro terminals [--json] [end]");
    }
    std::int64_t count = 0;
    try {
      // Counted before the end request, since afterwards the number ended could no longer be read.
      // A failure is passed over because it concerns only the wording, and the request that
      // follows reports a missing daemon itself.
      HostStatus status = co_await requireStatus();
      count = status.terminalSessions;
    } catch (...) {
    }
    try {
      AdminRequest request{AdminRequest::EndTerminals{}};
      co_await send(std::move(request), longTimeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return fail(failure);
    }
    output_.ok(count > 0 ? "已结束手机开的 " + std::to_string(count) + " 个终端"
                         : std::string("手机没有开着的终端"));
    co_return 0;
  }
  output_.error("用法：kestro terminals [--json] [end]");
  co_return exitUsage;
}

Awaitable<int> Commands::unpair(bool confirmed) {
  std::exception_ptr failure;
  // Nothing is asked of the person for a daemon that is not there to do it.
  try {
    co_await requireStatus();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return fail(failure);
  }
  // With `confirmed` the question is skipped. A refusal returns 1 before the unpair request is
  // made, so the group stays as it was.
  if (!confirmed && !output_.confirm("解散配对后，组里所有手机都要重新扫码。确定吗？")) {
    co_return 1;
  }
  try {
    AdminRequest request{AdminRequest::Unpair{}};
    co_await send(std::move(request), longTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return fail(failure);
  }
  output_.ok("已解散配对。运行 kestro pair 重新配对。");
  co_return 0;
}

} // namespace kestro
