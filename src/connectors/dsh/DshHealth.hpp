#pragma once

// The connector's health as the host hears it: a refused or impossible web login first, then the
// ACP side's report, then a missing harness program; handed on only when the choice changes.
//
// Lives on the main context, held by shared_ptr.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connectors/dsh/DshWebConnection.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro::dsh {

class DshHealth final : public std::enable_shared_from_this<DshHealth> {
public:
  struct Report {
    ConnectorInfo::Status status = ConnectorInfo::Status::ok;
    std::optional<std::string> message;
    bool operator==(const Report &) const = default;
  };
  using Sink = std::function<Awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;

  struct Configuration {
    std::shared_ptr<DshWebConnection> link;
    // Whether a harness program was found.
    std::function<bool()> isInstalled;
    Sink onHealth;
  };

  static std::shared_ptr<DshHealth> make(Configuration configuration);
  explicit DshHealth(Configuration configuration);
  DshHealth(const DshHealth &) = delete;
  DshHealth &operator=(const DshHealth &) = delete;

  // Chooses the report and hands it on when it changed.
  Awaitable<void> update();
  // The ACP side's report (ok clears it), then `update`.
  Awaitable<void> acpChanged(ConnectorInfo::Status status, std::optional<std::string> message);
  // Hands on the last report once more; nothing before the first.
  Awaitable<void> reannounce();

private:
  std::shared_ptr<DshWebConnection> link_;
  std::function<bool()> isInstalled_;
  Sink onHealth_;
  std::optional<Report> acpHealth_;
  std::optional<Report> lastHealth_;
};

} // namespace kestro::dsh
