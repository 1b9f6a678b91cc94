// Transcripts and fetches: transcript pages for the phone, files an agent mentioned, and the
// images the phone sends with a prompt.

#include <utility>

#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro {

Awaitable<ImageFiles>
CommandDispatcher::receiveImages(Command command,
                                 std::optional<std::vector<MessageAttachment>> attachments,
                                 ConnectorKind kind) {
  auto self = shared_from_this();
  if (!attachments || attachments->empty()) {
    co_return ImageFiles{};
  }
  if (!acceptsImages(kind)) {
    throw DispatchFailure::refusal("这个 Agent 暂不支持发图");
  }
  auto inbox = inbox_;
  if (!inbox) {
    throw DispatchFailure::refusal("本机无法接收图片");
  }
  co_return co_await inbox->receive(command.id, std::move(*attachments), command.agentId);
}

} // namespace kestro
