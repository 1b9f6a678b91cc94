/*
 * Cuts a tools-context block off the end of a prompt, and ends a context's worker task either by
 * destruction or through an awaited close.
 */
#include "connectors/dsh/DshToolsContext.hpp"

namespace kestro::dsh {

namespace {
constexpr std::string_view marker = "\n\n<kestro-cli-context>\n";
constexpr std::string_view closingTag = "</kestro-cli-context>";
constexpr std::string_view requestPrefix = "kestro-tools-";
} // namespace

DshToolsContext::DshToolsContext(std::string path, AgentToolsConfiguration configuration,
                                 std::string token, TaskHandle worker)
    : path(std::move(path)), configuration(std::move(configuration)), token(std::move(token)),
      worker_(std::move(worker)) {}

DshToolsContext::~DshToolsContext() {
  if (worker_) {
    worker_.cancel();
  }
}

std::string DshToolsContext::visibleText(std::string_view text,
                                         const std::optional<std::string> &requestId) {
  if (!requestId || !requestId->starts_with(requestPrefix) || !text.ends_with(closingTag)) {
    return std::string(text);
  }
  // The last marker is the one cut at, so an earlier one inside the prompt stays visible. Without
  // a marker the text is returned whole, closing tag included.
  auto at = text.rfind(marker);
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  return std::string(text.substr(0, at));
}

// A destructor cannot co_await, so waiting for the worker's end is possible only here.
Awaitable<void> DshToolsContext::close() {
  if (worker_) {
    worker_.cancel();
    co_await worker_.join();
  }
}

} // namespace kestro::dsh
