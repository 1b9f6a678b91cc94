// The road of a phone command from the relay into the dispatcher, in virtual time: the relay
// client's journal drops a repeated command id, the dispatcher checks that the command is meant
// for this computer, and neither check is made a second time further on.

#include "agent_core/relay/RelayClientFixture.hpp"

#include <algorithm>

#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "support/TempDir.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {
namespace {

class CommandRoad : public RelayClientFixture {
protected:
  CommandRoad() {
    auto registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                        std::map<ConnectorKind, bool>{},
                                                        std::map<std::string, bool>{});
    TaskStore::Configuration storeConfiguration;
    storeConfiguration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    storeConfiguration.connectors = registry;
    storeConfiguration.outsideProjects.homeDirectory = dir.path().string();
    storeConfiguration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    storeConfiguration.clock = clock;
    store = TaskStore::make(context.get_executor(), storeConfiguration);

    CommandDispatcher::Configuration configuration;
    configuration.store = store;
    configuration.connectors = {codex};
    configuration.clock = clock;
    dispatcher = CommandDispatcher::make(context.get_executor(), configuration);

    TaskRecord known = task("codex:t1");
    known.source = TaskSource::codex;
    known.projectPath = dir.path().string();
    store->upsert(known, false);
  }

  ~CommandRoad() override {
    runMain(context, dispatcher->shutdown());
    runMain(context, store->shutdown());
  }

  // A connected session whose commands go to the dispatcher, as the host hands them over.
  std::shared_ptr<FakeWebSocketConnection> connect() {
    auto target = dispatcher;
    makeClient(pairedCredentials(), [target](RelayClient::Configuration &c) {
      c.commandHandler = [target](Command command) { return target->handle(std::move(command)); };
    });
    auto connection = transport->acceptNext();
    client->start();
    run();
    return connection;
  }

  static std::size_t count(const std::vector<std::string> &items, const std::string &item) {
    return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
  }

  static std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  TempDir dir{"kestro-command-road"};
  std::shared_ptr<FakeTaskConnector> codex =
      std::make_shared<FakeTaskConnector>(ConnectorKind::codex);
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CommandDispatcher> dispatcher;
};

TEST_F(CommandRoad, APhoneFollowUpPassesEachCheckOnce) {
  auto connection = connect();
  const Command followUp = Command::makeFollowUp(Command::FollowUp{"codex:t1", "go on"},
                                                 "2024-05-01T09:30:00Z", "c1", "agent-1");
  const Command foreign = Command::makeFollowUp(Command::FollowUp{"codex:t1", "go on"},
                                                "2024-05-01T09:30:00Z", "c2", "agent-2");
  ::testing::internal::CaptureStderr();
  // The relay delivers each command twice.
  for (const Command &command : {followUp, followUp, foreign, foreign}) {
    connection->deliver(commandFrame(command));
  }
  run();
  const std::string log = ::testing::internal::GetCapturedStderr();

  const auto frames = shape(*connection);
  EXPECT_EQ(codex->count("followUp"), 1u) << "the journal dropped the repeat";
  EXPECT_EQ(count(frames, "ack:c1"), 2u);
  EXPECT_EQ(count(frames, "commandResult:c1"), 1u);
  EXPECT_EQ(count(frames, "commandResult:c2"), 2u) << "the repeat gets the first answer again";
  EXPECT_EQ(occurrences(log, "拒绝目标不是本机的命令：c2"), 1u)
      << "the dispatcher checked the target once, and the repeat never reached it\n"
      << log;
  const auto answer = std::find(frames.begin(), frames.end(), "commandResult:c2") - frames.begin();
  const Event refused = openEvent(sentFrameAt(*connection, static_cast<std::size_t>(answer)));
  EXPECT_FALSE(refused.commandResult->ok);
  EXPECT_EQ(refused.commandResult->error, "命令的目标电脑不是本机");

  // Past the relay client, nothing remembers the id: the dispatcher runs what it is handed.
  EXPECT_TRUE(runMain(context, dispatcher->handle(followUp)).ok);
  EXPECT_EQ(codex->count("followUp"), 2u);
}

} // namespace
} // namespace kestro::testing
