#include "host_kit/desktop/common/AdminSender.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "host_kit/admin/AdminClient.hpp"
#include "util/Error.hpp"

namespace kestro {

std::string adminFailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error &error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      throw;
    }
  } catch (...) {
  }
  return describeForUser(failure);
}

AdminSender adminSocketSender(std::filesystem::path socket, std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "adminSocketSender");
  return [socket, clock](AdminRequest request, Duration timeout) {
    return AdminClient::send(std::move(request), socket, timeout, clock);
  };
}

} // namespace kestro
