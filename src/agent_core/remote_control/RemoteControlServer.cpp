#include "agent_core/remote_control/RemoteControlServer.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

using Status = RemoteControlServerStatus;

BOOST_DESCRIBE_STRUCT(RemoteControlServerStatus, (),
                      (accessibility, screenCapture, secureInput, armed, streaming, frontmost,
                       displays))

std::size_t Status::hashValue() const { return RecordFields::hash(*this); }
Json Status::toJSON() const { return RecordFields::toJSON(*this); }
Status Status::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Status>(in); }

RemoteControlServer::Failure::Failure(Case which, std::string text)
    : Error(which == Case::listenerFailed ? "screen listener failed: " + text
                                          : "screen listener has no port"),
      which(which), text(std::move(text)) {}

RemoteControlServer::Failure RemoteControlServer::Failure::listenerFailed(std::string text) {
  return Failure(Case::listenerFailed, std::move(text));
}

RemoteControlServer::Failure RemoteControlServer::Failure::noPortAssigned() {
  return Failure(Case::noPortAssigned, {});
}

RemoteControlServer::RemoteControlServer(std::shared_ptr<ScreenStreamEncoder>,
                                         std::shared_ptr<RemoteControlSealing> sealing,
                                         std::shared_ptr<WorkspaceArm> arm, std::function<bool()>)
    : sealing_(std::move(sealing)), arm_(std::move(arm)) {}

Awaitable<std::uint16_t> RemoteControlServer::start() {
  throw Failure::listenerFailed(std::string(unavailableText));
  co_return 0;
}

Awaitable<void> RemoteControlServer::stop() { co_return; }

std::optional<std::uint16_t> RemoteControlServer::currentPort() const { return std::nullopt; }

RemoteControlServerStatus RemoteControlServer::currentStatus() const {
  RemoteControlServerStatus status;
  status.armed = arm_->isArmed();
  return status;
}

ScreenStreamEncoder::Failure::Failure(Case which, std::int32_t status, const std::string &text)
    : Error(text), which(which), status(status) {}

ScreenStreamEncoder::Failure ScreenStreamEncoder::Failure::encoderUnavailable(std::int32_t status) {
  return Failure(Case::encoderUnavailable, status,
                 "screen encoder unavailable (" + std::to_string(status) + ")");
}

ScreenStreamEncoder::Failure ScreenStreamEncoder::Failure::displayUnavailable() {
  return Failure(Case::displayUnavailable, 0, "display unavailable");
}

Awaitable<void> ScreenStreamEncoder::start(Configuration, std::function<void(Packet)>) {
  throw Failure::displayUnavailable();
  co_return;
}

Awaitable<void> ScreenStreamEncoder::stop() { co_return; }

} // namespace kestro
