/*
 * Drives a WorkingChangesService against real git, a virtual clock and an in-memory relay. The
 * fixture hands the service callbacks that record uploads, report the relay's present credentials
 * and number the ids. Since each new id takes the next number, the returned id shows whether an
 * earlier upload was reused or a new one made. Between calls the tests change files, the clock or
 * the relay's fields to decide which of the two must happen.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_core/worktrees/WorkingChangesService.hpp"
#include "agent_core/worktrees/WorktreeFixture.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GitSandbox;

// Records every upload and answers with an expiry relative to the clock.
struct RecordingRelay {
  struct Upload {
    std::string id;
    std::string body;
    std::string contentType;
  };
  std::shared_ptr<VirtualClock> clock;
  std::vector<Upload> uploads;
  std::optional<std::string> expiresAt; // none: 1 hour after now
  std::optional<RelayCredentials> credentials =
      RelayCredentials{"http://127.0.0.1:1", "agent", "t"};
  // Credentials the host has once an upload has run (a re-pairing meanwhile).
  std::optional<std::optional<RelayCredentials>> credentialsAfterUpload;
};

Awaitable<ArtifactUploadResponse> recordUpload(std::shared_ptr<RecordingRelay> relay,
                                               std::string id, Bytes data,
                                               std::string contentType) {
  relay->uploads.push_back({id, std::string(data.begin(), data.end()), contentType});
  // The swap happens inside the upload callback, so a credentials lookup made after the upload
  // sees other values than one made before it.
  if (relay->credentialsAfterUpload) {
    relay->credentials = *relay->credentialsAfterUpload;
  }
  ArtifactUploadResponse response;
  response.id = id;
  response.size = static_cast<std::int64_t>(data.size());
  response.expiresAt =
      relay->expiresAt.value_or(ProtocolJSON::timestamp(relay->clock->wallNow() + 1h));
  co_return response;
}

Awaitable<std::optional<RelayCredentials>>
currentCredentials(std::shared_ptr<RecordingRelay> relay) {
  co_return relay->credentials;
}

struct ServiceFixture : ::testing::Test {
  GitSandbox sandbox;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<RecordingRelay> relay =
      std::make_shared<RecordingRelay>(RecordingRelay{.clock = clock});
  int nextId = 0;
  // Real git processes take real time, so the runner gets the system clock, while the reader and
  // the service get the virtual one. The initializer uses clock and relay, so both must stay
  // declared above it.
  std::shared_ptr<WorkingChangesService> service = WorkingChangesService::make(
      WorkingChangesReader(WorkingChangesReader::runGit(Clock::system()), clock),
      [relay = relay](std::string id, Bytes data, std::string type) {
        return recordUpload(relay, std::move(id), std::move(data), std::move(type));
      },
      [relay = relay] { return currentCredentials(relay); }, clock,
      [this] { return "changes-" + std::to_string(++nextId); });
  fs::path repo = sandbox.repository("repo");

  std::optional<std::string> upload(std::optional<ManagedWorktree> worktree = {}) {
    return testing::run(service->upload(repo.string(), std::move(worktree)));
  }
};

TEST_F(ServiceFixture, NoChangesUploadNothing) {
  EXPECT_EQ(upload(), std::nullopt);
  EXPECT_TRUE(relay->uploads.empty());
}

TEST_F(ServiceFixture, UploadsTheDocumentAndReusesItWhileTheRelayKeepsIt) {
  GitSandbox::write(repo / "a.txt", "a\n");
  EXPECT_EQ(upload(), "changes-1");
  ASSERT_EQ(relay->uploads.size(), 1u);
  EXPECT_EQ(relay->uploads[0].contentType, "application/json");
  const auto document = ProtocolJSON::decode<WorkingChanges>(relay->uploads[0].body);
  EXPECT_EQ(document.files.at(0).path, "a.txt");

  // Later, unchanged: the same id, no upload, while more than 10 minutes are left.
  clock->advance(49min);
  EXPECT_EQ(upload(), "changes-1");
  EXPECT_EQ(relay->uploads.size(), 1u);
  // Now 50 of the 60 minutes are gone. Exactly 10 left no longer counts as enough, so a new upload
  // follows.
  clock->advance(1min);
  EXPECT_EQ(upload(), "changes-2");
  EXPECT_EQ(relay->uploads.size(), 2u);

  // A change uploads again.
  GitSandbox::write(repo / "a.txt", "b\n");
  // changes-2 still has its full hour, so only the new content can cause this upload.
  EXPECT_EQ(upload(), "changes-3");
}

TEST_F(ServiceFixture, CachesPerBaseAndPerPairing) {
  GitSandbox::write(repo / "a.txt", "a\n");
  EXPECT_EQ(upload(), "changes-1");
  // The record points at the same folder with the same contents; passing a worktree is alone
  // enough to miss the earlier upload.
  const ManagedWorktree worktree{repo.string(), repo.string(), "kestro/abcdef", "main", "0"};
  EXPECT_EQ(upload(worktree), "changes-2");
  EXPECT_EQ(upload(worktree), "changes-2");

  relay->credentials->agentToken = "re-paired";
  EXPECT_EQ(upload(), "changes-3");
  EXPECT_EQ(upload(), "changes-3");

  // Credentials that change while an upload runs: the id is given, nothing is cached.
  GitSandbox::write(repo / "a.txt", "c\n");
  // The outer optional is set and holds an empty one, which makes recordUpload clear the
  // credentials. Assigning std::nullopt would leave them alone.
  relay->credentialsAfterUpload = std::optional<RelayCredentials>();
  EXPECT_EQ(upload(), "changes-4");
  relay->credentialsAfterUpload.reset();
  // The relay's credentials are still empty here, yet stable during the upload, so this one is
  // cached.
  EXPECT_EQ(upload(), "changes-5");
  EXPECT_EQ(upload(), "changes-5");
}

TEST_F(ServiceFixture, AnUnreadableExpiryKeepsTheUploadForSevenDays) {
  GitSandbox::write(repo / "a.txt", "a\n");
  relay->expiresAt = "next tuesday";
  EXPECT_EQ(upload(), "changes-1");
  // This leaves 10 minutes and 1 second of the seven days; the next second reaches the 10 minute
  // limit.
  clock->advance(7 * 24h - 10min - 1s);
  EXPECT_EQ(upload(), "changes-1");
  clock->advance(1s);
  EXPECT_EQ(upload(), "changes-2");
}

} // namespace
} // namespace kestro
