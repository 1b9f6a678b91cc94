#include "agent_core/previews/DevServerLauncher.hpp"

#include "agent_core/previews/PreviewError.hpp"
#include "platform/PlatformTexts.hpp"

namespace kestro {

boost::asio::awaitable<std::shared_ptr<DevServerHandle>>
DevServerLauncher::launch(std::string, std::filesystem::path, int, std::optional<std::string>) {
  throw PreviewError(std::string(PlatformTexts::devServerRefused));
  co_return nullptr;
}

} // namespace kestro
