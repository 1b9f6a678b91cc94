#pragma once

// The app-server client's way to a Codex app-server that a desktop bridge shares: no process is
// started; each handle talks to the bridge named by a descriptor over plain HTTP on 127.0.0.1
// with its bearer token. The handle answers the client's `initialize` itself from the desktop
// app's stored result, starts long polling at `initialized` and posts every other message to
// "/send"; what the bridge has for it arrives from "/poll", one line per message.

#include <memory>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "util/Error.hpp"

namespace kestro::codex {

// Why the bridge could not be used: an answer other than 200 (`status` 0 when there was no HTTP
// answer), a handle already closed, or a message or answer of the wrong shape. Reads as its
// case name, as in "rejected(503)".
class CodexBridgeError : public Error {
public:
  enum class Kind { rejected, closed, invalidMessage };
  explicit CodexBridgeError(Kind kind, int status = 0);
  Kind kind() const { return kind_; }
  int status() const { return status_; }

private:
  Kind kind_;
  int status_;
};

class CodexBridgeProcessLauncher final : public AgentProcessLauncher {
public:
  CodexBridgeProcessLauncher(DesktopBridgeDescriptor descriptor, std::shared_ptr<Clock> clock)
      : descriptor_(std::move(descriptor)),
        clock_(Clock::required(std::move(clock), "CodexBridgeProcessLauncher")) {}

  const DesktopBridgeDescriptor &descriptor() const { return descriptor_; }

  // A new handle for the bridge; never fails, and makes no request until the first write.
  std::shared_ptr<AgentProcess> launch(const Executor &executor) const override;

private:
  DesktopBridgeDescriptor descriptor_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro::codex
