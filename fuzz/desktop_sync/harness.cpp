// The desktop hand-over's files, fed as file contents. The first byte picks the file:
//   0  claude-desktop-sync.json, the record of hand-over attempts: what loads survives one more
//      attempt written and loaded back, entry for entry;
//   1  a desktop app's session record "local_*.json": the index names its session exactly when
//      the record holds a non-empty "cliSessionId", and reads the same again from its cache.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_core/desktop_sync/ClaudeDesktopSync.hpp"
#include "connectors/claude/ClaudeDesktopSessionIndex.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace kestro;

void syncRecord(std::string_view bytes) {
  const auto file = fuzz::scratchFolder() / "claude-desktop-sync.json";
  fuzz::writeFile(file, bytes);
  const ClaudeDesktopSyncRecord loaded(file);
  auto expected = loaded.entries();
  if (loaded.loadFailed() && !expected.empty()) {
    fuzz::fail(); // a file that fails to load counts as no attempts at all
  }
  if (expected.size() >= ClaudeDesktopSyncRecord::limit) {
    return; // the next write trims the oldest
  }
  ClaudeDesktopSyncRecord record(file);
  const std::chrono::system_clock::time_point at{std::chrono::seconds(1714555800)};
  record.markAttempted("claude:fuzz-added-entry", at);
  expected.insert_or_assign("claude:fuzz-added-entry",
                            record.entries().at("claude:fuzz-added-entry"));
  const ClaudeDesktopSyncRecord reloaded(file);
  if (reloaded.loadFailed() || reloaded.entries() != expected) {
    fuzz::fail();
  }
}

void sessionIndex(std::string_view bytes) {
  const auto root = fuzz::scratchFolder() / "claude-code-sessions";
  fuzz::writeFile(root / "account" / "folder" / "local_1.json", bytes);
  ClaudeDesktopSessionIndex::Cache cache;
  const auto index = ClaudeDesktopSessionIndex::read({root}, cache);
  if (!index) {
    return;
  }
  const auto &records = index->recorded;
  if (records.size() > 1 || (records.size() == 1 && records.begin()->first.empty()) ||
      (!records.empty() && !cache.begin()->second.sessionId) ||
      index->archived.size() > records.size()) {
    fuzz::fail();
  }
  if (ClaudeDesktopSessionIndex::read({root}, cache) != index) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(desktop_sync) {
  const fuzz::Input input(data, size);
  if (input.selector % 2 == 0) {
    syncRecord(input.rest);
  } else {
    sessionIndex(input.rest);
  }
  return 0;
}
