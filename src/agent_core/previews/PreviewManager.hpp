#pragma once

// The host's previews: for each share it checks the origin, keeps to the limit of live
// previews, registers the preview at the relay, opens its tunnel with a handler that serves the
// origin (a loopback port, a folder, or an in-process handler), arms its expiry and waits a
// moment for the tunnel to settle. It ends previews when asked, when they expire, when the
// relay ends their tunnel, and all of them at shutdown, deleting them at the relay where that
// applies and telling the host through `onEnded`.
//
// A task's earlier preview of the same target is ended before the new one is made, so it never
// counts against the limit of its own replacement (a share that then fails leaves neither).
// Shares of one task and target run one after another, so two re-shares cannot end each other.
// Lives on the main context.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/previews/DevServerLauncher.hpp"
#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/PreviewRelayAPI.hpp"
#include "agent_core/previews/PreviewShareRules.hpp"
#include "agent_core/previews/PreviewTunnel.hpp"
#include "agent_core/services/PreviewManagerSettings.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class BeastHTTPClient;

class PreviewManager : public PreviewSharing, public std::enable_shared_from_this<PreviewManager> {
public:
  static constexpr std::size_t defaultMaxActive = 5;
  static constexpr std::string_view shuttingDownMessage = "Kestro 正在退出，暂时不能分享预览";
  static constexpr std::string_view notPairedMessage = "尚未配对手机，无法分享预览";

  using Credentials = std::function<Awaitable<std::optional<RelayCredentials>>()>;
  using OnEnded = std::function<void(std::string taskId, std::string previewId, PreviewOrigin)>;

  struct Configuration {
    std::shared_ptr<PreviewRelayAPI> api;
    Credentials credentials;
    std::shared_ptr<PreviewTunnelTransport> transport;
    std::shared_ptr<DevServerLaunching> devServers;
    std::shared_ptr<Clock> clock;
    std::size_t maxActive = defaultMaxActive;
    PreviewTunnel::Configuration tunnel{std::chrono::seconds(30), std::chrono::seconds(1),
                                        std::chrono::seconds(60)};
    Duration connectWaitTimeout = std::chrono::seconds(5);
    OnEnded onEnded;
    // For the forwarders of port previews (their clock is the manager's when absent).
    LocalHTTPForwarder::Settings forwarder{};
  };

  static std::shared_ptr<PreviewManager> create(Executor executor, Configuration configuration);
  // The manager the host asks for: the relay calls over `session`, the standard launcher, the
  // host's settings for the rest.
  static std::shared_ptr<PreviewManager> fromSettings(Executor executor,
                                                      PreviewManagerSettings settings,
                                                      std::shared_ptr<BeastHTTPClient> session);
  ~PreviewManager() override;

  Awaitable<Artifact> share(std::string taskId, PreviewOrigin origin,
                            std::optional<std::string> title) override;
  Awaitable<void> stop(std::string previewId) override;
  Awaitable<std::vector<ActivePreview>> active() override;
  Awaitable<void> stopAll() override;

  // For tests: shares past the limit check, live previews, shares running.
  std::size_t reservations() const { return reservations_; }
  std::size_t entryCount() const { return entries_.size(); }
  std::size_t inFlightCount() const { return inFlight_.size(); }

  // The message of a tunnel that ended while its share waited.
  static std::string endMessage(PreviewTunnel::EndReason reason);
  static std::string reasonName(PreviewTunnel::EndReason reason);

private:
  struct Entry {
    ActivePreview info;
    PreviewTarget target;
    WallTime createdAt;
    // Tells apart entries made at the same time, later ones higher.
    std::uint64_t order = 0;
    std::shared_ptr<PreviewTunnel> tunnel;
    std::shared_ptr<DevServerHandle> devServer;
    TaskHandle expiry;
  };
  // Shares of one task and target, one after another.
  struct Lane {
    bool busy = false;
    std::vector<OneShot<bool>> waiting;
  };
  struct LaneTurn;
  struct Reservation;

  PreviewManager(Executor executor, Configuration configuration);

  // What the relay gave a preview it registered.
  struct Registration {
    std::string previewId;
    std::string title;
    WallTime expiresAt{};
    // As the relay wrote it.
    std::string expiresAtText;
  };

  Awaitable<Artifact> performShare(std::string taskId, PreviewOrigin origin,
                                   std::optional<std::string> title);
  // The share's steps: the launch of a command's dev server; a re-check that, when the share must
  // not go on, deletes the preview registered (if any) and stops the dev server before it throws;
  // the registration, whose failures stop the dev server too; the record of the new preview; its
  // artifact.
  Awaitable<std::shared_ptr<DevServerHandle>> launchDevServer(const PreviewOrigin &validated);
  Awaitable<void> recheckOrUndo(std::shared_ptr<DevServerHandle> devServer,
                                const Registration *registered);
  Awaitable<Registration> registerAtRelay(const std::optional<std::string> &title,
                                          const PreviewOrigin &validated,
                                          const RelayCredentials &credentials,
                                          std::shared_ptr<DevServerHandle> devServer);
  std::shared_ptr<PreviewTunnel> record(const std::string &taskId, const Registration &registration,
                                        const PreviewOrigin &validated, const PreviewTarget &target,
                                        std::shared_ptr<DevServerHandle> devServer, WallTime now);
  static Artifact artifactOf(const Registration &registration, const PreviewOrigin &validated,
                             WallTime now);
  Awaitable<void> takeTurn(const std::string &laneKey);
  void passTurn(const std::string &laneKey);
  std::vector<std::string> sameTarget(const std::string &taskId, const PreviewTarget &target,
                                      const std::string &except) const;
  std::shared_ptr<PreviewTunnel> makeTunnel(const std::string &previewId,
                                            const PreviewOrigin &origin, WallTime expiresAt);
  TaskHandle makeExpiryTimer(const std::string &previewId, WallTime expiresAt);
  Awaitable<void> refresh(std::string previewId);
  Awaitable<void> finish(std::string previewId, bool deleteOnRelay);
  Awaitable<void> deleteBestEffort(std::string previewId, bool enabled);
  static Awaitable<void> stopServer(std::shared_ptr<DevServerHandle> server);
  // Throws operation_aborted or the shutdown refusal when the share must not go on.
  Awaitable<void> recheck();

  Executor executor_;
  Configuration configuration_;
  PlatformLogger log_;
  std::map<std::string, Entry> entries_;
  std::size_t reservations_ = 0;
  std::map<std::uint64_t, TaskHandle> inFlight_;
  std::uint64_t nextShare_ = 0;
  std::uint64_t nextOrder_ = 0;
  std::map<std::string, Lane> lanes_;
  TaskScope tasks_;
  bool shuttingDown_ = false;
};

} // namespace kestro
