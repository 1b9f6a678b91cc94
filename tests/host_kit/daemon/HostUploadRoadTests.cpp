// Phone images and file fetches through a host wired like the daemon, paired through
// kestro-relay-sim with kestro-phone-sim: the image reaches the connector as a file of the inbox,
// the transcript quoting it names the phone's own upload, and a file the transcript mentions is
// fetched once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_core/artifacts/MediaFixtures.hpp"
#include "agent_core/host/AgentHost.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "host_kit/daemon/UploadServices.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "support/fakes/FakeMessageReader.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// SetUp leaves a host connected to the simulated relay and paired with a simulated phone whose
// state lives in the phone path. Only the connector, the reader and the credential store are
// in-memory substitutes. Members are destroyed in reverse order, so the relay process and the
// loop, declared first, outlast whatever uses them; dir must precede the paths built from it.
class HostUploadRoad : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(project);
    auto dependencies = AgentHost::Dependencies::defaults(support, (dir / "home").string());
    dependencies.clock = Clock::system();
    // The lambdas hold their own shared pointer to the store, the same one the load function given
    // to AgentHost::make reads, so what pairing saves is what the host loads.
    dependencies.saveCredentials = [store = credentials](const RelayCredentials &value) {
      store->save(value);
    };
    dependencies.deleteCredentials = [store = credentials] { store->remove(); };
    // Short retry delays, at most 100 ms, keep the wait for the connected state below brief.
    dependencies.relayTiming.initialBackoff = 20ms;
    dependencies.relayTiming.maxBackoff = 100ms;
    dependencies.relayTiming.awaitingClaimRetryInterval = 20ms;
    // The probe reports a usable connector with a fixed answer, so the test does not depend on a
    // Claude Code installation.
    dependencies.connectorDescriptors.push_back(ConnectorDescriptor{
        ConnectorKind::claude, "Claude Code", true, true, [] {
          return ConnectorProbe{true, ConnectorInfo::Status::ok, std::nullopt, true};
        }});
    // Has to come before AgentHost::make, which receives the dependencies with these services
    // already filled in.
    installUploadServices(dependencies, loop.executor());
    // Every call is answered with task t1, which the test later addresses as claude:t1, the source
    // name in front.
    connector->answer = [](const ConnectorCall &) { return ConnectorOutcome{"t1", false, true}; };
    loop.run([&] {
      auto settingsStore = std::make_shared<JSONFileKeyValueStore>(support / "settings.json");
      auto settings =
          std::make_shared<AgentSettings>(settingsStore, Clock::system(), (dir / "home").string());
      // The simulator's address is known only once it runs, and must be in the settings before the
      // host starts.
      settings->relayURLString.set(relay.url());
      host = AgentHost::make(
          loop.executor(), settings, [store = credentials] { return store->load(); }, dependencies);
      host->dispatcher()->registerConnector(connector);
      host->dispatcher()->registerReader(reader);
    });
    awaitOn(loop, host->start());
    awaitOn(loop, host->phonePairing()->beginPairing());
    // The offer is dereferenced without a check, which is valid only after beginPairing has
    // finished.
    const std::string link = loop.run([this] {
      return host->phonePairing()->pairingPayload(*host->phonePairing()->offer().get());
    });
    auto claim = runPhone({"claim", link, "--state", phone.string(), "--name", "Pixel"});
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    // The claim's exit code speaks for the phone's side alone; the host connects in its own time,
    // so its state is polled on the loop.
    ASSERT_TRUE(eventually([&] {
      return loop.run(
          [&] { return host->connectionState().get() == RelayConnectionState::connected(); });
    }));
  }
  void TearDown() override {
    // googletest calls TearDown even after a SetUp that failed, so the host may not exist.
    if (host) {
      awaitOn(loop, host->shutdown());
    }
    // The fixture's reference is dropped on the loop, after shutdown has finished and while the
    // loop still runs.
    loop.run([this] { host.reset(); });
  }

  ToolRun send(const json &command) {
    return runPhone({"send", "--state", phone.string(), "--timeout", "30"}, command.dump());
  }
  // Asks the relay itself, so the counts below show what was really uploaded rather than what the
  // host believes.
  json relayArtifacts() { return relayState(loop, relay.url())["artifacts"]; }

  RelaySimProcess relay;
  LoopThread loop;
  TempDir dir{"kestro-upload-road"};
  std::filesystem::path support = dir / "support";
  std::filesystem::path project = dir / "home" / "project";
  std::filesystem::path phone = dir / "phone";
  std::shared_ptr<InMemoryCredentialStore> credentials =
      std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<FakeTaskConnector> connector =
      std::make_shared<FakeTaskConnector>(ConnectorKind::claude);
  std::shared_ptr<FakeMessageReader> reader =
      std::make_shared<FakeMessageReader>(ConnectorKind::claude);
  std::shared_ptr<AgentHost> host;
};

TEST_F(HostUploadRoad, APhoneImageReachesTheAgentAndAMentionedFileIsFetchedOnce) {
  const std::string picture = png(320, 200, 2000);
  const auto source = dir.write("photo.png", picture);
  // The phone picks the artifact id, which lets the index check at the end recognise this very
  // upload.
  auto uploaded =
      runPhone({"upload", source.string(), "--state", phone.string(), "--id", "phone-img-1"});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;

  auto started = send({{"id", "cmd-photo-1"},
                       {"kind", "startTask"},
                       {"startTask",
                        {{"source", "claude"},
                         {"projectPath", project.string()},
                         {"prompt", "what is on this picture?"},
                         {"attachments",
                          {{{"artifactId", "phone-img-1"},
                            {"contentType", "image/png"},
                            {"size", picture.size()}}}}}}});
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  // The command's id names the inbox folder, and its single image/png attachment becomes 1.png.
  const auto saved = support / "attachments" / "cmd-photo-1" / "1.png";
  // Copied on the loop, so the checks below read a snapshot rather than a list the connector may
  // still be filling.
  auto calls = loop.run([&] { return connector->calls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].images, ImageFiles{saved});
  EXPECT_EQ(readFile(saved), picture);
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The agent's transcript shows that image and mentions a screenshot of the project.
  const std::string shot = png(100, 80, 700);
  const auto mentioned = dir.write("home/project/shot.png", shot);
  // The fake connector only returns an id, so the task record that the fetches refer to is put
  // into the store by hand.
  TaskRecord task;
  task.id = "claude:t1";
  task.source = TaskSource::claude;
  task.title = "Picture";
  task.projectPath = project.string();
  task.status = TaskStatus::completed;
  task.updatedAt = "2024-05-01T09:30:00Z";
  TranscriptEntry quoted =
      FakeMessageReader::entry("u1", Message::Role::user, "what is on this picture?");
  // The transcript names the inbox path and not phone-img-1; the host has to work out for itself
  // that this file came from the phone.
  quoted.images.push_back(ImageSource::file(saved.string()));
  loop.run([&] {
    host->store()->upsert(task, false);
    reader->entries_ = {quoted, FakeMessageReader::entry("a1", Message::Role::agent,
                                                         "See " + mentioned.string(),
                                                         {mentioned.string()})};
  });
  // The page with the quoted image is requested before artifacts are counted, so an upload made
  // for the quote would turn up as a second one.
  auto page = send({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "claude:t1"}}}});
  ASSERT_EQ(page.exitCode, 0) << page.out << page.err;

  auto fetched =
      send({{"kind", "fetchFile"},
            {"fetchFile",
             {{"taskId", "claude:t1"}, {"messageId", "a1"}, {"path", mentioned.string()}}}});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.out << fetched.err;
  const json stored = relayArtifacts();
  // The single artifact is the screenshot, as the download below confirms: the phone's own upload
  // is no longer listed by now, and quoting it added nothing.
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  const std::string id = stored[0]["id"];
  auto download = runPhone({"fetch", id, "--state", phone.string()});
  ASSERT_EQ(download.exitCode, 0) << download.err;
  EXPECT_EQ(download.out, shot);

  // A repeat request uploads nothing; the quoted phone image was never uploaded either: its
  // index entry is the phone's own upload.
  auto again =
      send({{"kind", "fetchFile"},
            {"fetchFile",
             {{"taskId", "claude:t1"}, {"messageId", "a1"}, {"path", mentioned.string()}}}});
  // Success alone would not show reuse; the unchanged count does, since a second upload would make
  // it 2.
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(relayArtifacts().size(), 1u);
  const json index = json::parse(readFile(support / "attachment-index.json"));
  // The entry is reached through begin() because the test does not rely on its key. The size check
  // also shows that the fetched screenshot left no entry in this index.
  ASSERT_EQ(index["entries"].size(), 1u);
  EXPECT_EQ(index["entries"].begin().value()["attachment"]["artifactId"], "phone-img-1");
}

} // namespace
} // namespace kestro::testing
