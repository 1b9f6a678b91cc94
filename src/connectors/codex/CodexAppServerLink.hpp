#pragma once

// The Codex connector's link to its app-server client: the loop that consumes the client's
// events one at a time, the one-line status reported to the host, the model list read once the
// app-server is ready, and what the app-server's notifications and exits do to the live threads.
//
// A serialised object on the main context: every `co_await` lets other operations and event
// handling run in between, so a live thread is always looked up again after a wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexLiveThreads.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexPendingRequests.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro::codex {

// A request to the app-server with object params.
Awaitable<JSONValue> requestWithObject(std::shared_ptr<CodexAppServer> server,
                                       std::string_view method, JSONValue::Object params);

class CodexAppServerLink : public std::enable_shared_from_this<CodexAppServerLink> {
public:
  // The one-line status of the app-server.
  struct Status {
    static constexpr std::size_t detailLimit = 120;

    struct Restarting {
      double after = 0; // seconds
      bool operator==(const Restarting &) const = default;
    };
    struct Stopped {
      bool operator==(const Stopped &) const = default;
    };
    struct Starting {
      bool operator==(const Starting &) const = default;
    };
    struct Ready {
      bool operator==(const Ready &) const = default;
    };
    using Phase = std::variant<Restarting, Stopped, Starting, Ready>;

    Phase phase = Stopped{};
    std::int64_t generation = 0;
    std::int64_t liveTaskCount = 0;
    std::optional<std::string> detail;

    bool needsAttention() const { return std::holds_alternative<Restarting>(phase); }
    std::string text() const;
    bool operator==(const Status &) const = default;
  };

  using StatusObserver = std::function<void(const Status &)>;

  struct Configuration {
    Executor executor;
    std::shared_ptr<CodexAppServer> server;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CodexLiveThreads> threads;
    std::shared_ptr<CodexPendingRequests> requests;
    StatusObserver statusObserver;
    // The app-server is the Codex desktop app's: threads seen on it are adopted.
    bool sharedDesktop = false;
  };

  explicit CodexAppServerLink(Configuration configuration);
  CodexAppServerLink(const CodexAppServerLink &) = delete;
  CodexAppServerLink &operator=(const CodexAppServerLink &) = delete;

  // ---- pure translations (CodexAppServerLink.cpp) ---------------------------------------------
  static std::optional<std::string> exitDetail(const AgentProcessExit &exit);
  static std::vector<ModelOption> modelOptions(const JSONValue &result);

  // ---- lifecycle (CodexAppServerLink.cpp) -----------------------------------------------------
  // Starts the event loop and the client; a second call does nothing until `stop`.
  void start();
  // Stops the loop and the client and gives up every live task.
  Awaitable<void> stop();
  const Status &status() const { return status_; }
  // Counts the live tasks of the status again, after a live claim began or ended.
  void recountLiveTasks();
  // Reads the app-server's models into the connector registry.
  Awaitable<void> refreshModels();

private:
  static Awaitable<void> runEventLoop(std::weak_ptr<CodexAppServerLink> weak,
                                      CodexAppServer::EventStream stream);
  Awaitable<void> handle(CodexAppServerEvent event);
  void updateStatus(const std::function<void(Status &)> &change);
  Awaitable<JSONValue> request(std::string_view method, JSONValue::Object params) {
    return requestWithObject(server_, method, std::move(params));
  }

  // Notifications (CodexAppServerLinkNotifications.cpp).
  Awaitable<void> apply(CodexNotification notification);
  Awaitable<bool> adoptNotified(const std::string &threadId, const CodexNotification &notification);
  Awaitable<void> startTurn(const std::string &threadId, const std::string &turnId);
  Awaitable<void> handleProcessExit();

  using LiveThread = CodexLiveThreads::LiveThread;

  Executor executor_;
  std::shared_ptr<CodexAppServer> server_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<CodexLiveThreads> threads_;
  std::shared_ptr<CodexPendingRequests> requests_;
  StatusObserver statusObserver_;
  bool sharedDesktop_;
  std::optional<TaskHandle> eventLoop_;
  // The model-list reads started when the app-server is ready.
  TaskScope tasks_;
  Status status_;
};

} // namespace kestro::codex
