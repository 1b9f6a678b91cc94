// What the daemon does for each admin request and which values it puts into the answer: the
// intake and the handler table, the status, the phones, the pairing and the relay. The requests on
// the agents and the settings are in DaemonAdminSettings.cpp.

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "agent_core/relay/RelayConnectionState.hpp"
#include "host_kit/console/InternetTime.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The relay's host for the log, never the whole address (it may carry a user or a query); the
// text itself when it has no host.
std::string relayLogName(const std::string &url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
    return std::string(parsed->encoded_host());
  }
  return url;
}

// A text that may come from the relay (an error it answered, a time or code it sent), as the
// console, the tray and the windows may show it.
void makeShown(std::string &text) { text = text::withControlsReplaced(text); }
void makeShown(std::optional<std::string> &text) {
  if (text) {
    makeShown(*text);
  }
}

// The answer's texts of outside origin, as shown.
AdminResponse shownAnswer(AdminResponse response) {
  makeShown(response.error);
  if (response.status) {
    makeShown(response.status->lastError);
  }
  if (response.pairing) {
    makeShown(response.pairing->code);
    makeShown(response.pairing->expiresAt);
  }
  if (response.phones) {
    for (auto &phone : *response.phones) {
      makeShown(phone.name);
      makeShown(phone.addedAt);
      makeShown(phone.lastSeenAt);
    }
  }
  return response;
}

} // namespace

HostStatus Daemon::status(const AgentHost &host, bool relayLocked) {
  HostStatus status;
  status.version = std::string(build::version);
  status.ready = host.isReady().get();
  status.paired = host.isPaired();
  status.connection = std::string(statusWord(host.connectionState().get()));
  status.summary = host.statusText();
  status.lastError = host.lastError().get();
  for (const auto &info : host.connectors()->connectorInfos().get()) {
    ConnectorStatus line;
    line.kind = std::string(toWire(info.kind));
    line.connectorId = info.connectorId;
    line.name = info.displayName;
    line.available = info.available;
    line.enabled = info.enabled;
    line.summary = ConnectorSupervisor::connectorSummary(info);
    line.health = std::string(toWire(info.status));
    line.taskCount = info.taskCount;
    status.connectors.push_back(std::move(line));
  }
  status.phones = static_cast<std::int64_t>(host.phonePairing()->pairedClients().get().size());
  // Not from a snapshot, whose connector list waits for the connectors' first probe.
  status.runningTasks = static_cast<std::int64_t>(host.store()->runningCount());
  status.pendingCount = host.connectors()->pendingCount().get();
  status.terminalSessions = host.sharing()->terminalSessionCount().get();
  status.pairingStage = std::string(toWire(host.phonePairing()->pairingStage()));
  const auto credentials = host.credentials().get();
  if (credentials) {
    status.agentId = credentials->agentId;
    status.relayURL = credentials->relayURL;
  } else {
    status.relayURL = host.settings()->relayURLString.get();
  }
  status.keyFingerprint = host.phonePairing()->keyFingerprint();
  status.relayLocked = relayLocked;
  status.codexServer = host.connectors()->codex().serverSummary();
  return status;
}

AdminResponse Daemon::withStatus(AdminResponse response) const {
  response.status = status(*host_, relayLocked());
  return response;
}

Awaitable<AdminResponse> Daemon::handle(AdminRequest request) {
  auto self = shared_from_this();
  if (!host_ || stopping_) {
    co_return AdminResponse::failure(std::string(stoppingText));
  }
  std::optional<AdminResponse> response;
  try {
    AdminResponse answered = co_await handleRequest(std::move(request));
    response = std::move(answered);
  } catch (...) {
    response = AdminResponse::failure(describeForUser(std::current_exception()));
  }
  co_return shownAnswer(std::move(*response));
}

// One handler per admin kind, each given its own request, looked up by the request's case name;
// a kind without one is answered as an unknown request.
const Daemon::AdminHandlerTable &Daemon::adminHandlers() {
  static const AdminHandlerTable table{{
      // the status, menu tasks refreshed when ready
      {"status", &Daemon::handleStatus},
      // a pairing offer, reused while still good
      {"pair", &Daemon::handlePair},
      // the paired phones
      {"phones", &Daemon::handlePhones},
      // one phone removed from the pairing
      {"removePhone", &Daemon::handleRemovePhone},
      // the pairing dissolved
      {"unpair", &Daemon::handleUnpair},
      // a connector switched on or off
      {"setConnector", &Daemon::handleSetConnector},
      // the daemon stopped after the answer
      {"shutdown", &Daemon::handleShutdown},
      // the settings
      {"settings", &Daemon::handleSettings},
      // settings changed and applied
      {"updateSettings", &Daemon::handleUpdateSettings},
      // the phone-started tasks
      {"phoneTasks", &Daemon::handlePhoneTasks},
      // the command line that continues a task here
      {"resumeCommand", &Daemon::handleResumeCommand},
      // the agents detected again
      {"redetectAgents", &Daemon::handleRedetectAgents},
      // the relay switched
      {"setRelay", &Daemon::handleSetRelay},
      // every phone terminal ended
      {"endTerminals", &Daemon::handleEndTerminals},
  }};
  return table;
}

Awaitable<AdminResponse> Daemon::handleRequest(AdminRequest request) {
  const auto &table = adminHandlers();
  const auto found = std::find_if(table.begin(), table.end(), [&](const auto &entry) {
    return entry.first == request.caseName();
  });
  if (found == table.end()) {
    co_return AdminResponse::unknownRequest(request.caseName());
  }
  const AdminHandler handler = found->second;
  AdminResponse response = co_await (this->*handler)(std::move(request));
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleStatus(AdminRequest) {
  auto host = host_;
  if (host->isReady().get()) {
    co_await host->connectors()->refreshConnectorInfos();
  }
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handlePhones(AdminRequest) {
  auto host = host_;
  co_await host->phonePairing()->refreshDevices();
  AdminResponse response = withStatus(AdminResponse::success());
  std::vector<PhoneInfo> phones;
  for (const auto &phone : host->phonePairing()->pairedPhones()) {
    PhoneInfo info;
    info.id = phone.client.id;
    info.name = phone.client.name;
    info.addedAt = phone.client.addedAt;
    info.lastSeenAt = phone.lastSeenAt();
    info.watches = static_cast<std::int64_t>(phone.watches().size());
    phones.push_back(std::move(info));
  }
  response.phones = std::move(phones);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleRemovePhone(AdminRequest request) {
  auto host = host_;
  const std::string id = request.as<AdminRequest::RemovePhone>()->id;
  auto error = co_await host->phonePairing()->removeClient(id);
  if (!error) {
    co_return withStatus(AdminResponse::success());
  }
  const auto clients = host->phonePairing()->pairedClients().get();
  const bool last = clients.size() <= 1 &&
                    std::any_of(clients.begin(), clients.end(),
                                [&](const PairedClient &client) { return client.id == id; });
  co_return AdminResponse::failure(last ? *error + "要解散整个配对组，运行 kestro unpair" : *error);
}

Awaitable<AdminResponse> Daemon::handleUnpair(AdminRequest) {
  auto host = host_;
  if (!host->isReady().get()) {
    co_return AdminResponse::failure(std::string(startingText));
  }
  if (!host->isPaired()) {
    co_return AdminResponse::failure("这台电脑还没有配对");
  }
  host->phonePairing()->unpair();
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handleEndTerminals(AdminRequest) {
  auto host = host_;
  // Every phone terminal ends, and is gone, before the answer.
  co_await host->sharing()->endAllTerminalsAndWait();
  log("电脑上结束了手机开的全部终端");
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handleShutdown(AdminRequest) {
  auto self = shared_from_this();
  boost::asio::post(host_->executor(), [self] { self->stop("收到 kestro down"); });
  co_return AdminResponse::success();
}

Awaitable<AdminResponse> Daemon::handlePair(AdminRequest) {
  auto host = host_;
  const auto current = host->phonePairing()->offer().get();
  bool reuse = false;
  if (current && current->kind == PairingOffer::Kind::newPair &&
      !host->phonePairing()->hasBeenClaimed().get()) {
    const auto expiry = InternetTime::parse(current->expiresAt);
    reuse = expiry && *expiry > clock_->wallNow();
  }
  if (!reuse) {
    co_await host->phonePairing()->beginPairing();
    // A pairing that another request (the tray, a second `kestro pair`) began is still under
    // way: its offer is the answer to this request too.
    const auto clock = clock_;
    const SteadyTime deadline = clock->now() + std::chrono::seconds(60);
    while (host->phonePairing()->isPairing().get() && !stopping_ && clock->now() < deadline) {
      co_await clock->sleepFor(std::chrono::milliseconds(100));
    }
  }
  const auto offer = host->phonePairing()->offer().get();
  // A pairing that failed (the relay refused the invite, the credentials could not be stored)
  // leaves the offer before it in place, an expired code or one a phone already claimed, and
  // its reason in the last error: that offer is no answer to this request.
  const auto error = host->lastError().get();
  if (!offer || (!reuse && offer == current && error)) {
    co_return AdminResponse::failure(error.value_or("没能生成配对码"));
  }
  PairingInfo info;
  info.kind = offer->kind == PairingOffer::Kind::joinExisting ? "joinExisting" : "newPair";
  info.code = offer->code;
  info.expiresAt = offer->expiresAt;
  info.link = host->phonePairing()->pairingPayload(*offer);
  AdminResponse response = withStatus(AdminResponse::success());
  response.pairing = std::move(info);
  co_return response;
}

bool Daemon::sameRelay(std::string_view a, std::string_view b) {
  const RelayEnvironment first = RelayEnvironment::fromURL(a);
  const RelayEnvironment second = RelayEnvironment::fromURL(b);
  if (first.kind() != second.kind()) {
    return false;
  }
  if (first.kind() != RelayEnvironment::Kind::custom) {
    return true;
  }
  // scheme://host[:port]/path, scheme and host lower-cased, trailing "/" of the path dropped.
  auto normalize = [](std::string_view url) {
    std::string text(url);
    std::string scheme;
    if (auto colon = text.find("://"); colon != std::string::npos) {
      scheme = text::asciiLowercased(text.substr(0, colon));
      text = text.substr(colon + 3);
    }
    const auto slash = text.find('/');
    std::string authority = text.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : text.substr(slash);
    if (auto query = path.find_first_of("?#"); query != std::string::npos) {
      path.resize(query);
    }
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      authority = authority.substr(at + 1);
    }
    return scheme + "://" + text::asciiLowercased(authority) + path;
  };
  return normalize(first.url()) == normalize(second.url());
}

Awaitable<AdminResponse> Daemon::handleSetRelay(AdminRequest admin) {
  const AdminRequest::SetRelay request = *admin.as<AdminRequest::SetRelay>();
  auto host = host_;
  if (!host->isReady().get()) {
    co_return AdminResponse::failure(std::string(startingText));
  }
  if (relayLocked()) {
    co_return AdminResponse::failure("Relay 地址由环境变量 KESTRO_RELAY_URL 指定，先去掉它");
  }
  const auto environment = RelayEnvironment::fromURLString(request.url);
  if (!environment) {
    co_return AdminResponse::failure(
        RelayEnvironment::refusal(request.url).value_or("这不是一个有效的 http(s) 地址"));
  }
  const auto credentials = host->credentials().get();
  if (credentials && !sameRelay(credentials->relayURL, environment->url()) && !request.unpair) {
    co_return AdminResponse::failure("已配对：切换 Relay 会解散当前配对，加 --unpair 确认");
  }
  // The relay of the pairing, however it is written here, keeps the pairing: the host is given
  // the address the pairing was made with, which it compares as text and would otherwise take
  // for another relay and unpair without the consent asked for above.
  const std::string url = credentials && sameRelay(credentials->relayURL, environment->url())
                              ? credentials->relayURL
                              : environment->url();
  host->phonePairing()->switchRelay(url);
  log("Relay 换成 " + relayLogName(url));
  co_return withStatus(AdminResponse::success());
}

} // namespace kestro
