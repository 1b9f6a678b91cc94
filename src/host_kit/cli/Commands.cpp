#include "host_kit/cli/Commands.hpp"

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "host_kit/update/Updater.hpp"

namespace kestro {

Commands::Commands(HostPaths paths, Environment environment, Output output,
                   std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)), environment_(std::move(environment)), output_(std::move(output)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

Awaitable<AdminResponse> Commands::send(AdminRequest request, double timeout) {
  AdminResponse response = co_await AdminClient::send(
      std::move(request), paths_.adminSocketCandidates(), timeout, clock_);
  if (response.isUnknownRequest()) {
    throw AdminClientFailure::unsupportedRequest();
  }
  if (!response.ok) {
    throw AdminClientFailure::io(response.error.value_or("后台报错"));
  }
  co_return response;
}

int Commands::fail(std::exception_ptr failure) const {
  output_.error(describeForUser(failure));
  return 1;
}

int Commands::notAvailableYet(std::string_view word) const {
  output_.error("kestro " + std::string(word) + " 在这个版本里还不能用：这部分功能还没有做好");
  return 1;
}

// `update`, or with --refresh-cache the background refresh of the update check.
Awaitable<int> Commands::update(bool refreshCache) {
  if (refreshCache) {
    UpdateCheck check(paths_, environment_);
    int code = co_await check.refresh();
    co_return code;
  }
  Updater::Options options;
  options.output = output_;
  options.clock = clock_;
  Updater updater(paths_, environment_, std::move(options));
  int code = co_await updater.run();
  co_return code;
}

// The words below are not built yet; each says so instead of pretending to work.

Awaitable<int> Commands::tray() { co_return notAvailableYet("tray"); }

Awaitable<int> Commands::openWindow(std::string window) {
  co_return notAvailableYet(window == "settings" ? "settings" : "open");
}

Awaitable<int> Commands::agent(Arguments) { co_return notAvailableYet("agent"); }

Awaitable<int> Commands::tool(Arguments arguments) {
  co_return notAvailableYet(arguments.empty() ? "" : arguments.front());
}

} // namespace kestro
