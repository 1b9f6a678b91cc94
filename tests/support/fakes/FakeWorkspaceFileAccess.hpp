/*
 * Each file operation first goes through `record`, which notes the call and may throw, so a
 * scripted failure leaves the rest of that operation undone. Listings and contents come from
 * public members the test fills in; writes, renames and the other changes are only noted and alter
 * none of them. Opening a file hands out a `Handle` with its own copy of the content, which shares
 * a `ReadLog` with the fake so that the counts outlive the handle.
 */
#pragma once

// Files for route-table tests: answers scripted listings and file contents, records every call
// ("list:<path>:<hidden>", "write:<path>:<bytes>", "mkdir:<path>", ...) and fails a call when
// the test scripted a failure for its path. Called from worker threads, so it locks.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/workspace/files/WorkspaceFileAccess.hpp"

namespace kestro::testing {

class FakeWorkspaceFileAccess : public WorkspaceFileAccess {
public:
  // Counts the reads and closes of one opened file.
  struct ReadLog {
    std::mutex mutex;
    int reads = 0;
    int closes = 0;
  };

  class Handle : public WorkspaceReadHandle {
  public:
    Handle(Bytes content, std::shared_ptr<ReadLog> log)
        : content_(std::move(content)), log_(std::move(log)) {}
    // Gives the next chunk and moves `offset_` past it; nullopt marks the end. With 5 bytes of
    // content and a `maxBytes` of 4, the calls give 4 bytes, 1 byte, then nullopt, and `reads`
    // stands at 3, since the call that finds the end counts too.
    std::optional<Bytes> read(std::size_t maxBytes) override {
      std::lock_guard lock(log_->mutex);
      ++log_->reads;
      if (offset_ >= content_.size()) {
        return std::nullopt;
      }
      const std::size_t count = std::min(maxBytes, content_.size() - offset_);
      Bytes out(content_.begin() + offset_, content_.begin() + offset_ + count);
      offset_ += count;
      return out;
    }
    void close() noexcept override {
      std::lock_guard lock(log_->mutex);
      ++log_->closes;
    }

  private:
    Bytes content_;
    std::size_t offset_ = 0;
    std::shared_ptr<ReadLog> log_;
  };

  WorkspaceListing list(const std::string &path, bool includeHidden) override {
    record("list:" + path + ":" + (includeHidden ? "1" : "0"), path);
    WorkspaceListing listing = listingToGive;
    listing.path = path;
    return listing;
  }
  WorkspaceOpenedFile openForReading(const std::string &path) override {
    record("read:" + path, path);
    // `record` takes this same non-recursive mutex and has released it on return, so it must not
    // be called while this lock is held.
    std::lock_guard lock(mutex);
    readLog = std::make_shared<ReadLog>();
    // A path without scripted content gets an empty entry here and opens as a file of size 0.
    const Bytes content = contents[path];
    WorkspaceFileHeader header{static_cast<std::int64_t>(content.size()), 1'000, std::nullopt};
    return {std::make_unique<Handle>(content, readLog), header};
  }
  WorkspaceFileStamp write(const std::string &path, const Bytes &content,
                           const std::optional<WorkspaceFileStamp> &) override {
    record("write:" + path + ":" + std::to_string(content.size()), path);
    return {2'000, static_cast<std::int64_t>(content.size())};
  }
  void makeDirectory(const std::string &path) override { record("mkdir:" + path, path); }
  void createFile(const std::string &path) override { record("create:" + path, path); }
  void rename(const std::string &from, const std::string &to) override {
    // Only a failure scripted for the old path applies; one listed for `to` is not looked up.
    record("rename:" + from + ">" + to, from);
  }
  void trash(const std::string &path) override { record("trash:" + path, path); }

  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  // A call on a path listed here throws its failure after being recorded.
  std::map<std::string, WorkspaceFailure> failures;
  std::map<std::string, Bytes> contents;
  WorkspaceListing listingToGive;
  std::shared_ptr<ReadLog> readLog;

private:
  void record(std::string call, const std::string &path) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (auto found = failures.find(path); found != failures.end()) {
      throw found->second;
    }
  }
};

} // namespace kestro::testing
