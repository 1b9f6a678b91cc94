/*
 * Answers plain HTTP requests from a mutex-guarded table that the test fills and the server's
 * decide callback reads, so routes can be added or replaced while it runs.
 */
#include "support/StaticHTTPServer.hpp"

namespace kestro::testing {

WebSocketTestServer::Options StaticHTTPServer::serving(std::shared_ptr<Routes> routes) {
  WebSocketTestServer::Options options;
  options.decide = [routes](const WebSocketTestServer::Request &request) {
    std::lock_guard lock(routes->mutex);
    auto found = routes->answers.find(request.target);
    if (found == routes->answers.end()) {
      return WebSocketTestServer::Answer::refuse(404, "not found");
    }
    return WebSocketTestServer::Answer{found->second.first, {}, found->second.second, false};
  };
  return options;
}

// Relies on routes_ being declared before server_: members initialise in that order, and the
// callback needs the table to exist.
StaticHTTPServer::StaticHTTPServer() : server_(serving(routes_)) {}

void StaticHTTPServer::put(const std::string &path, std::string body, int status) {
  std::lock_guard lock(routes_->mutex);
  routes_->answers[path] = {status, std::move(body)};
}

std::string StaticHTTPServer::baseURL() const {
  const std::string url = server_.url("");
  // Swaps only the scheme, keeping everything from the first colon on, so the host and port stay
  // as the server reports them.
  return "http" + url.substr(url.find(':'));
}

std::vector<std::string> StaticHTTPServer::requestedPaths() const {
  std::vector<std::string> paths;
  for (const auto &request : server_.requests()) {
    paths.push_back(request.target);
  }
  return paths;
}

} // namespace kestro::testing
