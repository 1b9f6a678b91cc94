/*
 * Supplies the live sender for admin requests and the user text for their failures.
 */
#include "host_kit/desktop/common/AdminSender.hpp"

#include "async/Async.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "util/Error.hpp"

namespace kestro {

std::string adminFailureText(std::exception_ptr failure) {
  rethrowIfCancelled(failure);
  return describeForUser(failure);
}

AdminSender adminSocketSender(std::vector<std::filesystem::path> sockets,
                              std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "adminSocketSender");
  // The returned function owns the socket list and shares the clock, so it can be kept and called
  // repeatedly.
  return [sockets = std::move(sockets), clock](AdminRequest request, Duration timeout) {
    return AdminClient::send(std::move(request), sockets, timeout, clock);
  };
}

} // namespace kestro
