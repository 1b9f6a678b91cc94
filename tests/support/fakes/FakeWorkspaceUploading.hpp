/*
 * Each operation adds one line to `calls` under the mutex and keeps no other state. Ids, offsets
 * and the order of calls are not checked, so an append or commit is answered even without a
 * `begin`.
 */
#pragma once

// Uploads for route-table tests: records each call and answers fixed values.

#include <mutex>
#include <string>
#include <vector>

#include "agent_core/workspace/files/WorkspaceUploading.hpp"

namespace kestro::testing {

class FakeWorkspaceUploading : public WorkspaceUploading {
public:
  std::string begin(const std::string &directory, const std::string &name,
                    std::int64_t size) override {
    record("begin:" + directory + ":" + name + ":" + std::to_string(size));
    return "upload-1";
  }
  std::int64_t append(const std::string &uploadId, std::int64_t offset,
                      const Bytes &bytes) override {
    record("append:" + uploadId + ":" + std::to_string(offset) + ":" +
           std::to_string(bytes.size()));
    // The offset after this chunk, worked out from the arguments alone: 3 bytes at offset 4 give
    // 7.
    return offset + static_cast<std::int64_t>(bytes.size());
  }
  std::string commit(const std::string &uploadId) override {
    record("commit:" + uploadId);
    return "/home/me/file.bin";
  }
  void cancelAllInBackground() override { record("cancelAll"); }

  std::vector<std::string> callsSoFar() {
    // Copies under the lock, so that a call recorded later on another thread cannot change the
    // list the caller holds.
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;

private:
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

} // namespace kestro::testing
