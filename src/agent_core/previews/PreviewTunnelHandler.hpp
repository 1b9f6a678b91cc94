#pragma once

// Where a preview tunnel meets whatever serves the preview on this computer. The tunnel makes
// one handler per connection, hands it that connection's sink, feeds it the decoded frames one
// at a time in arrival order (the next message is read only after `receive` returned, so a
// handler starts longer work on its own), and shuts it down once the connection has ended.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "protocol/relay/PreviewTunnelFrame.hpp"

namespace kestro {

// Sends frames back on the connection it belongs to.
class PreviewFrameSink {
public:
  virtual ~PreviewFrameSink() = default;

  // Encodes the frame and sends it as one binary message: true when the connection took it,
  // false when it could not be encoded or the connection is closed or broken. Never throws.
  virtual boost::asio::awaitable<bool> send(PreviewTunnelFrame frame) = 0;
};

class PreviewTunnelHandler {
public:
  virtual ~PreviewTunnelHandler() = default;

  virtual boost::asio::awaitable<void> receive(PreviewTunnelFrame frame) = 0;
  // Called once; afterwards no frame arrives and the sink is not to be used.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Counts one refusal frame under way for as long as it lives: a handler bounds how many it sends
// at once, so that a peer flooding it with frames it refuses costs a bounded amount.
struct RefusalSent {
  explicit RefusalSent(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  RefusalSent(const RefusalSent &) = delete;
  RefusalSent &operator=(const RefusalSent &) = delete;
  ~RefusalSent() { --*count_; }

private:
  std::shared_ptr<std::size_t> count_;
};

} // namespace kestro
