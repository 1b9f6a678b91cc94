/*
 * Sends sealed requests through the workspace route table and checks both the opened replies and
 * what happened on disk. The rig plays the phone: it seals a request under a fresh stamp, runs the
 * virtual-time loop until the handler has answered, then opens the reply with that same stamp. The
 * key, channel and last stamp are shared state, so a reply has to be opened before the next call
 * is made. One long test then walks a single repository through listing, reading, writing,
 * uploading and trashing, each step building on the files left by the step before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/workspace/WorkspaceEndpoints.hpp"
#include "agent_core/workspace/WorkspaceService.hpp"
#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "agent_core/workspace/files/WorkspaceGitMarks.hpp"
#include "agent_core/workspace/files/WorkspaceUploads.hpp"
#include "agent_core/worktrees/GitSandbox.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "support/VirtualTimeLoop.hpp"

// The route table over the real files, uploads, trash and git marks: sealed requests as the
// phone sends them, on a real folder and a real repository.

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Response = WorkspaceHTTPResponse;
using Code = WorkspaceFailure::Code;

const std::string agentId = "agent-1";

// The marks' runner settings with a time-out that a loaded test machine cannot overrun.
GitRunner patientRunner() {
  GitRunnerSettings settings;
  settings.timeout = std::chrono::seconds(60);
  // Keeps git from fetching missing objects of a partial clone, so asking for marks does not turn
  // into network access.
  settings.environment = Environment{{"GIT_NO_LAZY_FETCH", "1"}};
  settings.clock = Clock::system();
  return GitRun::make(std::move(settings));
}

// Holds both ends of the conversation. Declaration order matters: the sealing, the arm and the
// uploads are built from the loop's clock or executor, and the phone's sealer from the key, so the
// loop and the key have to stand above them.
struct RoadRig {
  testing::GitSandbox sandbox;
  testing::VirtualTimeLoop loop;
  PairKey key = PairKey::random();
  std::shared_ptr<RemoteControlSealing> sealing =
      std::make_shared<RemoteControlSealing>(loop.clock);
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>(loop.clock);
  std::shared_ptr<WorkspaceUploads> uploads =
      WorkspaceUploads::create(loop.clock, loop.context.get_executor());
  Sealer phone{key, PairKey::Purpose::remoteControl, Sealer::randomNonce};
  std::string channel = WorkspaceEnvelope::newChannel();
  std::int64_t offset = 0;
  std::int64_t lastStamp = 0;
  std::shared_ptr<WorkspaceEndpoints> routes;

  RoadRig() {
    // The agent's side needs the pair key under this id before the first request, because the
    // phone seals with the same key and id.
    sealing->update(agentId, key);
    // The trash lives inside the sandbox, which keeps the test out of the real user's trash and
    // lets it look for the trashed file at a known path.
    FreedesktopTrash::Settings trash{(sandbox / "data").string(), System::currentUserId()};
    WorkspaceEndpoints::Parts parts;
    parts.sealing = sealing;
    parts.arm = arm;
    parts.executor = std::make_shared<WorkspaceBlockingExecutor>(loop.clock);
    parts.files = std::make_shared<WorkspaceFiles>(WorkspaceFiles::trashWith(trash));
    parts.uploads = uploads;
    parts.git = std::make_shared<WorkspaceGitMarks>(patientRunner(), (sandbox / "home").string(),
                                                    WorkspaceGitMarks::sharedLimiter());
    auto status = arm;
    // The callback owns its own reference to the arm, so it reports the state as it is when asked,
    // including a later set(true).
    parts.status = [status] {
      return WorkspaceService::makeStatus(*status, nullptr, false, "/",
                                          AgentPlatform(AgentPlatformCase::linux));
    };
    routes = std::make_shared<WorkspaceEndpoints>(std::move(parts));
  }
  // Runs before any member is destroyed, so the uploads shut down while the loop whose executor
  // they were given still exists.
  ~RoadRig() { uploads->shutdown(); }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               loop.clock->wallNow().time_since_epoch())
        .count();
  }

  Response call(const std::string &path, Json fields) {
    // Virtual time may stand still between calls, so the growing offset makes the stamps differ:
    // at a fixed time t the first call gets t + 1 and the second t + 2. The value is kept because
    // the reply is bound to it.
    lastStamp = now() + ++offset;
    const auto plaintext =
        WorkspaceEnvelope::plaintextOf(std::move(fields), path, lastStamp, channel);
    const auto body =
        WorkspaceEnvelope::sealBody(phone, SealingContext::remoteControl(agentId), plaintext);
    WorkspaceHTTPRequest request{"POST", path, {}, Bytes(body.begin(), body.end())};
    // The answer is written by a detached task, so the slot is shared between that task and this
    // frame and stays empty until the handler has finished.
    auto out = std::make_shared<std::optional<Response>>();
    auto table = routes;
    auto task = [table, request, out]() -> Awaitable<void> {
      auto response = co_await table->handle(request);
      *out = std::move(response);
    };
    spawnDetached(loop.context.get_executor(), std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return out->has_value(); }));
    return std::move(**out);
  }

  // The reply as T, or the failure it carries.
  template <typename T> T reply(const std::string &path, Json fields) {
    // Has to come before the associated data is built below, since the call sets lastStamp. A
    // streamed answer is not accepted here and ends in a runtime_error.
    auto response = call(path, std::move(fields));
    const auto *json = std::get_if<Response::JSON>(&response.value);
    if (!json) {
      throw std::runtime_error("not a sealed JSON reply to " + path);
    }
    auto aad = SealingContext::remoteControlResponse(agentId, channel, lastStamp);
    return WorkspaceReply::decode<T>(WorkspaceEnvelope::openBody(phone, aad, json->body));
  }

  // Turns the failure thrown while decoding into a return value. An exception of another type,
  // such as the runtime_error for a reply that is not JSON, passes through and fails the test by
  // itself.
  template <typename T> WorkspaceFailure failure(const std::string &path, Json fields) {
    try {
      reply<T>(path, std::move(fields));
    } catch (const WorkspaceFailure &failure) {
      return failure;
    }
    ADD_FAILURE() << "no failure from " << path;
    return WorkspaceFailure(Code::failed, "none");
  }

  // The file bytes a streamed read delivers, checked packet by packet.
  std::string read(const std::string &path) {
    auto response = call("/fs/read", Json{{"path", path}});
    const auto *stream = std::get_if<Response::Stream>(&response.value);
    if (!stream) {
      ADD_FAILURE() << "not a stream";
      return {};
    }
    // Packets are collected first and opened after the producer is done, so the reader below sees
    // them in the order they were written.
    auto packets = std::make_shared<std::vector<Bytes>>();
    Response::Write write = [packets](Bytes chunk) -> Awaitable<bool> {
      packets->push_back(std::move(chunk));
      co_return true;
    };
    auto producer = stream->producer;
    auto done = loop.start(producer(write));
    EXPECT_TRUE(loop.runUntil([&] { return done->has_value(); }));
    // Built with the channel and stamp of the request just sent; another call in between would
    // change lastStamp and the packets would no longer match.
    WorkspacePacket::Reader reader(phone, agentId, channel, lastStamp);
    std::string content;
    for (const auto &packet : *packets) {
      for (auto &opened : reader.feed(packet)) {
        // Packets of other kinds are still fed to the reader, which tracks the end of the stream,
        // but add nothing to the content.
        if (opened.kind == WorkspacePacket::Kind::data) {
          content.append(opened.payload.begin(), opened.payload.end());
        }
      }
    }
    // Matching bytes alone would not show that the stream was properly ended, so the reader has to
    // confirm it.
    EXPECT_TRUE(reader.finished());
    return content;
  }
};

TEST(WorkspaceFilesRoad, ThePhoneListsReadsWritesUploadsAndTrashesRealFiles) {
  RoadRig rig;
  auto repo = rig.sandbox.repository("project", {{"src/main.c", "int main;\n"}});
  // Changes the committed file without staging it, which gives the folder src its "M" in the
  // listing.
  testing::GitSandbox::write(repo / "src/main.c", "int main = 1;\n");

  // A listing of a repository carries the marks and the physical root.
  auto listing = rig.reply<WorkspaceListing>("/fs/list", Json{{"path", repo.string()}});
  EXPECT_EQ(listing.repoRoot, fs::canonical(repo).string());
  // The request does not ask for hidden names, so .git is absent and src is the one entry.
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].git, "M");

  // 614,400 bytes read back exactly.
  std::string big(614'400, '\0');
  // A period of 251 does not divide the usual power-of-two block sizes, so blocks that were
  // swapped or repeated would show up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i % 251);
  }
  testing::GitSandbox::write(repo / "big.bin", big);
  EXPECT_EQ(rig.read((repo / "big.bin").string()), big);

  // Disarmed, a write is locked and changes nothing.
  auto notes = (repo / "notes.txt").string();
  Json write{{"path", notes}, {"content", Base64URL::encode(std::string_view("v1"))}};
  EXPECT_EQ(rig.failure<WorkspaceFileStamp>("/fs/write", write).code, Code::locked);
  EXPECT_FALSE(fs::exists(notes));
  // The same request body is sent again after arming, so the arm is what makes the difference
  // between locked and written.
  rig.arm->set(true);
  auto stamp = rig.reply<WorkspaceFileStamp>("/fs/write", write);
  EXPECT_EQ(stamp.size, 2);
  // Only the time is moved, by one second, while the size stays right. The refusal has to carry
  // the file's current stamp, which lets the phone see what it conflicts with.
  auto stale = WorkspaceFileStamp{stamp.mtimeMs - 1000, stamp.size};
  Json staleWrite{{"path", notes},
                  {"content", Base64URL::encode(std::string_view("v2"))},
                  {"expect", stale.toJSON()}};
  EXPECT_EQ(rig.failure<WorkspaceFileStamp>("/fs/write", staleWrite),
            WorkspaceFailure(Code::conflict, std::nullopt, stamp));

  // 9 MiB in 4 MiB chunks beside an existing file of that name lands as "name 2.ext".
  testing::GitSandbox::write(repo / "photo.jpg", "taken");
  std::string upload(9 * 1024 * 1024, 'u');
  auto started = rig.reply<WorkspaceUploadStarted>(
      "/fs/upload/begin", Json{{"dir", repo.string()},
                               {"name", "photo.jpg"},
                               {"size", static_cast<std::int64_t>(upload.size())}});
  std::int64_t sent = 0;
  // The next offset comes from the count the server reports. For 9,437,184 bytes the pieces are
  // 4,194,304, 4,194,304 and 1,048,576; substr shortens the last one by itself.
  while (sent < static_cast<std::int64_t>(upload.size())) {
    auto piece = std::string_view(upload).substr(static_cast<std::size_t>(sent), 4'194'304);
    auto progress = rig.reply<WorkspaceUploadProgress>("/fs/upload/chunk",
                                                       Json{{"uploadId", started.uploadId},
                                                            {"offset", sent},
                                                            {"bytes", Base64URL::encode(piece)}});
    sent = progress.received;
  }
  auto committed =
      rig.reply<WorkspaceCommitted>("/fs/upload/commit", Json{{"uploadId", started.uploadId}});
  EXPECT_EQ(committed.path, (repo / "photo 2.jpg").string());
  EXPECT_EQ(testing::readFile(committed.path), upload);

  // A trashed file is in the user's trash.
  rig.reply<WorkspaceEmpty>("/fs/trash", Json{{"path", notes}});
  EXPECT_FALSE(fs::exists(notes));
  // Reads "v1", which also shows that the stale write of "v2" never reached the file.
  EXPECT_EQ(testing::readFile(rig.sandbox / "data/Trash/files/notes.txt"), "v1");
}

} // namespace
} // namespace kestro
