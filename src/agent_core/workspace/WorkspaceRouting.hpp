#pragma once

// The contract between the workspace tunnel handler and the route table behind it: requests
// assembled from tunnel frames, the three kinds of reply, and the sockets the phone opens.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"
#include "async/Async.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

struct WorkspaceHTTPRequest {
  // Upper case.
  std::string method;
  // The target before "?", never empty.
  std::string path;
  std::map<std::string, std::string> query;
  Bytes body;
};

struct WorkspaceHTTPResponse {
  // A JSON document (the route table's sealed reply), status 200.
  struct JSON {
    std::string body;
  };
  // A plain, unsealed text with its status.
  struct Text {
    int status = 200;
    std::string message;
  };
  // Sends one chunk of the stream: false once the producer should stop (the reply was
  // cancelled or the tunnel refused a frame).
  using Write = std::function<Awaitable<bool>(Bytes chunk)>;
  // Produces the stream through `write`; throws to end it with an error.
  struct Stream {
    std::function<Awaitable<void>(Write write)> producer;
  };

  std::variant<JSON, Text, Stream> value;

  static WorkspaceHTTPResponse json(std::string body) { return {JSON{std::move(body)}}; }
  static WorkspaceHTTPResponse text(int status, std::string message) {
    return {Text{status, std::move(message)}};
  }
  static WorkspaceHTTPResponse stream(std::function<Awaitable<void>(Write)> producer) {
    return {Stream{std::move(producer)}};
  }
};

class WorkspaceRouting {
public:
  virtual ~WorkspaceRouting() = default;
  // Whether this table serves the path (the method is already upper case).
  virtual bool handles(const std::string &method, const std::string &path) const = 0;
  // Serves one request; every outcome is a reply. Runs on the main context, several at once.
  virtual Awaitable<WorkspaceHTTPResponse> handle(WorkspaceHTTPRequest request) const = 0;
  virtual bool handlesSocket(const std::string &) const { return false; }
  // The handler of a new socket, or none to refuse it.
  virtual std::shared_ptr<WorkspaceSocketHandler>
  openSocket(const std::string &, const std::map<std::string, std::string> &,
             std::shared_ptr<WorkspaceSocket>) const {
    return nullptr;
  }
};

} // namespace kestro
