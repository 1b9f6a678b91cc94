#include "host_kit/desktop/AdminSender.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

} // namespace kestro
