/*
 * Parses the words of the relay command and carries them out against the daemon. The words become
 * either a status query or a switch request; a switch is first checked locally, then one request
 * goes out, and its answer becomes a line, a JSON object or an error together with the exit code.
 * Parsing touches no state and does no I/O, so everything that can fail outside the process sits
 * in the coroutine. Relay addresses taken from the daemon's answer pass through the masking
 * function before they are shown.
 */
#include "host_kit/cli/RelayCommand.hpp"

#include <algorithm>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/settings/RelayChoice.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

constexpr Duration statusTimeout = std::chrono::seconds(5);
constexpr Duration switchTimeout = std::chrono::seconds(60);

} // namespace

// The option is taken out wherever it stands, so "test --unpair" and "--unpair test" parse alike
// and only targets are left to count.
std::optional<RelayCommand> RelayCommand::parse(const std::vector<std::string> &arguments) {
  std::vector<std::string> rest;
  bool unpair = false;
  for (const auto &argument : arguments) {
    if (argument == "--unpair") {
      unpair = true;
    } else {
      rest.push_back(argument);
    }
  }
  if (rest.size() > 1) {
    return std::nullopt;
  }
  if (rest.empty()) {
    if (unpair) {
      return std::nullopt;
    }
    return RelayCommand{Show{}};
  }
  const std::string &target = rest.front();
  // Without this check a mistyped option would be sent on as a relay URL.
  if (target.starts_with("-")) {
    return std::nullopt;
  }
  // Only the comparison uses the lowercased copy: "TEST" picks the test relay, while any other
  // word goes on exactly as typed, because letter case can matter in a URL's path.
  const std::string word = text::asciiLowercased(target);
  if (word == "prod" || word == "production") {
    return RelayCommand{SwitchRelay{std::string(RelayEndpoint::defaultURLString), unpair}};
  }
  if (word == "test") {
    return RelayCommand{SwitchRelay{std::string(RelayEndpoint::testURLString), unpair}};
  }
  return RelayCommand{SwitchRelay{target, unpair}};
}

std::string RelayCommand::shownURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an "@" in a path or query is not
  // mistaken for the end of a user name.
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

Awaitable<int> Commands::relay(Arguments arguments, bool json) {
  std::optional<RelayCommand> parsed = RelayCommand::parse(arguments);
  if (!parsed) {
    output_.error("用法：kestro relay [--json] [prod|test|<url>] [--unpair]");
    co_return exitUsage;
  }
  // Points into `parsed`, which lives in the coroutine's frame and so outlasts the waits below.
  // Null means that the relay is only to be shown.
  const auto *target = std::get_if<RelayCommand::SwitchRelay>(&parsed->action);
  if (target && json) {
    // The search cannot come up empty: a switch is parsed only when a word other than "--unpair"
    // was given.
    const auto named = std::find_if(arguments.begin(), arguments.end(),
                                    [](const std::string &word) { return word != "--unpair"; });
    co_return jsonWithAction(*named, "kestro relay [--json] [prod|test|<url>] [--unpair]");
  }
  // Refused here already, so that no daemon (an older one included) changes anything for it.
  if (target) {
    if (auto refusal = RelayEnvironment::refusal(target->url)) {
      output_.error(*refusal);
      co_return exitFailure;
    }
  }
  // The URL is copied into the request, since `target` is read again once the answer is there.
  AdminRequest request = target ? AdminRequest(AdminRequest::SetRelay{target->url, target->unpair})
                                : AdminRequest(AdminRequest::Status{});
  std::optional<AdminResponse> response;
  std::exception_ptr failure;
  try {
    AdminResponse answered =
        co_await send(std::move(request), target ? switchTimeout : statusTimeout);
    response = std::move(answered);
  } catch (...) {
    failure = std::current_exception();
  }
  // Past this point `response` holds a value, which the dereferences below rely on.
  if (failure) {
    co_return fail(failure);
  }

  if (target) {
    // An answer to a switch may lack a status: the URL asked for is then shown instead, and the
    // computer counts as unpaired, so the user is told to pair again.
    const auto &status = response->status;
    const std::string shown = RelayCommand::shownURL(
        status && !status->relayURL.empty() ? status->relayURL : target->url);
    if (status && status->paired) {
      output_.ok("Relay 已是 " + shown + "，配对不变");
    } else {
      output_.ok("已切换到 " + shown + "，运行 kestro pair 重新配对");
    }
    co_return 0;
  }

  if (!response->status) {
    co_return fail(std::make_exception_ptr(AdminClientFailure::daemonNotRunning()));
  }
  const HostStatus &status = *response->status;
  std::optional<RelayEnvironment> environment = RelayEnvironment::fromURLString(status.relayURL);
  // Must come before the next check: text that does not parse is reported as an invalid address
  // here, which leaves only a blank one for the message about an old daemon.
  if (!environment && !text::trimmed(status.relayURL).empty()) {
    // A daemon that names a relay it cannot use (KESTRO_RELAY_URL on plain http to another
    // computer, say) is no older daemon: a new one would not help.
    output_.error("后台用的 Relay 地址无效：" + RelayCommand::shownURL(status.relayURL) +
                  (status.relayLocked ? "（由 KESTRO_RELAY_URL 指定）" : "") +
                  "。要 https:// 地址，http:// 只能指向这台电脑");
    co_return 1;
  }
  if (!environment) {
    output_.error("后台没有报 Relay 地址（版本太旧）：运行 kestro up 换成 " +
                  std::string(build::version));
    co_return 1;
  }
  if (json) {
    const RelayEnvironment::Kind which = environment->kind();
    const char *kind = which == RelayEnvironment::Kind::production ? "production"
                       : which == RelayEnvironment::Kind::test     ? "test"
                                                                   : "custom";
    // The masked form goes into the JSON too, so a script gets "***" in place of a login.
    output_.json(Json{{"relayURL", RelayCommand::shownURL(status.relayURL)},
                      {"environment", kind},
                      {"locked", status.relayLocked}});
    co_return 0;
  }
  std::string line = "Relay：" + RelayCommand::shownURL(status.relayURL) + "（" +
                     RelayChoice::name(*environment) + "）";
  if (status.relayLocked) {
    line += "（由 KESTRO_RELAY_URL 指定）";
  }
  output_.print(line);
  co_return 0;
}

} // namespace kestro
