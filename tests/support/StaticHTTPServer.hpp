#pragma once

// A plain HTTP server on 127.0.0.1 that answers each request path from a table (404 for paths it
// does not know) and remembers the paths asked for. Built on the WebSocket test server, which
// answers any plain request it is told to.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/WebSocketTestServer.hpp"

namespace kestro::testing {

class StaticHTTPServer {
public:
  StaticHTTPServer();

  // Answers `path` (the request target, "/release.json") with the status and body.
  void put(const std::string &path, std::string body, int status = 200);
  // "http://127.0.0.1:<port>".
  std::string baseURL() const;
  // The request targets seen so far, in order.
  std::vector<std::string> requestedPaths() const;

private:
  struct Routes {
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> answers;
  };
  static WebSocketTestServer::Options serving(std::shared_ptr<Routes> routes);

  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  WebSocketTestServer server_;
};

} // namespace kestro::testing
