// The daemon's answers to admin requests, on a host of its own in a temporary folder: what is
// refused while the host starts and once the daemon stops, and the checks of relay switches,
// connector switches, settings updates and desktop resumes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::TempDir;

class DaemonAdmin : public ::testing::Test {
protected:
  void make(Environment environment = {}) {
    auto dependencies = AgentHost::Dependencies::defaults(dir / "support", (dir / "home").string());
    dependencies.saveCredentials = [store = credentials](const RelayCredentials &value) {
      store->save(value);
    };
    dependencies.deleteCredentials = [store = credentials] { store->remove(); };
    auto build = [&]() -> Awaitable<void> {
      auto settings = std::make_shared<AgentSettings>(
          std::make_shared<JSONFileKeyValueStore>(dir / "support" / "settings.json"),
          Clock::system(), (dir / "home").string());
      host = AgentHost::make(
          context.get_executor(), settings, [store = credentials] { return store->load(); },
          dependencies);
      co_return;
    };
    runMain(context, build());
    daemon = std::make_shared<Daemon>(HostPaths(environment, dir / "home", "0"), environment, host);
  }
  void start() { runMain(context, host->start()); }

  AdminResponse ask(AdminRequest request) { return runMain(context, daemon->handle(request)); }
  std::string refusal(AdminRequest request) {
    AdminResponse response = ask(std::move(request));
    EXPECT_FALSE(response.ok);
    return response.error.value_or("");
  }

  void TearDown() override {
    if (host && !daemon->isStopping()) {
      runMain(context, host->shutdown());
    }
  }

  boost::asio::io_context context;
  TempDir dir{"kestro-daemon-admin"};
  std::shared_ptr<InMemoryCredentialStore> credentials =
      std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<Daemon> daemon;
};

TEST_F(DaemonAdmin, WhileTheHostStartsOnlyWhatNeedsNoReadyHostIsAnswered) {
  make();
  AdminResponse status = ask(AdminRequest::Status{});
  ASSERT_TRUE(status.ok);
  ASSERT_TRUE(status.status);
  EXPECT_FALSE(status.status->ready);
  EXPECT_EQ(status.status->version, "1.0.5");
  EXPECT_EQ(status.status->pairingStage, "idle");
  for (const AdminRequest &request :
       {AdminRequest(AdminRequest::SetRelay{"http://127.0.0.1:1", false}),
        AdminRequest(AdminRequest::RedetectAgents{}), AdminRequest(AdminRequest::Unpair{}),
        AdminRequest(AdminRequest::SetConnector{"codex", false})}) {
    EXPECT_EQ(refusal(request), "后台还在启动，稍后再试") << request.caseName();
  }
}

TEST_F(DaemonAdmin, ChecksOfAReadyHost) {
  make();
  start();
  EXPECT_TRUE(ask(AdminRequest::Status{}).status->ready);
  EXPECT_EQ(refusal(AdminRequest::Unpair{}), "这台电脑还没有配对");
  const std::string kinds =
      "（可选：codex、claude、hermes、pi、openclaw、dsh，ACP agent 写 acp:<id>）";
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"acp", true}), "没有这个 agent：acp" + kinds);
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"Codex", true}), "没有这个 agent：Codex" + kinds);
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"acp:nope", true}), "没有这个 ACP agent：nope");
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"ftp://relay.example.com", false}),
            "这不是一个有效的 http(s) 地址");
  EXPECT_EQ(refusal(AdminRequest::ResumeCommand{"codex:gone"}), "这条会话已经不在了");

  // Refused updates change nothing; a poll interval is rounded.
  SettingsUpdate relative;
  relative.projectsRoot = "projects";
  relative.pollIntervalSeconds = 5;
  EXPECT_EQ(refusal(AdminRequest::UpdateSettings{relative}), "要写绝对路径：projects");
  for (double seconds : {0.0, 31.0, std::nan("")}) {
    SettingsUpdate poll;
    poll.pollIntervalSeconds = seconds;
    EXPECT_EQ(refusal(AdminRequest::UpdateSettings{poll}), "轮询间隔要在 1 到 30 秒之间");
  }
  EXPECT_EQ(host->settings()->pollIntervalSeconds.get(), AgentSettings::defaultPollIntervalSeconds);
  SettingsUpdate rounded;
  rounded.pollIntervalSeconds = 2.6;
  rounded.projectsRoot = (dir / "projects").string();
  AdminResponse updated = ask(AdminRequest::UpdateSettings{rounded});
  ASSERT_TRUE(updated.ok) << updated.error.value_or("");
  EXPECT_EQ(updated.settings->pollIntervalSeconds, 3);
  EXPECT_EQ(updated.settings->projectsRoot, (dir / "projects").string());
  // New projects are made in the new root from now on.
  EXPECT_EQ(host->store()->projectsRoot(), (dir / "projects").string());

  AdminResponse relay = ask(AdminRequest::SetRelay{"http://127.0.0.1:4000/", false});
  ASSERT_TRUE(relay.ok) << relay.error.value_or("");
  EXPECT_EQ(relay.status->relayURL, "http://127.0.0.1:4000/");
}

TEST_F(DaemonAdmin, ARelayFromTheEnvironmentIsLocked) {
  make({{"KESTRO_RELAY_URL", "http://127.0.0.1:5000"}});
  start();
  EXPECT_TRUE(ask(AdminRequest::Status{}).status->relayLocked);
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"http://127.0.0.1:6000", true}),
            "Relay 地址由环境变量 KESTRO_RELAY_URL 指定，先去掉它");
  EXPECT_EQ(Daemon::relayOverride({{"KESTRO_RELAY_URL", ""}}), std::nullopt);
}

TEST_F(DaemonAdmin, EveryRequestAfterTheStopIsRefused) {
  make();
  start();
  daemon->stop("test");
  daemon->stop("again");
  context.restart();
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(host->isShuttingDown().get());
  EXPECT_EQ(refusal(AdminRequest::Status{}), "后台正在退出");
  EXPECT_EQ(refusal(AdminRequest::Pair{}), "后台正在退出");
}

TEST(DaemonRelays, SameRelay) {
  EXPECT_TRUE(
      Daemon::sameRelay("HTTPS://Relay.Example.com/base/", "https://relay.example.com/base"));
  EXPECT_TRUE(Daemon::sameRelay("http://127.0.0.1:8787", "http://127.0.0.1:8787/"));
  EXPECT_FALSE(Daemon::sameRelay("http://127.0.0.1:8787", "http://127.0.0.1:8788"));
  EXPECT_FALSE(Daemon::sameRelay("https://relay.example.com/a", "https://relay.example.com/b"));
  EXPECT_FALSE(Daemon::sameRelay(RelayEndpoint::defaultURLString, RelayEndpoint::testURLString));
  EXPECT_TRUE(Daemon::sameRelay(RelayEndpoint::defaultURLString,
                                std::string(RelayEndpoint::defaultURLString) + "/"));
}

} // namespace
} // namespace kestro
