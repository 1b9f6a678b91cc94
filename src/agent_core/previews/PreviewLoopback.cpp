#include "agent_core/previews/PreviewLoopback.hpp"

#include <boost/url/parse.hpp>

#include "util/Text.hpp"

namespace kestro {

std::optional<std::string> PreviewLoopback::url(std::string_view scheme, int port,
                                                std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  std::string text = std::string(scheme) + "://localhost:" + std::to_string(port);
  text += path;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) {
    return std::nullopt;
  }
  const std::string host = text::asciiLowercased(parsed->host());
  if (host != "localhost" || !parsed->has_port() || parsed->port_number() != port) {
    return std::nullopt;
  }
  return text;
}

} // namespace kestro
