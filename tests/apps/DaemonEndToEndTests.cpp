// The daemon as a real process, started and driven by the `kestro` command words, against
// kestro-relay-sim on loopback, with kestro-phone-sim as the phone: the main road from `up` to
// `down`, the instance lock seen from outside, `uninstall` taking an installation apart, the
// connector catalogue, a phone task on an ACP agent named by a user manifest (also in a worktree
// of a real git repository), and an agent running by itself that links back to the daemon.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

TEST_F(DaemonEndToEnd, UpPairCommandStatusPhonesUnpairLogsDown) {
  Outcome up = kestro({"up"});
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
  // What the agent lines say depends on whether the daemon probed Claude Code before or after
  // `up` installed the hooks.
  EXPECT_TRUE(up.out.starts_with("✓ 已在后台启动（没有用登录任务：重新登录后要再运行 kestro up）\n"
                                 "✓ 已在 " +
                                 (dir / "home" / ".claude" / "settings.json").string() +
                                 " 装好 Kestro 的 Claude Code hooks（kestro uninstall 会移除）\n"))
      << up.out;
  EXPECT_TRUE(
      up.out.ends_with("! 还没有配对手机。不在终端里，不显示配对码：在终端里运行 kestro pair "
                       "配对手机\n"))
      << up.out;
  const auto lock = InstanceLock::probe(support / "daemon.lock");
  ASSERT_TRUE(lock.held);
  ASSERT_TRUE(lock.pid);
  EXPECT_EQ(testing::readFile(support / "run" / "daemon.pid"), std::to_string(*lock.pid) + "\n");

  // A second daemon leaves at once; the lock cannot be taken from outside either.
  Outcome second = kestro({"daemon"});
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.err, "kestro: kestro 后台已经在运行（PID " + std::to_string(*lock.pid) + "）\n");
  auto flock =
      testing::runTool("/usr/bin/flock", {"-n", (support / "daemon.lock").string(), "true"});
  EXPECT_NE(flock.exitCode, 0);
  Outcome again = kestro({"up", "--no-pair"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_TRUE(again.out.starts_with("✓ 后台已在运行\n")) << again.out;

  json unpaired = status();
  EXPECT_EQ(unpaired["daemon"], "running");
  EXPECT_EQ(unpaired["version"], "1.0.5");
  EXPECT_EQ(unpaired["daemonVersion"], "1.0.5");
  EXPECT_EQ(unpaired["ready"], true);
  EXPECT_EQ(unpaired["paired"], false);
  EXPECT_EQ(unpaired["pairingStage"], "idle");
  EXPECT_EQ(unpaired["relayURL"], relay.url());
  EXPECT_EQ(unpaired["relayLocked"], true);

  // `pair --json` waits for the phone and prints only its one line.
  // Requests that come while the first one registers get its offer too.
  KestroChild pairing({"pair", "--json"}, environment, dir.path());
  KestroChild sameTime({"pair", "--json", "--no-wait"}, environment, dir.path());
  Outcome view = kestro({"pair", "--json", "--no-wait"});
  Outcome other = sameTime.wait();
  ASSERT_EQ(view.exitCode, 0) << view.err;
  ASSERT_EQ(other.exitCode, 0) << other.err;
  const std::string link = json::parse(view.out)["link"];
  EXPECT_EQ(json::parse(other.out)["link"], link);
  auto claim = testing::runPhone({"claim", link, "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  Outcome paired = pairing.wait();
  EXPECT_EQ(paired.exitCode, 0) << paired.err;
  const json offer = json::parse(paired.out);
  EXPECT_EQ(offer["kind"], "newPair");
  EXPECT_EQ(offer["link"], link);
  EXPECT_EQ(paired.out.find('\n'), paired.out.size() - 1);

  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));
  json connected = status();
  EXPECT_EQ(connected["paired"], true);
  EXPECT_EQ(connected["pairingStage"], "claimed");
  EXPECT_EQ(connected["summary"], "已连接 Relay");
  const std::string agentId = connected["agentId"];

  // The credential file holds nothing readable.
  const std::string sealed = testing::readFile(support / "credentials.dat");
  EXPECT_EQ(sealed.find(agentId), std::string::npos);
  EXPECT_EQ(sealed.find("agentToken"), std::string::npos);

  // The phone's snapshot and a command answered through the daemon.
  auto snapshot = testing::runPhone({"snapshot", "--state", phone.string()});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  EXPECT_EQ(json::parse(snapshot.out)["agents"][0]["agentId"], agentId);
  auto send = testing::runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                                R"({"kind":"interrupt","interrupt":{"taskId":"codex:t1"}})");
  const json result = json::parse(send.out);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "本机没有 codex 连接器");

  // The phone list is polled by `phones`; the status counts the phones last polled.
  Outcome phones = kestro({"phones"});
  EXPECT_EQ(phones.exitCode, 0);
  EXPECT_NE(phones.out.find("  配对于 "), std::string::npos) << phones.out;
  Outcome text = kestro({"status"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_TRUE(text.out.starts_with("kestro 1.0.5 · 已连接 Relay\n已配对 · 1 台手机\n组密钥指纹："))
      << text.out;
  // The phone reads the Claude Code session's history through the daemon: the page arrives as
  // an event. The relay greets a watching phone with its snapshot first.
  KestroChild watch({"watch", "--state", phone.string(), "--count", "3", "--timeout", "20"},
                    environment, dir.path(), "kestro-phone-sim");
  ASSERT_TRUE(testing::eventually([&] { return !watch.output().empty(); }));
  auto history = testing::runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                                   R"({"kind":"fetchMessages","fetchMessages":{"taskId":"claude:)" +
                                       session + R"("}})");
  EXPECT_EQ(history.exitCode, 0) << history.out << history.err;
  ASSERT_TRUE(testing::eventually([&] {
    return watch.output().find("Done: the build passes.") != std::string::npos;
  })) << watch.output();
  watch.wait();

  // Switching a connector off is recorded and shown.
  Outcome disable = kestro({"agents", "disable", "claude"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  EXPECT_EQ(disable.out, "✓ claude 已停用\n");
  EXPECT_TRUE(connectorBecomes("claude", "enabled", false));
  Outcome unknown = kestro({"agents", "enable", "gemini"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "kestro：没有这个 agent：gemini（可选：codex、claude、hermes、pi、"
                         "openclaw、dsh，ACP agent 写 acp:<id>）\n");
  Outcome terminals = kestro({"terminals", "end"});
  EXPECT_EQ(terminals.exitCode, 0);
  EXPECT_EQ(terminals.out, "✓ 手机没有开着的终端\n");

  // An id of no phone is a failure that names it.
  Outcome nosuch = kestro({"phones", "remove", "nosuch"});
  EXPECT_EQ(nosuch.exitCode, 1);
  EXPECT_EQ(nosuch.err, "kestro：没有这台手机：nosuch（id 见 kestro phones）\n");

  // The last phone cannot be removed on its own.
  const std::string phoneId = phones.out.substr(0, phones.out.find("  "));
  Outcome removal = kestro({"phones", "remove", phoneId});
  EXPECT_EQ(removal.exitCode, 1);
  EXPECT_EQ(removal.err,
            "kestro：这是组里最后一台手机，不能单独移除。要解散整个配对组，运行 kestro unpair\n");

  Outcome unpair = kestro({"unpair", "--yes"});
  EXPECT_EQ(unpair.exitCode, 0) << unpair.err;
  EXPECT_EQ(unpair.out, "✓ 已解散配对。运行 kestro pair 重新配对。\n");
  EXPECT_FALSE(std::filesystem::exists(support / "credentials.dat"));
  EXPECT_EQ(status()["paired"], false);
  Outcome twice = kestro({"unpair", "--yes"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.err, "kestro：这台电脑还没有配对\n");

  // A new offer on the console: the QR code and the link.
  Outcome screen = kestro({"pair", "--no-wait"});
  EXPECT_EQ(screen.exitCode, 0) << screen.err;
  EXPECT_TRUE(screen.out.starts_with("用手机上的 Kestro app 扫码配对：\n\n")) << screen.out;
  EXPECT_NE(screen.out.find("█"), std::string::npos);
  EXPECT_NE(screen.out.find("\n  kestro://pair?relay="), std::string::npos);

  Outcome logs = kestro({"logs"});
  EXPECT_EQ(logs.exitCode, 0);
  EXPECT_NE(logs.out.find(" kestro: 已启动：未配对\n"), std::string::npos) << logs.out;

  Outcome down = kestro({"down"});
  EXPECT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out, "✓ 已停止后台\n");
  EXPECT_FALSE(InstanceLock::probe(support / "daemon.lock").held);
  EXPECT_FALSE(std::filesystem::exists(support / "run" / "daemon.pid"));
  EXPECT_NE(testing::readFile(support / "daemon.log").find(" kestro: 收到 kestro down，正在收尾…"),
            std::string::npos);

  Outcome stopped = kestro({"status"});
  EXPECT_EQ(stopped.exitCode, 3);
  EXPECT_EQ(stopped.err, "kestro：kestro 后台没有在运行（先运行 kestro up）\n");
  Outcome downAgain = kestro({"down"});
  EXPECT_EQ(downAgain.out, "✓ 后台本来就没有在运行\n");
}

// A transcript the pinned real Claude Code wrote (offline, so its reply is the sign-in error)
// reaches the phone through the daemon.
TEST_F(DaemonEndToEnd, APhoneReadsATranscriptTheRealClaudeCodeWrote) {
  const std::string written = runClaudeOffline(dir / "home" / "app", "hello");
  ASSERT_FALSE(written.empty());

  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  Outcome offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  auto claim = testing::runPhone(
      {"claim", json::parse(offer.out)["link"], "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));

  KestroChild watch({"watch", "--state", phone.string(), "--count", "3", "--timeout", "30"},
                    environment, dir.path(), "kestro-phone-sim");
  ASSERT_TRUE(testing::eventually([&] { return !watch.output().empty(); }));
  auto history = testing::runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                                   R"({"kind":"fetchMessages","fetchMessages":{"taskId":"claude:)" +
                                       written + R"("}})");
  EXPECT_EQ(history.exitCode, 0) << history.out << history.err;
  EXPECT_EQ(json::parse(history.out)["ok"], true) << history.out;
  ASSERT_TRUE(testing::eventually([&] {
    const std::string seen = watch.output();
    return seen.find("Not logged in · Please run /login") != std::string::npos &&
           seen.find("\"hello\"") != std::string::npos;
  })) << watch.output();
  watch.wait();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonEndToEnd, ATerminationSignalStopsTheDaemonInOrder) {
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  const auto lock = InstanceLock::probe(support / "daemon.lock");
  ASSERT_TRUE(lock.held && lock.pid);
  ::kill(*lock.pid, SIGTERM);
  ASSERT_TRUE(
      testing::eventually([&] { return !InstanceLock::probe(support / "daemon.lock").held; }));
  EXPECT_FALSE(std::filesystem::exists(support / "run" / "daemon.pid"));
  EXPECT_NE(testing::readFile(support / "daemon.log").find(" kestro: 收到信号 15，正在收尾…"),
            std::string::npos);
}

// A paired computer whose relay refuses the invite for another phone: `pair` fails with the
// relay's refusal. The offer the first phone claimed is still the host's last one, and was
// shown again as the new code, with "已配对" and exit 0 a moment later.
TEST_F(DaemonEndToEnd, PairingAnotherPhoneThatTheRelayRefusesFails) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  testing::LoopThread loop;
  testing::relayControl(
      loop, relay.url(),
      {{"respond", {{"method", "POST"}, {"path", "/agent/invite"}, {"status", 503}}}});

  Outcome waiting = kestro({"pair"});
  EXPECT_EQ(waiting.exitCode, 1) << waiting.out;
  EXPECT_TRUE(waiting.err.starts_with("kestro：生成邀请码失败：")) << waiting.err;
  EXPECT_EQ(waiting.out.find("已配对"), std::string::npos) << waiting.out;
  Outcome line = kestro({"pair", "--json", "--no-wait"});
  EXPECT_EQ(line.exitCode, 1);
  EXPECT_EQ(line.out, "");

  // With the relay answering again, the invite is made.
  testing::relayControl(loop, relay.url(), {{"reset", true}});
  Outcome invite = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(invite.exitCode, 0) << invite.err;
  EXPECT_EQ(json::parse(invite.out)["kind"], "joinExisting");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// What a relay answers reaches the user's terminal through the daemon's error texts; its control
// characters (an escape sequence that sets the window title, a carriage return) do not.
TEST_F(DaemonEndToEnd, TheRelaysTextsReachTheTerminalWithoutControlCharacters) {
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  testing::LoopThread loop;
  testing::relayControl(loop, relay.url(),
                        {{"respond",
                          {{"method", "POST"},
                           {"path", "/agent/register"},
                           {"status", 503},
                           {"body", "busy\x1b]0;owned\x07\rok"}}}});
  Outcome pair = kestro({"pair", "--no-wait"});
  EXPECT_EQ(pair.exitCode, 1);
  EXPECT_NE(pair.err.find("relay HTTP 503: busy"), std::string::npos) << pair.err;
  Outcome shown = kestro({"status"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("relay HTTP 503: busy"), std::string::npos) << shown.out;
  for (const Outcome &words : {pair, shown}) {
    for (const char control : {'\x1b', '\x07', '\r'}) {
      EXPECT_EQ((words.out + words.err).find(control), std::string::npos)
          << int(control) << ": " << words.out << words.err;
    }
  }
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonEndToEnd, AStartRemovesTheTemporaryFilesOfWritesAKilledRunLeftBehind) {
  // What a run killed between writing a file and renaming it over the old one leaves behind:
  // an owner-only temporary beside the file, here and in a subfolder.
  const std::string uuid = "0f8e7d6c-5b4a-4392-8171-6a5b4c3d2e1f";
  const auto left = dir.write("data/Kestro/.phone-tasks.json-" + uuid + ".tmp",
                              R"({"prompt":"the held prompt"})");
  std::filesystem::permissions(left, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  const auto deeper = dir.write("data/Kestro/run/.kestro-mcp-1.json-" + uuid + ".tmp", "{}");
  // Names that only look alike are not ours.
  const std::vector<std::filesystem::path> others = {
      dir.write("data/Kestro/notes-" + uuid + ".tmp", "keep"),
      dir.write("data/Kestro/.phone-tasks.json-0F8E7D6C-5B4A-4392-8171-6A5B4C3D2E1F.tmp", "keep"),
      dir.write("data/Kestro/.phone-tasks.json.tmp", "keep"),
      dir.write("data/Kestro/.phone-tasks.json-" + uuid + ".tmp.bak", "keep"),
  };

  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(deeper));
  for (const auto &other : others) {
    EXPECT_TRUE(std::filesystem::exists(other)) << other;
  }
  EXPECT_NE(testing::readFile(support / "daemon.log").find("清理了上次中断留下的 2 个临时文件"),
            std::string::npos);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonEndToEnd, UninstallTakesTheInstallationApart) {
  namespace fs = std::filesystem;
  // An installation as it lies on disk: the program in its folder with a link in ~/.local/bin
  // (and an old copy an update left), a logon unit the user manager has enabled, and the tray's
  // autostart. The user manager is played by fake_systemctl, first on PATH.
  const fs::path home = dir / "home";
  const fs::path programs = home / ".local" / "lib" / "kestro";
  const fs::path program = programs / "kestro";
  fs::create_directories(programs);
  std::error_code linkError;
  fs::create_hard_link(testing::builtProgram("kestro"), program, linkError);
  if (linkError) {
    fs::copy_file(testing::builtProgram("kestro"), program);
    fs::permissions(program, fs::perms::owner_all);
  }
  dir.write("home/.local/lib/kestro/kestro.0A1B2C3D.old", "old");
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink("../lib/kestro/kestro", home / ".local" / "bin" / "kestro");
  const fs::path units = dir / "config" / "systemd" / "user";
  dir.write("config/systemd/user/kestro.service", "[Unit]\n");
  fs::create_directories(units / "default.target.wants");
  fs::create_symlink("../kestro.service", units / "default.target.wants" / "kestro.service");
  dir.write("config/autostart/kestro-tray.desktop", "[Desktop Entry]\n");
  fs::create_directories(dir / "tools");
  fs::create_symlink(testing::builtProgram("fake_systemctl"), dir / "tools" / "systemctl");
  const char *path = std::getenv("PATH");
  environment["PATH"] = (dir / "tools").string() + ":" + (path ? path : "/usr/bin:/bin");
  environment["KESTRO_FAKE_SYSTEMCTL_LOG"] = (dir / "systemctl.log").string();
  for (const char *name : {"KESTRO_NO_SCHEDULED_TASK", "KESTRO_NO_TRAY", "KESTRO_NO_APP_ENTRY"}) {
    environment.erase(name);
  }
  const fs::path appEntry = dir / "config" / "kestro" / "uninstall-entry.json";
  const fs::path menuEntry = dir / "data" / "applications" / "kestro.desktop";
  const fs::path claudeSettings = home / ".claude" / "settings.json";

  // Run from the program folder, `up` lists the program among the user's applications.
  Outcome up = kestro({"up", "--no-pair"}, program.string());
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
  EXPECT_TRUE(fs::exists(appEntry));
  EXPECT_TRUE(fs::exists(menuEntry));
  EXPECT_NE(testing::readFile(claudeSettings).find("kestro-claude-hook"), std::string::npos);
  // `down` stops the daemon through the unit, which brings it back at the next login.
  Outcome down = kestro({"down"});
  EXPECT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out,
            "✓ 已停止后台（下次登录 Linux 时仍会自动启动；彻底去掉用 kestro uninstall）\n");
  ASSERT_EQ(kestro({"up", "--no-pair"}, program.string()).exitCode, 0);
  ASSERT_TRUE(InstanceLock::probe(support / "daemon.lock").held);

  // --purge without --yes, not on a terminal: refused before anything changes.
  Outcome refused = kestro({"uninstall", "--purge"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kestro：--purge 会删除配对凭据与数据，之后要重新配对。确定吗？ "
                         "不在终端里，加 --yes 确认\n");
  EXPECT_TRUE(InstanceLock::probe(support / "daemon.lock").held);
  EXPECT_TRUE(fs::exists(program));

  Outcome uninstall = kestro({"uninstall", "--yes"}, program.string());
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err;
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(uninstall.out, "✓ 已从 " + claudeSettings.string() +
                               " 移除 Kestro 的 hooks\n"
                               "✓ 已把 " +
                               programs.string() +
                               " 从用户的 PATH 里去掉（新开的终端生效）\n"
                               "✓ 已卸载。凭据留在 " +
                               support.string() +
                               "，重新安装后不用再配对；彻底删除用 kestro uninstall --purge\n");
  EXPECT_FALSE(InstanceLock::probe(support / "daemon.lock").held);
  for (const fs::path &gone :
       {units / "kestro.service", units / "default.target.wants" / "kestro.service",
        dir / "config" / "autostart" / "kestro-tray.desktop", appEntry, menuEntry,
        support / "kestro-claude-hook.sh", home / ".local" / "bin" / "kestro", programs}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(testing::readFile(claudeSettings).find("hooks"), std::string::npos);
  const std::string calls = testing::readFile(dir / "systemctl.log");
  EXPECT_NE(calls.find("--user stop kestro.service\n--user disable kestro.service\n"),
            std::string::npos)
      << calls;
  // The data stays for a new installation.
  EXPECT_TRUE(fs::exists(support / "daemon.log"));

  // --purge --yes asks nothing and takes the data too.
  Outcome purge = kestro({"uninstall", "--purge", "--yes"});
  EXPECT_EQ(purge.exitCode, 0) << purge.err;
  EXPECT_EQ(purge.out,
            "✓ 已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。\n");
  EXPECT_FALSE(fs::exists(support));
}

TEST_F(DaemonConnectors, TheCatalogueOnThePhoneTheSwitchAndARestart) {
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  Outcome offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  auto claim = testing::runPhone(
      {"claim", json::parse(offer.out)["link"], "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));

  ASSERT_TRUE(testing::eventually([&] { return !connectors().empty(); }));
  auto listed = connectors();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["codex"]["available"], false);
  EXPECT_EQ(listed["codex"]["lastError"],
            "本机未检测到 Codex：" + (dir / "home" / ".codex").string());
  EXPECT_EQ(listed["claude"]["available"], false);
  EXPECT_EQ(listed["claude"]["lastError"], "本机未检测到 Claude Code");
  EXPECT_EQ(listed["pi"]["available"], true);
  EXPECT_EQ(listed["pi"]["enabled"], true);
  EXPECT_EQ(listed["pi"]["status"], "ok");
  EXPECT_FALSE(listed["pi"].contains("lastError"));

  Outcome disable = kestro({"agents", "disable", "pi"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  EXPECT_EQ(disable.out, "✓ pi 已停用\n");
  EXPECT_TRUE(testing::eventually([&] { return piEnabled(false); }));
  Outcome text = kestro({"status"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("  ○ Pi (pi) — 已停用\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  ● Codex (codex) — 本机未检测到 Codex："), std::string::npos)
      << text.out;

  // The phone restarts Pi: stopped and started again, so it ends switched on.
  auto restart = testing::runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                                   R"({"kind":"restartConnector","restartConnector":)"
                                   R"({"connector":"pi"}})");
  ASSERT_EQ(restart.exitCode, 0) << restart.out << restart.err;
  const json result = json::parse(restart.out);
  EXPECT_EQ(result["ok"], true) << restart.out;
  EXPECT_TRUE(testing::eventually([&] { return piEnabled(true); }));
  auto unknown = testing::runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                                   R"({"kind":"restartConnector","restartConnector":)"
                                   R"({"connector":"acp","connectorId":"nope"}})");
  EXPECT_EQ(json::parse(unknown.out)["error"], "本机没有这个 ACP agent：nope") << unknown.out;

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonConnectors, ASwitchBeforeTheHostIsReadyIsRefused) {
  // Credentials that cannot be read keep the host from becoming ready.
  dir.write("data/Kestro/credentials.dat", "not a credential file");
  KestroChild daemon({"daemon"}, environment, dir.path());
  ASSERT_TRUE(testing::eventually([&] {
    Outcome run = kestro({"status", "--json"});
    return run.exitCode == 0 && json::parse(run.out)["daemon"] == "running";
  }));
  EXPECT_EQ(status()["ready"], false);
  Outcome disable = kestro({"agents", "disable", "pi"});
  EXPECT_EQ(disable.exitCode, 1);
  EXPECT_EQ(disable.err, "kestro：后台还在启动，稍后再试\n");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  EXPECT_EQ(daemon.wait().exitCode, 0);
  // In the foreground its lines went to daemon.log as well, which `kestro logs` shows.
  const Outcome logs = kestro({"logs"});
  EXPECT_NE(logs.out.find("kestro: 收到 kestro down，正在收尾…"), std::string::npos) << logs.out;
}

TEST_F(DaemonAcp, APhoneTaskOnAManifestAgentFromStartToARestart) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());

  // 1. The manifest agent is on the phone's connector list, healthy.
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok"));
  EXPECT_EQ(connectors()["acp"]["connectorId"], "fake");

  // 4. The session the agent lists is a desktop task.
  ASSERT_TRUE(testing::eventually([&] { return !task("acp:fake:desk-1").is_null(); }))
      << json(tasks()).dump();
  const json desk = task("acp:fake:desk-1");
  EXPECT_EQ(desk["title"], "From the desk");
  EXPECT_EQ(desk["origin"], "desktop");
  EXPECT_EQ(desk["source"], "acp");

  // 2. A phone task asks permission, takes the phone's answer and completes.
  const json started = send(json({{"kind", "startTask"},
                                  {"startTask",
                                   {{"source", "acp"},
                                    {"connectorId", "fake"},
                                    {"projectPath", project.string()},
                                    {"prompt", "permission please"}}}})
                                .dump());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingApproval";
  })) << task(taskId).dump();
  const json pending = task(taskId)["pendingRequest"];
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  const json approved = send(
      json({{"kind", "approve"},
            {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", "allow"}}}})
          .dump());
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["origin"], "watch");

  // 3. The transcript reads back: the page arrives as an event.
  KestroChild watch({"watch", "--state", phone.string(), "--count", "3", "--timeout", "30"},
                    environment, dir.path(), "kestro-phone-sim");
  ASSERT_TRUE(testing::eventually([&] { return !watch.output().empty(); }));
  const json history =
      send(json({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", taskId}}}}).dump());
  EXPECT_EQ(history["ok"], true) << history.dump();
  EXPECT_TRUE(testing::eventually([&] {
    return watch.output().find("wrote notes.txt") != std::string::npos;
  })) << watch.output();
  watch.wait();

  // 5. After a restart the phone's task comes back from the session archive. Only snapshots
  // the new daemon published count: the relay keeps the last one of the stopped daemon.
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const json left = snapshot()["generatedAt"];
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));
  EXPECT_TRUE(testing::eventually([&] {
    const json fresh = snapshot();
    if (!fresh.is_object() || fresh["generatedAt"] == left) {
      return false;
    }
    for (const auto &back : fresh.value("tasks", json::array())) {
      if (back["id"] == taskId) {
        return back["origin"] == "watch";
      }
    }
    return false;
  })) << snapshot().dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// The task tools on the daemon's road: a phone-started task of the agent runs `kestro share`
// with the environment the daemon handed it, the phone sees and fetches the artifact, and
// `kestro stop` takes it back.
TEST_F(DaemonAcp, AnAgentSharesAFileWithThePhoneThroughTheTaskTools) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok"));
  const std::string picture = testing::png(8, 8);
  dir.write("home/proj/shot.png", picture);

  const json started = send(json({{"kind", "startTask"},
                                  {"startTask",
                                   {{"source", "acp"},
                                    {"connectorId", "fake"},
                                    {"projectPath", project.string()},
                                    {"prompt", "kestro share shot.png --title 截图"}}}})
                                .dump());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    const json shared = task(taskId);
    return shared.value("status", "") == "completed" &&
           shared.value("artifacts", json::array()).size() == 1;
  })) << task(taskId).dump();
  const json artifact = task(taskId)["artifacts"][0];
  EXPECT_EQ(artifact["kind"], "image");
  EXPECT_EQ(artifact["title"], "截图");
  EXPECT_EQ(artifact["size"], picture.size());
  const std::string artifactId = artifact["id"];

  // A watching phone is greeted with the snapshot that carries it, and fetches its bytes.
  KestroChild watch({"watch", "--state", phone.string(), "--count", "1", "--timeout", "30"},
                    environment, dir.path(), "kestro-phone-sim");
  const Outcome watched = watch.wait();
  EXPECT_NE(watched.out.find(artifactId), std::string::npos) << watched.out;
  auto fetched = testing::runPhone({"fetch", artifactId, "--state", phone.string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(fetched.out, picture);

  // The agent's own stop takes it back ("--" first: an id may begin with "-").
  const json stopped =
      send(json({{"kind", "followUp"},
                 {"followUp", {{"taskId", taskId}, {"prompt", "kestro stop -- " + artifactId}}}})
               .dump());
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  ASSERT_TRUE(testing::eventually([&] {
    const json shared = task(taskId);
    return shared.value("status", "") == "completed" &&
           shared.value("artifacts", json::array()).empty();
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "kestro exit 0: 已停止分享：" + artifactId);

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// A phone task in its own worktree of a real repository, through the daemon: the agent writes
// in the worktree only, the phone reads the changes as a document and merges them into main.
TEST_F(DaemonAcp, APhoneTaskInAWorktreeIsReadAndMergedIntoMain) {
  namespace fs = std::filesystem;
  const fs::path repo = dir / "home" / "repo";
  fs::create_directories(repo);
  dir.write("home/repo/README.md", "hello\n");
  environment["GIT_CONFIG_NOSYSTEM"] = "1";
  for (const char *role : {"AUTHOR", "COMMITTER"}) {
    environment[std::string("GIT_") + role + "_NAME"] = "Tester";
    environment[std::string("GIT_") + role + "_EMAIL"] = "tester@example.invalid";
  }
  // git as the daemon runs it: the test's home and committer.
  auto git = [&](const std::string &script) {
    std::vector<std::string> arguments;
    for (const auto &[name, value] : environment) {
      if (name.starts_with("GIT_") || name == "HOME") {
        arguments.push_back(name + "=" + value);
      }
    }
    arguments.insert(arguments.end(), {"/bin/sh", "-c", "cd \"$0\" && " + script, repo.string()});
    auto run = testing::runTool("/usr/bin/env", arguments);
    EXPECT_EQ(run.exitCode, 0) << script << run.err;
    while (!run.out.empty() && run.out.back() == '\n') {
      run.out.pop_back();
    }
    return run.out;
  };
  git("git init -q -b main && git add README.md && git commit -qm init");
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok"));

  const json started = send(json({{"kind", "startTask"},
                                  {"startTask",
                                   {{"source", "acp"},
                                    {"connectorId", "fake"},
                                    {"projectPath", repo.string()},
                                    {"prompt", "write hello.txt hi from the agent"},
                                    {"worktree", true}}}})
                                .dump());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  std::vector<fs::path> worktrees;
  for (const auto &entry : fs::directory_iterator(repo / ".claude" / "worktrees")) {
    worktrees.push_back(entry.path());
  }
  ASSERT_EQ(worktrees.size(), 1u);
  EXPECT_EQ(testing::readFile(worktrees[0] / "hello.txt"), "hi from the agent\n");
  EXPECT_FALSE(fs::exists(repo / "hello.txt"));

  const json fetched =
      send(json({{"kind", "fetchChanges"}, {"fetchChanges", {{"taskId", taskId}}}}).dump());
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  auto document = testing::runPhone({"fetch", fetched["artifactId"], "--state", phone.string()});
  ASSERT_EQ(document.exitCode, 0) << document.err;
  const json changes = json::parse(document.out);
  EXPECT_EQ(changes["mergeTarget"], "main");
  ASSERT_EQ(changes["files"].size(), 1u) << document.out;
  EXPECT_EQ(changes["files"][0]["path"], "hello.txt");
  EXPECT_EQ(changes["files"][0]["patch"], "@@ -0,0 +1,1 @@\n+hi from the agent\n");

  const std::string title = task(taskId)["title"];
  const std::string before = git("git rev-parse main");
  const json merged =
      send(json({{"kind", "mergeWorktree"}, {"mergeWorktree", {{"taskId", taskId}}}}).dump());
  ASSERT_EQ(merged["ok"], true) << merged.dump();
  EXPECT_EQ(git("git rev-parse main~1"), before);
  EXPECT_EQ(git("git log -1 --format=%s main"), title);
  EXPECT_TRUE(
      json::parse(testing::readFile(support / "kestro-worktrees.json"))["worktrees"].empty());
  EXPECT_EQ(testing::readFile(repo / "hello.txt"), "hi from the agent\n");
  EXPECT_FALSE(fs::exists(worktrees[0]));
  EXPECT_EQ(git("git branch --list 'kestro/*'"), "");
  // The merged task leaves the phone's list.
  EXPECT_TRUE(testing::eventually([&] { return task(taskId).is_null(); })) << task(taskId).dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// An agent that runs by itself and links back to the daemon: its manifest names no program, so
// the phone may start tasks with it only while the link is up. Phone tasks, follow-ups and
// approvals go over the link, sessions it announces reach the phone, and when it dies its turn
// is cut off. Removing the manifest takes the agent off the phone's list.
TEST_F(DaemonAcp, AnAgentLinkedToTheDaemonServesThePhoneWhileTheLinkLives) {
  dir.write("home/.kestro/agents/fake.json", R"({"id":"fake","name":"Linked Agent"})");
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  auto acp = [&] {
    auto listed = connectors();
    return listed.contains("acp") ? listed["acp"] : json();
  };
  ASSERT_TRUE(testing::eventually([&] { return acp().is_object(); })) << json(connectors()).dump();
  EXPECT_EQ(acp()["canStartTask"], false) << acp().dump();

  const std::string socket = (dir / "home" / ".kestro" / "run" / "acp.sock").string();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socket); }));
  LinkedAgentProcess agent(environment, {{"FAKE_ACP_REVERSE", socket}});
  ASSERT_TRUE(testing::eventually([&] { return agent.saw("connected"); }));
  ASSERT_TRUE(testing::eventually([&] { return !acp().contains("canStartTask"); })) << acp().dump();

  // A phone task over the link, then a follow-up that needs the phone's approval.
  const json started = send(json({{"kind", "startTask"},
                                  {"startTask",
                                   {{"source", "acp"},
                                    {"connectorId", "fake"},
                                    {"projectPath", project.string()},
                                    {"prompt", "hello"}}}})
                                .dump());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["origin"], "watch");
  const json followed =
      send(json({{"kind", "followUp"},
                 {"followUp", {{"taskId", taskId}, {"prompt", "permission please"}}}})
               .dump());
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingApproval";
  })) << task(taskId).dump();
  const json approved = send(json({{"kind", "approve"},
                                   {"approve",
                                    {{"taskId", taskId},
                                     {"requestId", task(taskId)["pendingRequest"]["id"]},
                                     {"decision", "allow"}}}})
                                 .dump());
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();

  // A session begun on the computer reaches the phone with its turns.
  agent.tell("session s1 " + project.string() + " Fix the parser");
  ASSERT_TRUE(testing::eventually([&] { return !task("acp:fake:s1").is_null(); }))
      << json(tasks()).dump();
  EXPECT_EQ(task("acp:fake:s1")["title"], "Fix the parser");
  EXPECT_EQ(task("acp:fake:s1")["origin"], "desktop");
  agent.tell("turn s1 started");
  EXPECT_TRUE(testing::eventually([&] {
    return taskValue("acp:fake:s1", "status", std::string()) == "running";
  })) << task("acp:fake:s1").dump();

  // The agent dies in the middle of a phone turn: the turn is cut off and the phone can no
  // longer start tasks with it.
  const json hanging =
      send(json({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "hang on"}}}})
               .dump());
  ASSERT_EQ(hanging["ok"], true) << hanging.dump();
  ASSERT_TRUE(
      testing::eventually([&] { return taskValue(taskId, "status", std::string()) == "running"; }));
  agent.kill();
  EXPECT_TRUE(testing::eventually([&] {
    const std::string status = taskValue(taskId, "status", std::string());
    return status == "interrupted" || status == "failed";
  })) << task(taskId).dump();
  EXPECT_TRUE(testing::eventually([&] { return acp().value("canStartTask", true) == false; }))
      << acp().dump();

  // The manifest goes: so does the agent. A manifest dropped in while the daemon runs comes.
  std::filesystem::remove(dir / "home" / ".kestro" / "agents" / "fake.json");
  EXPECT_TRUE(testing::eventually([&] { return acp().is_null(); })) << acp().dump();
  dir.write("home/.kestro/agents/other.json", R"({"id":"other","name":"Other Agent"})");
  EXPECT_TRUE(testing::eventually([&] {
    const json listed = acp();
    return listed.is_object() && listed.value("connectorId", "") == "other";
  })) << acp().dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonClaudeCodex, PairingTheSwitchesAndUnpairingBringAndTakeTheAgentProcesses) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());

  // Pairing: the hook files, the secret owner-only, and an app-server child in its own group.
  ASSERT_TRUE(testing::eventually([&] { return hookFilesExist(); }));
  struct stat info {};
  ASSERT_EQ(::stat(secretFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string firstPort = testing::readFile(portFile());
  const std::string firstSecret = testing::readFile(secretFile());
  EXPECT_NE(firstPort.find("\"port\":"), std::string::npos) << firstPort;
  std::optional<int> group;
  ASSERT_TRUE(testing::eventually([&] { return (group = appServerGroup()).has_value(); }));

  // Codex off: nothing of its group is left.
  Outcome codexOff = kestro({"agents", "disable", "codex"});
  EXPECT_EQ(codexOff.exitCode, 0) << codexOff.err;
  EXPECT_TRUE(testing::eventually([&] { return groupIsGone(*group); }));
  EXPECT_FALSE(appServerGroup());

  // Claude off removes the files; on again gives a new secret (and a new listener).
  Outcome claudeOff = kestro({"agents", "disable", "claude"});
  EXPECT_EQ(claudeOff.exitCode, 0) << claudeOff.err;
  EXPECT_TRUE(testing::eventually([&] {
    return !std::filesystem::exists(portFile()) && !std::filesystem::exists(secretFile());
  }));
  Outcome claudeOn = kestro({"agents", "enable", "claude"});
  EXPECT_EQ(claudeOn.exitCode, 0) << claudeOn.err;
  ASSERT_TRUE(testing::eventually([&] { return hookFilesExist(); }));
  EXPECT_NE(testing::readFile(secretFile()), firstSecret);
  EXPECT_NE(testing::readFile(portFile()).find("\"port\":"), std::string::npos);

  // Unpairing stops both.
  Outcome codexOn = kestro({"agents", "enable", "codex"});
  EXPECT_EQ(codexOn.exitCode, 0) << codexOn.err;
  ASSERT_TRUE(testing::eventually([&] { return (group = appServerGroup()).has_value(); }));
  Outcome unpair = kestro({"unpair", "--yes"});
  EXPECT_EQ(unpair.exitCode, 0) << unpair.err;
  EXPECT_TRUE(testing::eventually([&] { return groupIsGone(*group); }));
  EXPECT_TRUE(testing::eventually([&] { return !hookFilesExist(); }));

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonClaudeCodex, ADesktopClaudeSessionShowsOnThePhoneAndItsDeleteRemovesTheTranscript) {
  // A session Claude Code ran on the desktop, written by the real program.
  const std::string id = runClaudeOffline(dir / "home" / "proj", "hello");
  ASSERT_FALSE(id.empty());
  std::filesystem::path transcript;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(dir / "home" / ".claude" / "projects")) {
    if (entry.path().stem() == id) {
      transcript = entry.path();
    }
  }
  ASSERT_NO_FATAL_FAILURE(upAndPair());

  const std::string taskId = "claude:" + id;
  ASSERT_TRUE(testing::eventually([&] { return !task(taskId).is_null(); }));
  EXPECT_EQ(task(taskId)["origin"], "desktop") << task(taskId).dump();
  EXPECT_EQ(task(taskId)["source"], "claude");
  EXPECT_EQ(task(taskId)["title"], "hello");

  auto deleted = testing::runPhone(
      {"send", "--state", phone.string(), "--timeout", "30"},
      json({{"kind", "deleteTask"}, {"deleteTask", {{"taskId", taskId}}}}).dump());
  ASSERT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
  EXPECT_EQ(json::parse(deleted.out)["ok"], true) << deleted.out;
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(transcript); }));
  EXPECT_TRUE(testing::eventually([&] { return task(taskId).is_null(); }));

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonClaudeCodex, APhoneClaudeTaskWithoutALoginFailsAsNotSignedIn) {
  const auto project = dir / "home" / "proj";
  std::filesystem::create_directories(project);
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  auto started = testing::runPhone(
      {"send", "--state", phone.string(), "--timeout", "60"},
      json({{"kind", "startTask"},
            {"startTask",
             {{"source", "claude"}, {"projectPath", project.string()}, {"prompt", "hi"}}}})
          .dump());
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  const json answer = json::parse(started.out);
  ASSERT_EQ(answer["ok"], true) << started.out;
  const std::string taskId = answer["taskId"];
  EXPECT_EQ(taskId.rfind("claude:", 0), 0u) << taskId;

  // The tasks with this source in the phone's snapshot.
  auto claudeTasks = [&] {
    std::vector<json> found;
    auto run = testing::runPhone({"snapshot", "--state", phone.string()});
    if (run.exitCode == 0 && !run.out.empty()) {
      for (const auto &task : json::parse(run.out).value("tasks", json::array())) {
        if (task["source"] == "claude") {
          found.push_back(task);
        }
      }
    }
    return found;
  };
  ASSERT_TRUE(testing::eventually([&] {
    auto tasks = claudeTasks();
    return tasks.size() == 1 && tasks[0]["id"] == taskId && tasks[0]["status"] == "failed";
  })) << json(claudeTasks()).dump();
  const json failed = claudeTasks().at(0);
  EXPECT_EQ(failed["diagnosis"]["kind"], "notSignedIn") << failed.dump();
  EXPECT_EQ(failed["lastMessage"], "Not logged in · Please run /login") << failed.dump();

  // Claude Code started on the computer, outside the daemon, reaches the phone through the
  // hooks `up` installed: a desktop task that failed for want of a login.
  const std::string desk = runClaudeOffline(project, "hello from the desk");
  ASSERT_FALSE(desk.empty());
  auto deskTask = [&] {
    for (const auto &task : claudeTasks()) {
      if (task["id"] == "claude:" + desk) {
        return task;
      }
    }
    return json();
  };
  EXPECT_TRUE(testing::eventually([&] {
    const json seen = deskTask();
    return seen.is_object() && seen.value("status", "") == "failed";
  })) << json(claudeTasks()).dump();
  EXPECT_EQ(deskTask()["origin"], "desktop") << deskTask().dump();
  EXPECT_EQ(deskTask()["diagnosis"]["kind"], "notSignedIn") << deskTask().dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonClaudeCodex, APhoneCodexTaskTakesThePhonesApprovalAndCompletes) {
  // The model codex talks to: a command that needs approval, then the final answer.
  testing::LoopThread loop;
  auto provider = std::make_shared<testing::FakeCodexProvider>(loop.executor());
  loop.run([&] { return provider->start(); });
  provider->writeConfig(dir / "home" / ".codex");
  loop.run([&] {
    provider->enqueue(
        testing::FakeCodexProvider::Reply::escalatedCommand("touch marked", "to mark the folder"));
    provider->enqueue(testing::FakeCodexProvider::Reply::text("All done."));
  });
  const auto project = dir / "home" / "proj";
  std::filesystem::create_directories(project);
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return appServerGroup().has_value(); }));

  const json started =
      send({{"kind", "startTask"},
            {"startTask",
             {{"source", "codex"}, {"projectPath", project.string()}, {"prompt", "mark it"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingApproval";
  })) << task(taskId).dump();
  const json pending = task(taskId)["pendingRequest"];
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  const json approved = send(
      {{"kind", "approve"},
       {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", "allow"}}}});
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  EXPECT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "All done.") << task(taskId).dump();
  EXPECT_TRUE(std::filesystem::exists(project / "marked"));

  // A follow-up that waits for the phone again is interrupted from the phone; the command never
  // runs. Then the phone deletes the task.
  loop.run([&] {
    provider->enqueue(
        testing::FakeCodexProvider::Reply::escalatedCommand("touch second", "to mark it again"));
  });
  const json followed =
      send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "once more"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingApproval";
  })) << task(taskId).dump();
  const json interrupted = send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "interrupted";
  })) << task(taskId).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "second"));
  const json deleted = send({{"kind", "deleteTask"}, {"deleteTask", {{"taskId", taskId}}}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_TRUE(testing::eventually([&] { return task(taskId).is_null(); })) << task(taskId).dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  loop.run([&] { provider->stop(); });
}

TEST_F(DaemonClaudeCodex, TheInstalledHookScriptHoldsAPermissionUntilThePhoneAllows) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return hookFilesExist(); }));
  ClaudeHookInstaller::install(ClaudePaths(dir / "home" / ".claude"), support);
  const auto script = ClaudeHookInstaller::scriptPath(support);
  ASSERT_TRUE(std::filesystem::exists(script));

  // Claude Code on the desktop asks before it runs a command: the script carries the call.
  const std::string id = "9e4b1c72-6a3d-4f8e-b2c5-0d7e1f3a5b69";
  const auto project = dir / "home" / "proj";
  std::filesystem::create_directories(project);
  dir.write("permission.json", json({{"hook_event_name", "PermissionRequest"},
                                     {"session_id", id},
                                     {"cwd", project.string()},
                                     {"tool_name", "Bash"},
                                     {"tool_input", {{"command", "ls"}}}})
                                   .dump());
  KestroChild hook(
      {"-c", "/bin/sh '" + script.string() + "' < '" + (dir / "permission.json").string() + "'"},
      environment, dir.path(), "/bin/sh");

  const std::string taskId = "claude:" + id;
  ASSERT_TRUE(testing::eventually([&] {
    const json now = task(taskId);
    return now.is_object() && now.value("status", "") == "waitingApproval";
  })) << task(taskId).dump()
      << hook.output();
  const json pending = task(taskId)["pendingRequest"];
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  EXPECT_TRUE(hook.output().empty()) << "answered before the phone did: " << hook.output();

  auto approved = testing::runPhone(
      {"send", "--state", phone.string(), "--timeout", "30"},
      json({{"kind", "approve"},
            {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", "allow"}}}})
          .dump());
  ASSERT_EQ(approved.exitCode, 0) << approved.out << approved.err;
  EXPECT_EQ(json::parse(approved.out)["ok"], true) << approved.out;
  const Outcome answered = hook.wait();
  EXPECT_EQ(answered.exitCode, 0) << answered.err;
  const json decision = json::parse(answered.out);
  EXPECT_EQ(decision["hookSpecificOutput"]["hookEventName"], "PermissionRequest") << answered.out;
  EXPECT_EQ(decision["hookSpecificOutput"]["decision"]["behavior"], "allow") << answered.out;

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonSessionConnectors, APhoneTaskOnTheRealPiAndItsFollowUp) {
  testing::LoopThread loop;
  testing::FakeChatProvider provider(loop.executor());
  loop.run([&] { provider.start(); });
  provider.writePiConfig(dir / "home" / ".pi" / "agent");
  std::filesystem::create_symlink(testing::testAgentProgram("pi"), dir / "bin" / "pi");
  // Pi's first start on a loaded machine reads its whole module tree from disk; one run before
  // the daemon keeps that out of the connector's wait for the session id.
  ASSERT_EQ(kestro({"--version"}, (dir / "bin" / "pi").string()).exitCode, 0);
  loop.run([&] {
    provider.enqueue(testing::FakeChatProvider::Reply::text("Hello from the fake."));
    provider.enqueue(testing::FakeChatProvider::Reply::text("Second answer."));
  });
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("pi", "available", true));

  const json started = command(
      "startTask", {{"source", "pi"}, {"projectPath", project.string()}, {"prompt", "hello"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  EXPECT_TRUE(taskId.starts_with("pi:")) << taskId;
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "Hello from the fake.");

  const json followed = command("followUp", {{"taskId", taskId}, {"prompt", "and then?"}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] {
    const json now = task(taskId);
    return now.value("status", "") == "completed" &&
           now.value("lastMessage", "") == "Second answer.";
  })) << task(taskId).dump();
  // One session file holds both turns.
  std::size_t files = 0;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(dir / "home" / ".pi" / "agent" / "sessions")) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, 1u);

  const std::string page = transcript(taskId, "Second answer.");
  for (const char *text : {"hello", "Hello from the fake.", "and then?", "Second answer."}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  loop.run([&] { provider.stop(); });
}

TEST_F(DaemonSessionConnectors, APhoneTaskOnHermesResumesItsSessionAndReadsItsStateDatabase) {
  const auto database = dir / "home" / ".hermes" / "state.db";
  std::filesystem::create_directories(database.parent_path());
  environment["FAKE_HERMES_DB"] = database.string();
  environment["FAKE_HERMES_RECORD"] = (dir / "hermes-runs.jsonl").string();
  std::filesystem::create_symlink(testing::builtProgram("fake_hermes"), dir / "bin" / "hermes");
  // A session run on the desktop before the daemon starts.
  Outcome desktop = kestro(
      {"chat", "--query", "from the desk", "--format", "stream-json", "--in", project.string()},
      (dir / "bin" / "hermes").string());
  ASSERT_EQ(desktop.exitCode, 0) << desktop.err;
  ASSERT_NO_FATAL_FAILURE(upAndPair());

  // The observer lists the desktop session.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto &[id, each] : tasks()) {
      if (id.starts_with("hermes:") && each.value("title", "") == "from the desk") {
        return true;
      }
    }
    return false;
  })) << json(tasks()).dump();

  const json started =
      command("startTask",
              {{"source", "hermes"}, {"projectPath", project.string()}, {"prompt", "explain"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  EXPECT_TRUE(taskId.starts_with("hermes:")) << taskId;
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "answer to: explain");

  const json followed = command("followUp", {{"taskId", taskId}, {"prompt", "and then?"}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  EXPECT_EQ(followed["taskId"], taskId);
  ASSERT_TRUE(testing::eventually([&] {
    return task(taskId).value("lastMessage", "") == "answer to: and then?";
  })) << task(taskId).dump();
  // The follow-up resumed the session the start made.
  const std::string runs = testing::readFile(dir / "hermes-runs.jsonl");
  EXPECT_NE(runs.find("\"resume\":\"" + taskId.substr(7) + "\""), std::string::npos) << runs;

  const std::string page = transcript(taskId, "answer to: and then?");
  for (const char *text : {"explain", "terminal: ls", "answer to: explain", "and then?"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }

  auto refused = testing::runPhone(
      {"send", "--state", phone.string(), "--timeout", "30"},
      json({{"kind", "approve"},
            {"approve", {{"taskId", taskId}, {"requestId", "r1"}, {"decision", "allow"}}}})
          .dump());
  const json approved = json::parse(refused.out);
  EXPECT_EQ(approved["ok"], false) << approved.dump();
  EXPECT_EQ(approved["error"], "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 "
                               "approvals.single_query_mode 处理，请在电脑上操作")
      << approved.dump();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
