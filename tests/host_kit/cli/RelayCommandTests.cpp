// `kestro relay` against a daemon stand-in on a real admin socket.

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/RelayCommand.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using Switch = RelayCommand::SwitchRelay;

TEST(RelayCommand, Parsing) {
  const std::string production(RelayEndpoint::defaultURLString);
  const std::string test(RelayEndpoint::testURLString);
  const std::vector<std::pair<std::vector<std::string>, std::optional<RelayCommand>>> cases = {
      {{}, RelayCommand{RelayCommand::Show{}}},
      {{"PROD", "--unpair"}, RelayCommand{Switch{production, true}}},
      {{"--unpair", "production"}, RelayCommand{Switch{production, true}}},
      {{"prod"}, RelayCommand{Switch{production, false}}},
      {{"Test"}, RelayCommand{Switch{test, false}}},
      {{"HTTP://127.0.0.1:8787/Relay"}, RelayCommand{Switch{"HTTP://127.0.0.1:8787/Relay", false}}},
      {{"--unpair", "x", "--unpair"}, RelayCommand{Switch{"x", true}}},
      {{"--unpair"}, std::nullopt},
      {{"prod", "test"}, std::nullopt},
      {{"-x"}, std::nullopt},
      {{"--unpair=yes"}, std::nullopt},
  };
  for (const auto &[arguments, expected] : cases) {
    EXPECT_EQ(RelayCommand::parse(arguments), expected)
        << (arguments.empty() ? std::string("<none>") : arguments.front());
  }
}

class RelayWord : public ::testing::Test {
protected:
  RelayWord()
      : environment{{"XDG_DATA_HOME", dir.path().string()}}, paths(environment, dir.path(), "0") {}

  void startDaemon(std::function<AdminResponse(const AdminRequest &)> answer) {
    server = std::make_unique<AdminServer>(
        paths.adminSocketPath(), handlers.executor(),
        [this, answer](AdminRequest request) -> Awaitable<AdminResponse> {
          {
            std::lock_guard lock(mutex);
            requests.push_back(request);
          }
          co_return answer(request);
        },
        AdminServer::Options{.clock = Clock::system()});
    server->start();
  }

  int relay(std::vector<std::string> arguments) {
    Commands commands(paths, environment, console.output());
    boost::asio::io_context context;
    return runMain(context, commands.relay(std::move(arguments)));
  }

  static AdminResponse withStatus(std::string relayURL, bool paired, bool locked = false) {
    AdminResponse response = AdminResponse::success();
    HostStatus status;
    status.relayURL = std::move(relayURL);
    status.paired = paired;
    status.relayLocked = locked;
    response.status = status;
    return response;
  }

  testing::TempDir dir{"kestro-relay"};
  Environment environment;
  HostPaths paths;
  testing::CapturedConsole console;
  testing::LoopThread handlers;
  std::mutex mutex;
  std::vector<AdminRequest> requests;
  std::unique_ptr<AdminServer> server;

  ~RelayWord() override { server.reset(); }
};

TEST_F(RelayWord, ShowsTheDaemonsRelayAndWhetherTheEnvironmentFixesIt) {
  const std::string production(RelayEndpoint::defaultURLString);
  std::vector<AdminResponse> answers = {withStatus(production, true),
                                        withStatus("http://127.0.0.1:8787", true, true),
                                        withStatus("", true), AdminResponse::success()};
  std::size_t next = 0;
  startDaemon([&](const AdminRequest &) { return answers.at(next++); });

  EXPECT_EQ(relay({}), 0);
  EXPECT_EQ(relay({}), 0);
  EXPECT_EQ(console.out(),
            "Relay：" + production + "（正式）\n" +
                "Relay：http://127.0.0.1:8787（自定义）（由 KESTRO_RELAY_URL 指定）\n");
  // An older daemon reports no relay; one that reports no status counts as none running.
  EXPECT_EQ(relay({}), 1);
  EXPECT_EQ(relay({}), Commands::exitDaemonNotRunning);
  EXPECT_EQ(console.err(), "kestro：后台没有报 Relay 地址（版本太旧）：运行 kestro up 换成 1.0.5\n"
                           "kestro：kestro 后台没有在运行（先运行 kestro up）\n");
  EXPECT_EQ(requests, std::vector<AdminRequest>(4, AdminRequest::Status{}));
}

TEST_F(RelayWord, ARelayTheDaemonCannotUseIsNamedAsSuch) {
  std::vector<AdminResponse> answers = {withStatus("http://relay.example:8787", false, true),
                                        withStatus("ftp://u:pw@relay.example", false),
                                        withStatus(" ", false)};
  std::size_t next = 0;
  startDaemon([&](const AdminRequest &) { return answers.at(next++); });

  EXPECT_EQ(relay({}), 1);
  EXPECT_EQ(relay({}), 1);
  EXPECT_EQ(relay({}), 1);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(),
            "kestro：后台用的 Relay 地址无效：http://relay.example:8787（由 "
            "KESTRO_RELAY_URL 指定）。要 https:// 地址，http:// 只能指向这台电脑\n"
            "kestro：后台用的 Relay 地址无效：ftp://***@relay.example。要 https:// "
            "地址，http:// 只能指向这台电脑\n"
            "kestro：后台没有报 Relay 地址（版本太旧）：运行 kestro up 换成 1.0.5\n");
}

TEST_F(RelayWord, SwitchingShowsTheDaemonsWordForTheRelay) {
  std::vector<AdminResponse> answers = {
      withStatus("https://relay.example/", true),
      withStatus("http://127.0.0.1:9000", false),
      withStatus("", false),
      AdminResponse::failure("已配对：加 --unpair 才能换 Relay"),
      AdminResponse::unknownRequest("Invalid number of keys found, expected one."),
  };
  std::size_t next = 0;
  startDaemon([&](const AdminRequest &) { return answers.at(next++); });

  EXPECT_EQ(relay({"HTTPS://Relay.Example"}), 0);
  EXPECT_EQ(relay({"http://127.0.0.1:9000", "--unpair"}), 0);
  EXPECT_EQ(relay({"test"}), 0);
  EXPECT_EQ(console.out(), "✓ Relay 已是 https://relay.example/，配对不变\n"
                           "✓ 已切换到 http://127.0.0.1:9000，运行 kestro pair 重新配对\n"
                           "✓ 已切换到 " +
                               std::string(RelayEndpoint::testURLString) +
                               "，运行 kestro pair 重新配对\n");
  EXPECT_EQ(relay({"prod"}), 1);
  EXPECT_EQ(relay({"prod"}), 1);
  EXPECT_EQ(console.err(), "kestro：已配对：加 --unpair 才能换 Relay\n"
                           "kestro：后台版本太旧，运行 kestro up 换成新版本后再试\n");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], AdminRequest(AdminRequest::SetRelay{"HTTPS://Relay.Example", false}));
  EXPECT_EQ(requests[1], AdminRequest(AdminRequest::SetRelay{"http://127.0.0.1:9000", true}));

  EXPECT_EQ(relay({"prod", "test"}), 2);
  EXPECT_TRUE(console.err().ends_with(
      "kestro：用法：kestro relay [--json] [prod|test|<url>] [--unpair]\n"));
  EXPECT_EQ(requests.size(), 5u);
}

// An address the daemon could not use is refused before anything is asked of it, with the
// reason: no pairing is dissolved for it.
TEST_F(RelayWord, ABrokenPortIsRefusedBeforeTheDaemonIsAsked) {
  startDaemon([](const AdminRequest &) { return AdminResponse::success(); });
  EXPECT_EQ(relay({"http://127.0.0.1:99727", "--unpair"}), 1);
  EXPECT_EQ(relay({"https://relay.example:8443abc"}), 1);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(
      console.err(),
      "kestro：这不是一个有效的 http(s) 地址：端口 99727 不在 1 到 65535 之间\n"
      "kestro：这不是一个有效的 http(s) 地址：端口 8443 后面跟着 abc，端口只能是数字，路径要以 "
      "/ 开头\n");
  EXPECT_TRUE(requests.empty());
}

TEST_F(RelayWord, ALoginInTheRelayURLIsNeverShown) {
  const std::string withLogin = "https://relay-user:s3cret@relay.example:8443/r";
  std::vector<AdminResponse> answers = {withStatus(withLogin, true), withStatus(withLogin, true),
                                        withStatus(withLogin, true), withStatus("", false),
                                        withStatus(withLogin, true)};
  std::size_t next = 0;
  startDaemon([&](const AdminRequest &) { return answers.at(next++); });

  Commands commands(paths, environment, console.output());
  const auto run = [](Awaitable<int> word) {
    boost::asio::io_context context;
    return runMain(context, std::move(word));
  };
  EXPECT_EQ(relay({}), 0);
  EXPECT_EQ(run(commands.relay({}, true)), 0);
  EXPECT_EQ(relay({withLogin}), 0);
  // The daemon names no relay in its answer: the one asked for is shown, also without its login.
  EXPECT_EQ(relay({"https://t0ken@relay.example"}), 0);
  EXPECT_EQ(run(commands.status(true)), 0);
  EXPECT_EQ(console.out().find("s3cret"), std::string::npos) << console.out();
  EXPECT_EQ(console.out().find("t0ken"), std::string::npos) << console.out();
  EXPECT_EQ(console.out().find("relay-user"), std::string::npos) << console.out();
  EXPECT_NE(console.out().find("Relay：https://***@relay.example:8443/r（自定义）\n"),
            std::string::npos)
      << console.out();
  EXPECT_NE(console.out().find("\"relayURL\":\"https://***@relay.example:8443/r\""),
            std::string::npos)
      << console.out();
  EXPECT_NE(console.out().find("✓ 已切换到 https://***@relay.example，运行 kestro pair 重新配对\n"),
            std::string::npos)
      << console.out();
  // What reaches the daemon is the URL as typed.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2], AdminRequest(AdminRequest::SetRelay{withLogin, false}));

  const std::vector<std::pair<std::string, std::string>> shown = {
      {"https://u:p@h.example/a@b", "https://***@h.example/a@b"},
      {"https://h.example/p?q=a@b#c@d", "https://h.example/p?q=a@b#c@d"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"HTTPS://@h.example", "HTTPS://***@h.example"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto &[url, expected] : shown) {
    EXPECT_EQ(RelayCommand::shownURL(url), expected) << url;
  }
}

} // namespace
} // namespace kestro
