#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/workspace/WorkspaceEndpoints.hpp"
#include "agent_core/workspace/WorkspaceService.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeTerminalSessionManaging.hpp"
#include "support/fakes/FakeWorkspaceFileAccess.hpp"
#include "support/fakes/FakeWorkspaceGitMarking.hpp"
#include "support/fakes/FakeWorkspaceUploading.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Response = WorkspaceHTTPResponse;
using Code = WorkspaceFailure::Code;

const std::string agentId = "agent-1";

std::int64_t millis(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A paired route table over fakes, and the phone's side of the channel.
struct EndpointRig {
  testing::VirtualTimeLoop loop;
  PairKey key = PairKey::random();
  std::shared_ptr<RemoteControlSealing> sealing =
      std::make_shared<RemoteControlSealing>(loop.clock);
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>(loop.clock);
  std::shared_ptr<testing::FakeWorkspaceFileAccess> files =
      std::make_shared<testing::FakeWorkspaceFileAccess>();
  std::shared_ptr<testing::FakeWorkspaceUploading> uploads =
      std::make_shared<testing::FakeWorkspaceUploading>();
  std::shared_ptr<testing::FakeWorkspaceGitMarking> git =
      std::make_shared<testing::FakeWorkspaceGitMarking>();
  std::shared_ptr<testing::FakeTerminalSessionManaging> terminals =
      std::make_shared<testing::FakeTerminalSessionManaging>();
  std::shared_ptr<WorkspaceBlockingExecutor> executor =
      std::make_shared<WorkspaceBlockingExecutor>(loop.clock);
  Sealer phone{key, PairKey::Purpose::remoteControl, Sealer::randomNonce};
  std::string channel = WorkspaceEnvelope::newChannel();
  std::int64_t offset = 0;
  std::int64_t lastStamp = 0;
  std::optional<std::string> lastChannel;

  EndpointRig() { sealing->update(agentId, key); }

  std::shared_ptr<WorkspaceEndpoints> endpoints(bool withRoles = true) {
    WorkspaceEndpoints::Parts parts;
    parts.sealing = sealing;
    parts.arm = arm;
    parts.executor = executor;
    if (withRoles) {
      parts.files = files;
      parts.uploads = uploads;
      parts.git = git;
      parts.terminals = terminals;
    }
    auto status = arm;
    parts.status = [status, withRoles] {
      return WorkspaceService::makeStatus(*status, nullptr, withRoles, "/home/me",
                                          AgentPlatform(AgentPlatformCase::linux));
    };
    return std::make_shared<WorkspaceEndpoints>(std::move(parts));
  }

  std::int64_t now() const { return millis(loop.clock->wallNow()); }

  // A sealed POST as the phone sends it, with a fresh stamp.
  WorkspaceHTTPRequest post(const std::string &path, Json fields = Json::object(),
                            bool withChannel = true) {
    lastStamp = now() + ++offset;
    lastChannel = withChannel ? std::optional<std::string>(channel) : std::nullopt;
    const auto plaintext =
        WorkspaceEnvelope::plaintextOf(std::move(fields), path, lastStamp, lastChannel);
    const auto body =
        WorkspaceEnvelope::sealBody(phone, SealingContext::remoteControl(agentId), plaintext);
    return WorkspaceHTTPRequest{"POST", path, {}, Bytes(body.begin(), body.end())};
  }

  Response call(const std::shared_ptr<WorkspaceEndpoints> &routes, WorkspaceHTTPRequest request) {
    auto out = std::make_shared<std::optional<Response>>();
    auto task = [routes, request, out]() -> Awaitable<void> {
      auto response = co_await routes->handle(request);
      *out = std::move(response);
    };
    spawnDetached(loop.context.get_executor(), std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return out->has_value(); }));
    return std::move(**out);
  }

  // The opened JSON of a sealed reply to the last request.
  std::string open(const Response &response) const {
    const auto *json = std::get_if<Response::JSON>(&response.value);
    if (!json) {
      ADD_FAILURE() << "not a sealed JSON reply";
      return {};
    }
    const auto aad = lastChannel
                         ? SealingContext::remoteControlResponse(agentId, *lastChannel, lastStamp)
                         : SealingContext::remoteControl(agentId);
    return WorkspaceEnvelope::openBody(phone, aad, json->body);
  }
  // The failure a sealed reply carries, or none.
  std::optional<WorkspaceFailure> failure(const Response &response) const {
    try {
      WorkspaceReply::decode<WorkspaceEmpty>(open(response));
    } catch (const WorkspaceFailure &failure) {
      return failure;
    }
    return std::nullopt;
  }
};

std::optional<std::pair<int, std::string>> plainText(const Response &response) {
  if (const auto *text = std::get_if<Response::Text>(&response.value)) {
    return std::make_pair(text->status, text->message);
  }
  return std::nullopt;
}

using Plain = std::optional<std::pair<int, std::string>>;

TEST(WorkspaceEndpoints, PlainRefusalsBeforeARequestIsOpened) {
  EndpointRig rig;
  auto routes = rig.endpoints();

  EXPECT_EQ(plainText(rig.call(routes, {"GET", "/fs/list", {}, {}})),
            Plain({405, "method not allowed"}));
  auto noChannel = rig.post("/fs/list", Json{{"path", "/"}}, false);
  EXPECT_EQ(plainText(rig.call(routes, noChannel)), Plain({403, "rejected"}));
  auto replay = rig.post("/fs/list", Json{{"path", "/"}});
  rig.call(routes, replay);
  EXPECT_EQ(plainText(rig.call(routes, replay)), Plain({403, "rejected"}));
  auto garbage = WorkspaceHTTPRequest{"POST", "/fs/list", {}, Bytes{'x'}};
  EXPECT_EQ(plainText(rig.call(routes, garbage)), Plain({403, "rejected"}));
  EXPECT_EQ(plainText(rig.call(routes, rig.post("/fs/nothing"))), Plain({501, "unsupported"}));
  EXPECT_EQ(plainText(rig.call(routes, rig.post("/elsewhere"))), Plain({501, "unsupported"}));

  // A full replay memory forgets its oldest channel rather than answering "busy", and still
  // refuses the forgotten channel's request.
  for (int n = 0; n < 64; ++n) {
    rig.channel = WorkspaceEnvelope::newChannel();
    ASSERT_FALSE(plainText(rig.call(routes, rig.post("/fs/list", Json{{"path", "/"}})))) << n;
  }
  EXPECT_EQ(plainText(rig.call(routes, replay)), Plain({403, "rejected"}));

  // Without roles the file and terminal paths are not offered, armed or not.
  auto bare = rig.endpoints(false);
  rig.loop.clock->advance(121s); // every channel so far leaves the replay memory
  rig.channel = "AAAAAAAAAAAAAAAAAAAAAA";
  rig.arm->set(true);
  for (const std::string path : {"/fs/list", "/fs/write", "/fs/upload/begin", "/term/create"}) {
    EXPECT_EQ(plainText(rig.call(bare, rig.post(path))), Plain({501, "unsupported"})) << path;
  }
  EXPECT_FALSE(bare->handlesSocket("/term/attach"));

  // Unpaired: everything, the status read included, is refused.
  rig.sealing->update(std::nullopt, std::nullopt);
  EXPECT_EQ(plainText(rig.call(routes, {"GET", "/status", {}, {}})),
            Plain({403, "remote control needs an end-to-end encrypted pairing"}));
  EXPECT_EQ(plainText(rig.call(routes, rig.post("/status"))),
            Plain({403, "remote control needs an end-to-end encrypted pairing"}));
}

TEST(WorkspaceEndpoints, StatusAndArmAnswerWithOrWithoutChannel) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  auto plain = rig.call(routes, {"GET", "/status", {}, {}});
  rig.lastChannel.reset();
  auto status = ProtocolJSON::decode<WorkspaceStatus>(rig.open(plain));
  EXPECT_FALSE(status.armed);
  EXPECT_EQ(status.platform, "linux");
  EXPECT_EQ(status.features, (std::vector<std::string>{"files", "terminal"}));

  auto armed = rig.call(routes, rig.post("/arm", Json{{"on", true}}, false));
  status = ProtocolJSON::decode<WorkspaceStatus>(rig.open(armed));
  EXPECT_TRUE(status.armed);
  EXPECT_EQ(status.armedUntil, millis(rig.loop.clock->wallNow() + 600s));

  // A body that does not decode disarms.
  auto broken = rig.call(routes, rig.post("/arm", Json{{"on", "yes"}}));
  status = ProtocolJSON::decode<WorkspaceStatus>(rig.open(broken));
  EXPECT_FALSE(status.armed);
  EXPECT_FALSE(rig.arm->isArmed());
  auto sealedStatus = rig.call(routes, rig.post("/status", Json::object(), false));
  EXPECT_FALSE(ProtocolJSON::decode<WorkspaceStatus>(rig.open(sealedStatus)).armed);
}

TEST(WorkspaceEndpoints, TheArmGateComesFirstAndAPassedGateExtendsTheArm) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  // Disarmed: locked, even for a body that would not decode; nothing is touched.
  auto locked = rig.call(routes, rig.post("/fs/write", Json{{"path", 5}}));
  EXPECT_EQ(rig.failure(locked), WorkspaceFailure(Code::locked));
  EXPECT_EQ(rig.failure(rig.call(routes, rig.post("/fs/upload/begin"))),
            WorkspaceFailure(Code::locked));
  EXPECT_TRUE(rig.files->callsSoFar().empty());

  rig.arm->set(true);
  rig.loop.clock->advance(100s);
  rig.files->failures.emplace("/missing", WorkspaceFailure(Code::notFound));
  auto renamed = rig.call(routes, rig.post("/fs/rename", Json{{"from", "/missing"}, {"to", "/b"}}));
  EXPECT_EQ(rig.failure(renamed), WorkspaceFailure(Code::notFound));
  EXPECT_EQ(rig.arm->armedUntil(), rig.loop.clock->wallNow() + 600s);

  // Armed: bodies are decoded, malformed ones are `invalid`.
  EXPECT_EQ(rig.failure(rig.call(routes, rig.post("/fs/mkdir", Json{{"path", 5}}))),
            WorkspaceFailure(Code::invalid));
  for (const std::string path : {"/fs/mkdir", "/fs/create", "/fs/trash"}) {
    EXPECT_EQ(rig.failure(rig.call(routes, rig.post(path, Json{{"path", "/x"}}))), std::nullopt);
  }
  EXPECT_EQ(rig.files->callsSoFar(),
            (std::vector<std::string>{"rename:/missing>/b", "mkdir:/x", "create:/x", "trash:/x"}));
}

TEST(WorkspaceEndpoints, Base64TextsAreBounded) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  rig.arm->set(true);
  auto write = [&](std::string content) {
    return rig.failure(
        rig.call(routes, rig.post("/fs/write", Json{{"path", "/f"}, {"content", content}})));
  };
  EXPECT_EQ(write(std::string(1'333'337, 'A')), WorkspaceFailure(Code::tooLarge));
  EXPECT_EQ(write("@@@@"), WorkspaceFailure(Code::invalid));
  EXPECT_EQ(write(std::string(1'333'336, 'A')), std::nullopt);
  auto stamp = rig.call(routes, rig.post("/fs/write", Json{{"path", "/f"}, {"content", "aGk="}}));
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceFileStamp>(rig.open(stamp)),
            (WorkspaceFileStamp{2'000, 2}));
  EXPECT_EQ(rig.files->callsSoFar(), (std::vector<std::string>{"write:/f:1000002", "write:/f:2"}));

  auto chunk = [&](std::string bytes) {
    return rig.call(routes, rig.post("/fs/upload/chunk",
                                     Json{{"uploadId", "u"}, {"offset", 4}, {"bytes", bytes}}));
  };
  EXPECT_EQ(rig.failure(chunk(std::string(5'592'409, 'A'))), WorkspaceFailure(Code::tooLarge));
  auto progress = chunk("AAAA");
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceUploadProgress>(rig.open(progress)).received, 7);
  auto begun = rig.call(
      routes, rig.post("/fs/upload/begin", Json{{"dir", "/d"}, {"name", "n"}, {"size", 9}}));
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceUploadStarted>(rig.open(begun)).uploadId, "upload-1");
  auto committed = rig.call(routes, rig.post("/fs/upload/commit", Json{{"uploadId", "u"}}));
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceCommitted>(rig.open(committed)).path,
            "/home/me/file.bin");
}

TEST(WorkspaceEndpoints, ListingsCarryGitMarksExceptForTheTopLevel) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  rig.files->listingToGive.entries = {
      WorkspaceEntry{.name = "a", .kind = WorkspaceEntry::Kind::file},
      WorkspaceEntry{.name = "b", .kind = WorkspaceEntry::Kind::dir}};
  rig.git->result = WorkspaceGitMarking::Result{"/repo", {{"a", "M"}}};
  auto listed = rig.call(routes, rig.post("/fs/list", Json{{"path", "/repo"}, {"hidden", true}}));
  auto listing = ProtocolJSON::decode<WorkspaceListing>(rig.open(listed));
  EXPECT_EQ(listing.repoRoot, "/repo");
  EXPECT_EQ(listing.entries.at(0).git, "M");
  EXPECT_EQ(listing.entries.at(1).git, std::nullopt);

  auto top = rig.call(routes, rig.post("/fs/list", Json{{"path", ""}}));
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceListing>(rig.open(top)).repoRoot, std::nullopt);
  EXPECT_EQ(rig.git->asked, (std::vector<std::string>{"/repo"}));
  EXPECT_EQ(rig.files->callsSoFar(), (std::vector<std::string>{"list:/repo:1", "list::0"}));
}

// Runs a streamed reply, accepting packets while `accept` says so; the sealed packets sent.
std::vector<Bytes> runStream(EndpointRig &rig, const Response &response,
                             std::function<bool(std::size_t)> accept) {
  const auto *stream = std::get_if<Response::Stream>(&response.value);
  if (!stream) {
    ADD_FAILURE() << "not a stream";
    return {};
  }
  auto packets = std::make_shared<std::vector<Bytes>>();
  Response::Write write = [packets, accept](Bytes chunk) -> Awaitable<bool> {
    packets->push_back(std::move(chunk));
    co_return accept(packets->size() - 1);
  };
  auto producer = stream->producer;
  auto done = rig.loop.start(producer(write));
  EXPECT_TRUE(rig.loop.runUntil([&] { return done->has_value(); }));
  EXPECT_EQ(**done, nullptr);
  return *packets;
}

TEST(WorkspaceEndpoints, FilesAreReadAsStreamsOfSealedPackets) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  rig.files->contents["/empty"] = {};
  rig.files->contents["/big"] = Bytes(614'400, 'b');
  struct Row {
    std::string path;
    std::vector<std::size_t> dataSizes;
  };
  for (const Row &row : {Row{"/empty", {}}, Row{"/big", {262'144, 262'144, 90'112}}}) {
    auto response = rig.call(routes, rig.post("/fs/read", Json{{"path", row.path}}));
    auto packets = runStream(rig, response, [](std::size_t) { return true; });
    WorkspacePacket::Reader reader(rig.phone, agentId, rig.channel, rig.lastStamp);
    std::vector<WorkspacePacket::Packet> opened;
    for (const auto &packet : packets) {
      for (auto &each : reader.feed(packet)) {
        opened.push_back(std::move(each));
      }
    }
    ASSERT_TRUE(reader.finished()) << row.path;
    ASSERT_EQ(opened.size(), row.dataSizes.size() + 2);
    EXPECT_EQ(reader.nextIndex(), row.dataSizes.size() + 2);
    const auto header = ProtocolJSON::decode<WorkspaceFileHeader>(
        std::string(opened.front().payload.begin(), opened.front().payload.end()));
    EXPECT_EQ(header.size, static_cast<std::int64_t>(rig.files->contents[row.path].size()));
    for (std::size_t n = 0; n < row.dataSizes.size(); ++n) {
      EXPECT_EQ(opened[n + 1].payload.size(), row.dataSizes[n]);
    }
    const auto end = ProtocolJSON::decode<WorkspaceReadEnd>(
        std::string(opened.back().payload.begin(), opened.back().payload.end()));
    EXPECT_EQ(end.size, static_cast<std::int64_t>(rig.files->contents[row.path].size()));
    EXPECT_EQ(rig.files->readLog->closes, 1);
  }

  // The tunnel refuses the first data packet: the stream stops and the file is closed once.
  auto response = rig.call(routes, rig.post("/fs/read", Json{{"path", "/big"}}));
  auto packets = runStream(rig, response, [](std::size_t index) { return index == 0; });
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_EQ(rig.files->readLog->reads, 1);
  EXPECT_EQ(rig.files->readLog->closes, 1);

  rig.files->failures.emplace("/gone", WorkspaceFailure(Code::notFound));
  EXPECT_EQ(rig.failure(rig.call(routes, rig.post("/fs/read", Json{{"path", "/gone"}}))),
            WorkspaceFailure(Code::notFound));
}

TEST(WorkspaceEndpoints, TerminalRoutesAndSockets) {
  EndpointRig rig;
  auto routes = rig.endpoints();
  rig.terminals->sessions = {{"done", true}, {"live", false}};
  EXPECT_EQ(rig.failure(rig.call(routes, rig.post("/term/close", Json{{"id", "done"}}))),
            std::nullopt);
  EXPECT_EQ(rig.failure(rig.call(routes, rig.post("/term/close", Json{{"id", "live"}}))),
            WorkspaceFailure(Code::locked));
  EXPECT_EQ(rig.failure(rig.call(
                routes, rig.post("/term/create", Json{{"cwd", "/"}, {"cols", 80}, {"rows", 24}}))),
            WorkspaceFailure(Code::locked));
  rig.arm->set(true);
  auto created =
      rig.call(routes, rig.post("/term/create", Json{{"cwd", "/"}, {"cols", 80}, {"rows", 24}}));
  const auto id = ProtocolJSON::decode<TerminalCreated>(rig.open(created)).id;
  auto listed = rig.call(routes, rig.post("/term/list"));
  EXPECT_EQ(ProtocolJSON::decode<TerminalList>(rig.open(listed)).sessions.size(), 2u);
  EXPECT_EQ(rig.terminals->calls,
            (std::vector<std::string>{"close:done", "create:/:80x24", "list"}));
  EXPECT_TRUE(routes->handles("POST", "/term/list"));
  EXPECT_FALSE(routes->handles("GET", "/term/attach"));
  EXPECT_TRUE(routes->handlesSocket("/term/attach"));

  auto socket = std::make_shared<WorkspaceSocket>(1, nullptr, nullptr);
  const auto session = WorkspaceEnvelope::newChannel();
  const auto nonce = WorkspaceEnvelope::newChannel();
  EXPECT_FALSE(routes->openSocket("/term/attach", {{"id", session}}, socket));
  EXPECT_FALSE(routes->openSocket("/term/attach", {{"id", "not a token"}, {"cn", nonce}}, socket));
  auto handler = routes->openSocket("/term/attach", {{"id", session}, {"cn", nonce}}, socket);
  ASSERT_TRUE(handler);
  EXPECT_EQ(rig.terminals->attachments.at(0)->generation, rig.sealing->generation());
  EXPECT_EQ(rig.terminals->attachments.at(0)->maxQueuedBytes, 1'048'576);
  (void)id;
}

} // namespace
} // namespace kestro
