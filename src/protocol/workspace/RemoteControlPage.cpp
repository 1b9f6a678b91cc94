#include "protocol/workspace/RemoteControlPage.hpp"

#include <cstddef>

namespace kestro {
namespace embedded {
// Generated at build time from RemoteControlPage.html.
extern const unsigned char remoteControlPage[];
extern const std::size_t remoteControlPageSize;
} // namespace embedded

std::string_view RemoteControlPage::html() {
  return {reinterpret_cast<const char *>(embedded::remoteControlPage),
          embedded::remoteControlPageSize};
}

} // namespace kestro
