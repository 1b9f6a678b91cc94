/*
 * Drives the tray's commands from request to shown text, with a fake daemon, a real socket server
 * or a plain blocking function answering, and a fake terminal that records launches instead of
 * opening windows. An empty result means the command has nothing to show; a text is what the user
 * would read. The coroutine forms need the loop to be turned, which the fixture's helper does,
 * while the blocking forms at the end return directly. The fake terminal still uses the real
 * resolve step, so the launches checked here come from production code fed with fixed detection
 * results.
 */
#include <gtest/gtest.h>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"

namespace kestro {
namespace {

class TrayCommandsTest : public ::testing::Test {
protected:
  // Runs a command to its end and gives the text it would show.
  std::optional<std::string> run(Awaitable<std::optional<std::string>> command) {
    // The two optionals answer different questions: the outer one says whether the command has
    // ended, the inner one whether it had a text. A command that ends silently stores an engaged
    // outer optional holding nullopt, so waiting on the outer one does not confuse silence with
    // still running.
    auto shown = std::make_shared<std::optional<std::optional<std::string>>>();
    spawnDetached(loop.context.get_executor(),
                  [shown, command = std::move(command)]() mutable -> Awaitable<void> {
                    *shown = co_await std::move(command);
                  });
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A command that
    // does not finish therefore falls through to the "never ended" text, which differs from both
    // nullopt and the expected messages.
    EXPECT_TRUE(loop.runUntil([&] { return shown->has_value(); }));
    return shown->value_or(std::string("never ended"));
  }

  // The callbacks capture the fixture itself, so changing openFails or detection also affects
  // terminals handed out earlier.
  TrayCommands::Terminal terminal() {
    TrayCommands::Terminal t;
    t.resolve = [this](const ConnectorStatus &status, const std::optional<HostSettings> &settings) {
      resolvedWith = settings;
      return AgentTerminal::resolve(status, settings, detection);
    };
    t.open = [this](const AgentTerminal::Launch &launch) {
      // Throws before recording, so opened holds successful launches only.
      if (openFails) {
        throw AgentTerminalFailure("打不开终端：没有显示器");
      }
      opened.push_back(launch);
    };
    return t;
  }

  testing::VirtualTimeLoop loop;
  testing::FakeAdminDaemon daemon;
  AgentTerminal::Detection detection{[] { return std::optional<std::string>("/bin/claude"); },
                                     [] { return std::optional<std::string>(); },
                                     [] { return acp::AcpDiscoveryResult(); }};
  // Settings given to the latest resolve. It is nullopt before the first resolve too, so checking
  // for nullopt proves something only after an earlier call has stored real settings.
  std::optional<HostSettings> resolvedWith;
  std::vector<AgentTerminal::Launch> opened;
  bool openFails = false;
};

TEST_F(TrayCommandsTest, ARequestsOutcomeIsTheTextToShow) {
  EXPECT_EQ(run(TrayCommands::request(daemon.sender(), AdminRequest::EndTerminals{})),
            std::nullopt);
  EXPECT_EQ(daemon.calls()[0].timeout, std::chrono::seconds(30));
  // The code decides the text here: the response's own message "x" is replaced by the advice to
  // renew the daemon.
  daemon.reply = [](const AdminRequest &) {
    auto response = AdminResponse::failure("x");
    response.code = "unknownRequest";
    return std::optional(response);
  };
  EXPECT_EQ(run(TrayCommands::request(daemon.sender(), AdminRequest::EndTerminals{})),
            "后台版本太旧，重新运行 kestro up 换成新版本后再试");
  // An empty reply leaves the request open, so run() cannot be used: it would wait for an end that
  // comes only once the test fails the request by hand.
  daemon.reply = [](const AdminRequest &) { return std::optional<AdminResponse>(); };
  auto pending = TrayCommands::request(daemon.sender(), AdminRequest::EndTerminals{});
  auto shown = std::make_shared<std::optional<std::optional<std::string>>>();
  spawnDetached(loop.context.get_executor(),
                [shown, command = std::move(pending)]() mutable -> Awaitable<void> {
                  *shown = co_await std::move(command);
                });
  // Lets the command get as far as sending; the daemon must hold the request before it can be
  // failed.
  runReady(loop.context);
  // Requests count from zero: the two answered above are 0 and 1, so the open one is 2.
  daemon.fail(2, AdminClientFailure::daemonNotRunning());
  ASSERT_TRUE(loop.runUntil([&] { return shown->has_value(); }));
  EXPECT_EQ(**shown, "kestro 后台没有在运行（先运行 kestro up）");
}

TEST_F(TrayCommandsTest, TheLiveSenderReportsAMissingDaemon) {
  testing::TempDir folder("kestro-admin");
  // Nothing listens at this path in the fresh folder, so the real sender itself has to turn the
  // failed connection into the "not running" text.
  auto send = adminSocketSender({folder / "run" / "admin.sock"}, loop.clock);
  EXPECT_EQ(run(TrayCommands::request(send, AdminRequest::EndTerminals{})),
            "kestro 后台没有在运行（先运行 kestro up）");
}

// A daemon listening at a later place of the user's sockets (one started where the runtime
// folder is another, with the data folder's path too long for a socket) is reached by the
// windows as the tray reaches it, not taken for a stopped one.
TEST_F(TrayCommandsTest, TheLiveSenderFindsTheDaemonAtAnyOfItsPlaces) {
  testing::TempDir folder("kestro-admin");
  const auto second = folder / "other" / "admin.sock";
  // Shares the loop's executor with the sender, so the one run() below turns both ends of the
  // connection.
  AdminServer server(
      second, loop.context.get_executor(),
      [](AdminRequest) -> Awaitable<AdminResponse> { co_return AdminResponse::failure("到了"); },
      AdminServer::Options{.clock = Clock::system()});
  server.start();
  auto send = adminSocketSender({folder / "run" / "admin.sock", second}, loop.clock);
  EXPECT_EQ(run(TrayCommands::request(send, AdminRequest::EndTerminals{})), "到了");
  server.stop();
}

TEST_F(TrayCommandsTest, ResumeOpensTheDaemonsCommandLine) {
  PhoneTaskInfo task;
  task.id = "t1";
  daemon.reply = [](const AdminRequest &request) {
    auto response = AdminResponse::success();
    response.resume = ResumeInfo{"/bin/codex", {"resume", "s1"}, "/tmp", {}};
    EXPECT_EQ(request, AdminRequest(AdminRequest::ResumeCommand{"t1"}));
    return std::optional(response);
  };
  EXPECT_EQ(run(TrayCommands::resume(daemon.sender(), terminal(), task, "Codex")), std::nullopt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0],
            (AgentTerminal::Launch{"Kestro · Codex", "/bin/codex", {"resume", "s1"}, "/tmp", {}}));
  EXPECT_EQ(daemon.calls()[0].timeout, std::chrono::seconds(20));

  openFails = true;
  EXPECT_EQ(run(TrayCommands::resume(daemon.sender(), terminal(), task, "Codex")),
            "打不开终端：没有显示器");
  // A success without resume details is still an error to the user. openFails is still set, so
  // getting this text and not the terminal's shows that opening was never tried.
  daemon.reply = [](const AdminRequest &) { return std::optional(AdminResponse::success()); };
  EXPECT_EQ(run(TrayCommands::resume(daemon.sender(), terminal(), task, "Codex")), "后台报错");
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(TrayCommandsTest, OpenTerminalUsesTheDaemonsSettingsWhenItAnswers) {
  ConnectorStatus claude;
  claude.kind = "claude";
  claude.name = "Claude Code";
  daemon.reply = [](const AdminRequest &) {
    // A failed response that still carries settings: the configured /opt/claude must win over the
    // detected /bin/claude.
    auto response = AdminResponse::failure("忙");
    response.settings = HostSettings();
    response.settings->claudeBinary = "/opt/claude";
    return std::optional(response);
  };
  EXPECT_EQ(run(TrayCommands::openTerminal(daemon.sender(), terminal(), claude)), std::nullopt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].executable, "/opt/claude") << "the ok flag is not looked at";
  EXPECT_EQ(daemon.calls()[0].timeout, std::chrono::seconds(10));

  daemon.reply = [](const AdminRequest &) { return std::optional<AdminResponse>(); };
  auto command = TrayCommands::openTerminal(daemon.sender(), terminal(), claude);
  auto shown = std::make_shared<std::optional<std::optional<std::string>>>();
  spawnDetached(loop.context.get_executor(),
                [shown, command = std::move(command)]() mutable -> Awaitable<void> {
                  *shown = co_await std::move(command);
                });
  runReady(loop.context);
  // Losing the daemon does not stop this command, unlike a plain request: it resolves without
  // settings and falls back to the detected program.
  daemon.fail(1, AdminClientFailure::daemonNotRunning());
  ASSERT_TRUE(loop.runUntil([&] { return shown->has_value(); }));
  EXPECT_EQ(**shown, std::nullopt);
  // The first launch stored settings here, so nullopt shows that resolve ran again without them.
  EXPECT_EQ(resolvedWith, std::nullopt);
  EXPECT_EQ(opened.back().executable, "/bin/claude");

  ConnectorStatus pi;
  pi.kind = "pi";
  pi.name = "Pi";
  daemon.reply = [](const AdminRequest &) { return std::optional(AdminResponse::success()); };
  EXPECT_EQ(run(TrayCommands::openTerminal(daemon.sender(), terminal(), pi)),
            "「Pi」不能在终端中打开");
}

TEST_F(TrayCommandsTest, TheWorkerThreadFormsGiveTheSameTexts) {
  std::vector<AdminRequest> sent;
  // Captured by reference: each later change sets the next reply, and an empty value makes the
  // sender throw as if no daemon ran.
  std::optional<AdminResponse> answer = AdminResponse::success();
  TrayCommands::BlockingAdminSender send = [&](const AdminRequest &request, Duration) {
    sent.push_back(request);
    if (!answer) {
      throw AdminClientFailure::daemonNotRunning();
    }
    return *answer;
  };
  EXPECT_EQ(TrayCommands::requestNow(send, AdminRequest::EndTerminals{}), std::nullopt);
  // No code is set this time; the message's wording alone leads to the same advice as the
  // unknownRequest code did.
  answer = AdminResponse::failure("看不懂的请求：endTerminals");
  EXPECT_EQ(TrayCommands::requestNow(send, AdminRequest::EndTerminals{}),
            "后台版本太旧，重新运行 kestro up 换成新版本后再试");
  answer.reset();
  EXPECT_EQ(TrayCommands::requestNow(send, AdminRequest::EndTerminals{}),
            "kestro 后台没有在运行（先运行 kestro up）");

  PhoneTaskInfo task;
  task.id = "t7";
  answer = AdminResponse::success();
  answer->resume = ResumeInfo{"/bin/codex", {"resume"}, "", {}};
  EXPECT_EQ(TrayCommands::resumeNow(send, terminal(), task, "Codex"), std::nullopt);
  EXPECT_EQ(sent.back(), AdminRequest(AdminRequest::ResumeCommand{"t7"}));
  EXPECT_EQ(opened.back().title, "Kestro · Codex");

  ConnectorStatus claude;
  claude.kind = "claude";
  claude.name = "Claude Code";
  // As in the coroutine form, an unreachable daemon still lets the detected program open, so the
  // next failure can only come from the terminal.
  answer.reset();
  EXPECT_EQ(TrayCommands::openTerminalNow(send, terminal(), claude), std::nullopt);
  EXPECT_EQ(opened.back().executable, "/bin/claude");
  openFails = true;
  EXPECT_EQ(TrayCommands::openTerminalNow(send, terminal(), claude), "打不开终端：没有显示器");
}

} // namespace
} // namespace kestro
