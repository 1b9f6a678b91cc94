// `kestro update` end to end against a loopback release server: a signed archive made at test
// time with a throwaway key is downloaded, checked, unpacked with the system's tar and swapped
// into a program folder under a temporary HOME. Refused archives and failed swaps must leave the
// folder exactly as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/HostCLI.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/update/ReleaseSigning.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "host_kit/update/Updater.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/ContextRun.hpp"
#include "support/ProgramRun.hpp"
#include "support/ReleaseFixture.hpp"
#include "support/StaticHTTPServer.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeToolRunner.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::FakeToolRunner;
using testing::ToolCall;

// Far above the installed 1.0.5, so the release on offer counts as newer. The same text goes into
// the manifest, the archive's release-version and the expected messages.
constexpr const char *newVersion = "99.0.0";
constexpr const char *archiveName = "kestro-99.0.0-x86_64.tar.gz";

// Stands in for the daemon control. Both coroutines finish without waiting; a test sets `running`
// and `refusal` beforehand and reads `restarts` afterwards.
class FakeDaemon : public DaemonRestarting {
public:
  bool running = false;
  std::optional<std::string> refusal;
  std::vector<std::pair<std::string, std::string>> restarts;

  Awaitable<bool> daemonRunning() override { co_return running; }
  Awaitable<void> restart(std::string binary, std::string expectedVersion) override {
    // Noted before the refusal is thrown, so a restart that was refused still shows up in
    // `restarts`.
    restarts.emplace_back(binary, expectedVersion);
    if (refusal) {
      throw ServiceError(*refusal);
    }
    co_return;
  }
};

// A program folder with an installed release, and a release server offering a newer one.
struct Fixture {
  // The folder all paths of the fixture lie under. It is the first member and so destroyed last,
  // after the server and everything else that may refer to it.
  testing::TempDir dir{"kestro-update"};
  testing::StaticHTTPServer server;
  testing::TestSigningKey key;
  testing::CapturedConsole console;
  Environment environment;
  fs::path folder;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  // systemctl is scripted ("not enabled"); tar and the unpacked program run for real.
  FakeToolRunner tools{[](const ToolCall &call) {
    return call.executable == "systemctl" ? std::optional<ProcessResult>(ProcessResult{1, ""})
                                          : std::nullopt;
  }};
  Updater::Options options;

  Fixture() {
    environment = {{"HOME", dir.path().string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"KESTRO_DOWNLOAD_BASE", server.baseURL() + "/"},
                   {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}};
    // Only valid once `environment` is filled, because paths() derives every location from it. The
    // writes below need the folder for their names.
    folder = paths().binDirectory;
    dir.write(relative(folder / "kestro"), "old kestro");
    dir.write(relative(folder / "kestrow"), "old kestrow");
    dir.write(relative(folder / "release-version"), "1.0.5\n");
    // A file of the user's whose name also ends in .old but lacks the form of an old copy. It must
    // survive both the swap and the clean-up, so most listings in the tests below include it.
    dir.write(relative(folder / "notes.old"), "the user's own notes");
    options.output = console.output();
    options.clock = Clock::system();
    // The public half of this fixture's key takes the place of the built-in one, which lets
    // publish() sign archives the updater accepts.
    options.publicKeyBase64 = key.publicKeyBase64();
    options.programPath = (folder / "kestro").string();
    // Fixed, so that the manifest's x86_64 entry is picked whatever machine the tests run on.
    options.architectures = {"x86_64"};
    options.run = tools.runner();
    options.spawn = [](const std::string &, const std::vector<std::string> &, const Environment &) {
    };
    options.daemon = daemon;
  }

  ~Fixture() {
    // A daemon a test started, or left behind when it failed, is ended.
    const auto state = InstanceLock::probe(paths().lockFileURL());
    // The bound on the pid matters: kill() with 0 signals the test's own process group, with -1
    // every process it may signal, and 1 is init. The folder still exists here, since members are
    // destroyed after the destructor's body.
    if (state.held && state.pid && *state.pid > 1) {
      ::kill(*state.pid, SIGKILL);
    }
  }

  // Worked out anew on each call, so a change to `environment` is seen by the next call.
  HostPaths paths() const { return HostPaths::forCurrentUser(environment); }
  // Purely a matter of names, without a look at the disk, so it also works for files that are yet
  // to be written.
  fs::path relative(const fs::path &path) const { return path.lexically_relative(dir.path()); }

  // `windowlessLink`, when given, makes the windowless program a link to that program.
  static std::string archive(const std::string &reportedVersion, bool withProgram = true,
                             const std::string &windowlessLink = {}) {
    // Three entries here and the program below make four in a full archive, and the tests that
    // count moves depend on that number. `share` is the one entry the fixture's installed release
    // lacks, so it covers an entry with nothing to replace.
    std::vector<testing::ArchiveFile> files = {
        {"kestrow", "new kestrow", true, windowlessLink},
        {"release-version", reportedVersion + "\n", false},
        {"share", "new data", false},
    };
    // The packed program is the same whatever `reportedVersion` says. Only the release-version
    // file differs, and that is how a test gets a program that reports 99.0.1 in place of 99.0.0.
    if (withProgram) {
      files.push_back(
          {"kestro", testing::readFile(testing::builtProgram("fake_release_kestro")), true});
    }
    return testing::makeTarArchive(files);
  }

  // Publishes a manifest for `bytes`; `change` edits the artifact before it is served.
  void publish(const std::string &bytes, const std::function<void(Json &)> &change = {}) {
    // Size, digest and signature are taken from the bytes as they will be served. The signature
    // covers the archive only, not the manifest, so each field can be falsified on its own
    // afterwards.
    Json artifact = {{"file", archiveName},
                     {"size", bytes.size()},
                     {"sha256", SHA256Hex::digest(crypto::bytesOf(bytes))},
                     {"signature", key.sign(bytes)}};
    // Runs after the signing, on purpose: what it edits no longer matches the bytes, and the
    // updater has to notice.
    if (change) {
      change(artifact);
    }
    Json manifest = {
        {"linux",
         {{"available", true}, {"version", newVersion}, {"artifacts", {{"x86_64", artifact}}}}},
        {"windows", {{"available", false}}}};
    server.put("/release.json", manifest.dump());
    server.put(std::string("/downloads/linux/") + archiveName, bytes);
  }

  // Builds a new Updater for each call from the environment and options as they are at that
  // moment, so a test must make its changes first. Returns the exit code of the command.
  int update() {
    Updater updater(paths(), environment, options);
    return testing::runCoroutine([&] { return updater.run(); });
  }

  // Every entry of the program folder with its content ("<folder>" for a folder).
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> entries;
    // Lists one level only and leaves out just "." and "..", so a staging folder whose name starts
    // with a dot would be seen here.
    for (const auto &entry : fs::directory_iterator(folder)) {
      entries[entry.path().filename().string()] =
          entry.is_directory() ? "<folder>" : testing::readFile(entry.path());
    }
    return entries;
  }
};

// The folder's entries with each old-copy name reduced to "<name>.*.old".
std::map<std::string, std::string> withOldCopiesNamed(std::map<std::string, std::string> entries) {
  std::map<std::string, std::string> named;
  for (auto &[name, content] : entries) {
    if (OldCopies::isOldCopyName(name)) {
      // The 13 characters cut off are a dot, eight characters that vary from run to run, and
      // ".old". A name such as kestro.1a2b3c4d.old has 19 characters; the first six stay and it
      // becomes kestro.*.old, which a test can compare. Two old copies of one entry would fall
      // together under that key.
      named[name.substr(0, name.size() - 13) + ".*.old"] = std::move(content);
    } else {
      named[name] = std::move(content);
    }
  }
  return named;
}

TEST(Updater, InstallsASignedReleaseAndLeavesOldCopiesForTheNextDaemonStart) {
  Fixture fixture;
  const std::string bytes = Fixture::archive(newVersion);
  fixture.publish(bytes, [](Json &artifact) {
    // Either letter case of the digest is accepted.
    artifact["sha256"] = text::asciiUppercased(artifact["sha256"].get<std::string>());
  });
  std::vector<std::vector<std::string>> spawned;
  // Says that a running tray was closed. The updater then has to start the new one, which is the
  // single spawn expected further down.
  fixture.options.closeRunningTray = [] { return true; };
  // Replaces the fixture's spawn, which ignores what it is given, with one that keeps each command
  // line.
  fixture.options.spawn = [&](const std::string &program, const std::vector<std::string> &args,
                              const Environment &) {
    std::vector<std::string> line = {program};
    line.insert(line.end(), args.begin(), args.end());
    spawned.push_back(line);
  };

  EXPECT_EQ(fixture.update(), 0) << fixture.console.err();
  // The whole output is compared, so a line added, dropped or reordered fails the test. No daemon
  // runs here, hence the last line's advice to start it.
  EXPECT_EQ(fixture.console.out(), "正在下载 kestro 99.0.0（1 MB）…\n"
                                   "✓ 已更新到 99.0.0\n"
                                   "! 后台没有在运行：运行 kestro up 启动\n");
  EXPECT_EQ(fixture.console.err(), "");
  const std::string newProgram = testing::readFile(testing::builtProgram("fake_release_kestro"));
  // Three old copies for four new entries: `share` was not installed before and has nothing to set
  // aside. The old copies stay after success because deleting them is left to the next daemon
  // start.
  EXPECT_EQ(withOldCopiesNamed(fixture.contents()),
            (std::map<std::string, std::string>{{"kestro", newProgram},
                                                {"kestro.*.old", "old kestro"},
                                                {"kestrow", "new kestrow"},
                                                {"kestrow.*.old", "old kestrow"},
                                                {"notes.old", "the user's own notes"},
                                                {"release-version", "99.0.0\n"},
                                                {"release-version.*.old", "1.0.5\n"},
                                                {"share", "new data"}}));
  EXPECT_EQ(
      fixture.server.requestedPaths(),
      (std::vector<std::string>{"/release.json", std::string("/downloads/linux/") + archiveName}));
  EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{
                         {(fixture.folder / "kestrow").string(), "tray"}}));
  // The update itself records the version it read, so the daily check knows it without a request
  // of its own.
  auto cache = UpdateCheck(fixture.paths(), fixture.environment, Clock::system()).load();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->latest, newVersion);

  // The next daemon start deletes the old copies and nothing else.
  OldCopies::removeIn(fixture.folder);
  // Everything with an old copy's name is gone, while notes.old is still there: the clean-up goes
  // by the exact form of the name and not by the ending alone.
  EXPECT_EQ(fixture.contents(),
            (std::map<std::string, std::string>{{"kestro", newProgram},
                                                {"kestrow", "new kestrow"},
                                                {"notes.old", "the user's own notes"},
                                                {"release-version", "99.0.0\n"},
                                                {"share", "new data"}}));
}

// Whether `text` matches `pattern`, in which one "…" stands for any text.
bool matches(const std::string &text, const std::string &pattern) {
  // Three bytes in UTF-8, which is why the tail below starts at the length of this string and not
  // one character further.
  const std::string ellipsis = "…";
  const std::size_t at = pattern.find(ellipsis);
  if (at == std::string::npos) {
    return text == pattern;
  }
  const std::string head = pattern.substr(0, at), tail = pattern.substr(at + ellipsis.size());
  // The length test keeps head and tail from sharing characters. With the pattern "ab…bc" the text
  // "abc" starts with "ab" and ends with "bc", yet 3 is less than 2 + 2, so it does not match.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// A release server on 127.0.0.1 that serves the manifest whole and the archive cut short: the
// head promises every byte, half of them are sent, and the connection is closed.
// A release server of one manifest and one archive. Cutting, it sends half the archive and
// closes; paced, it sends the archive in `pieces` parts, each once `release()` is called (the
// head goes with the first).
class CuttingServer {
public:
  CuttingServer(std::string manifest, std::string archive, std::size_t pieces = 0)
      : manifest_(std::move(manifest)), archive_(std::move(archive)), pieces_(pieces) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname() below reads back
    // which. Tests running side by side therefore do not compete for a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket listens and the port is known. The thread uses the other
    // members from its first moment on.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set under the mutex, so a thread about to wait cannot miss it;
  // the notification ends a wait for a piece, and the shutdown ends a blocked accept(). Only after
  // the join is the descriptor closed, so the thread never calls accept() on a closed or reused
  // number.
  ~CuttingServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Whether the archive was asked for.
  bool archiveAsked() const { return archiveAsked_; }
  // Lets the next piece of a paced archive go.
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Counts instead of merely waking, so a call made before the server waits for its piece is
      // not lost.
      ++releases_;
    }
    released_.notify_all();
  }

private:
  static void sendAll(int connection, const std::string &bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error result; without it SIGPIPE would end the whole test program.
      const ssize_t put = ::send(connection, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (put <= 0) {
        return;
      }
      at += static_cast<std::size_t>(put);
    }
  }

  // Serves one connection at a time, one request each, until accept() fails because the destructor
  // has shut the listener down.
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        return;
      }
      std::string request;
      char chunk[4096];
      // The request may arrive in several reads; the blank line marks the end of its head. A GET
      // has no body, so nothing more needs to be read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) {
          break;
        }
        request.append(chunk, static_cast<std::size_t>(got));
      }
      // The only path looked at. Any other request gets the archive, so the path in the manifest
      // does not matter to this server.
      const bool manifest = request.starts_with("GET /release.json ");
      const std::string &body = manifest ? manifest_ : archive_;
      // The length is that of the whole body, also when half of it will be sent. That difference
      // is how the client can tell a cut download from a finished one.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (manifest || pieces_ == 0) {
        sendAll(connection, head + (manifest ? body : body.substr(0, body.size() / 2)));
      } else {
        // Set before a single byte goes out, so a test can wait for the request and then decide
        // when the first piece leaves.
        archiveAsked_ = true;
        // Division rounded up: 10 bytes in 4 pieces make pieces of 3, 3, 3 and 1. With as many
        // pieces as bytes, each piece is one byte.
        const std::size_t piece = (body.size() + pieces_ - 1) / pieces_;
        for (std::size_t at = 0; at < body.size(); at += piece) {
          std::unique_lock lock(mutex_);
          // The piece with index n needs n + 1 releases, so even the first one waits for a call.
          // The condition is checked before sleeping, which lets releases made earlier count.
          released_.wait(lock, [&] { return stopping_ || releases_ > at / piece; });
          if (stopping_) {
            break;
          }
          // Released before sending, as a send can block on a slow reader and would otherwise hold
          // up release() and the destructor.
          lock.unlock();
          sendAll(connection, (at == 0 ? head : std::string()) + body.substr(at, piece));
        }
      }
      ::close(connection);
    }
  }

  std::string manifest_, archive_;
  // 0 selects the cut archive; any other number is how many pieces the paced archive is split
  // into.
  std::size_t pieces_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the serving thread writes it while the test reads it without taking the mutex.
  std::atomic<bool> archiveAsked_ = false;
  // Guards `releases_` and `stopping_`, the two values the serving thread waits on.
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t releases_ = 0;
  bool stopping_ = false;
  // Declared last, so every member it uses is initialized before it and outlives it.
  std::thread thread_;
};

// The manifest that offers `bytes` as the new release, signed with the fixture's key.
std::string manifestFor(const Fixture &fixture, const std::string &bytes) {
  // The same fields as in publish(), but returned as text: CuttingServer takes its manifest when
  // it is constructed and has no way to add one later.
  const Json artifact = {{"file", archiveName},
                         {"size", bytes.size()},
                         {"sha256", SHA256Hex::digest(crypto::bytesOf(bytes))},
                         {"signature", fixture.key.sign(bytes)}};
  const Json manifest = {
      {"linux",
       {{"available", true}, {"version", newVersion}, {"artifacts", {{"x86_64", artifact}}}}}};
  return manifest.dump();
}

// A download that breaks off and a disk that is full are failures with their cause, and the
// installed programs stay as they were, with no staging folder left behind (the folder's
// listing shows hidden entries too).
TEST(Updater, ACutDownloadOrAFullDiskFailsAndLeavesTheInstallationAsItWas) {
  {
    SCOPED_TRACE("connection closed halfway through the archive");
    Fixture fixture;
    const auto before = fixture.contents();
    const std::string bytes = Fixture::archive(newVersion);
    // Without a number of pieces the server cuts: the manifest arrives whole, then half of the
    // archive, then the connection closes.
    CuttingServer cutting(manifestFor(fixture, bytes), bytes);
    fixture.environment["KESTRO_DOWNLOAD_BASE"] = cutting.baseURL();
    EXPECT_EQ(fixture.update(), 1);
    EXPECT_TRUE(matches(fixture.console.err(), "kestro：更新失败：下载 " + cutting.baseURL() +
                                                   "downloads/linux/" + archiveName + " 失败：…"))
        << fixture.console.err();
    EXPECT_EQ(fixture.contents(), before);
    EXPECT_TRUE(fixture.daemon->restarts.empty());
  }
  {
    SCOPED_TRACE("no room left in the program folder for the archive");
    Fixture fixture;
    fixture.publish(Fixture::archive(newVersion));
    const auto before = fixture.contents();
    // Limited to the program folder. The staging folder named in the expected message lies inside
    // it, so the archive is the first thing that cannot be written, after the manifest has been
    // read as usual.
    System::simulateWriteFailure(fixture.folder, ENOSPC);
    const int code = fixture.update();
    // Ended right after the run and before the checks, so the failure cannot reach into the blocks
    // that follow.
    System::endSimulatedWriteFailure();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(matches(fixture.console.err(), "kestro：更新失败：写不了 " +
                                                   fixture.folder.string() + "/.kestro-update-…/" +
                                                   "kestro.tar.gz：" +
                                                   System::errorMessage(ENOSPC) + "\n"))
        << fixture.console.err();
    EXPECT_EQ(fixture.contents(), before);
    EXPECT_TRUE(fixture.daemon->restarts.empty());
  }
  {
    SCOPED_TRACE("what tar unpacked cannot be brought onto the disk");
    Fixture fixture;
    fixture.publish(Fixture::archive(newVersion));
    const auto before = fixture.contents();
    // The disk fails once the unpacked program has answered, the last step before the swap.
    fixture.options.run = [&, run = fixture.tools.runner()](
                              std::string executable,
                              std::vector<std::string> arguments) -> Awaitable<ProcessResult> {
      // Has to be worked out before the next line, which moves the arguments away.
      const bool asked = arguments == std::vector<std::string>{"--version"};
      ProcessResult result = co_await run(std::move(executable), std::move(arguments));
      if (asked) {
        // Download, unpacking and the version query have all succeeded by now, so the failure can
        // only hit the step between the query and the swap. The message accordingly names the
        // staging folder as a whole and not a single file.
        System::simulateWriteFailure(fixture.folder, EIO);
      }
      co_return result;
    };
    const int code = fixture.update();
    System::endSimulatedWriteFailure();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(matches(fixture.console.err(), "kestro：更新失败：写不了 " +
                                                   fixture.folder.string() + "/.kestro-update-…：" +
                                                   System::errorMessage(EIO) + "\n"))
        << fixture.console.err();
    EXPECT_EQ(fixture.contents(), before);
    EXPECT_TRUE(fixture.daemon->restarts.empty());
  }
}

// A slow link: an archive whose pieces keep coming is downloaded however long it takes in all,
// and one whose server stops sending fails five minutes after the last byte (virtual time). The
// stalling server sends a single byte, which arrives in one read.
TEST(Updater, ASlowDownloadGoesOnWhileBytesComeAndAStalledOneFails) {
  using namespace std::chrono_literals;
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "the server stops after the first piece" : "four pieces, 200 s apart");
    Fixture fixture;
    const auto before = fixture.contents();
    const std::string bytes = Fixture::archive(newVersion);
    // As many pieces as bytes makes the first piece a single byte. The other run gets four pieces
    // that together take 800 s, well over the five-minute limit, though no gap between two of them
    // reaches it.
    CuttingServer paced(manifestFor(fixture, bytes), bytes, stalls ? bytes.size() : 4);
    fixture.environment["KESTRO_DOWNLOAD_BASE"] = paced.baseURL();
    boost::asio::io_context context;
    auto clock = std::make_shared<VirtualClock>(context);
    // Set before the Updater is built from these options. From here on its time moves only when
    // the test advances the clock.
    fixture.options.clock = clock;
    Updater updater(fixture.paths(), fixture.environment, fixture.options);
    // Stays empty for as long as the update runs, which makes it the test's sign for "not finished
    // yet".
    std::optional<int> code;
    spawnDetached(context.get_executor(),
                  [&]() -> Awaitable<void> { code = co_await updater.run(); });
    // Time must not move before the archive has been asked for; the 200 s below are meant to pass
    // while waiting for its bytes, not for the manifest.
    ASSERT_TRUE(testing::runUntil(context, [&] { return paced.archiveAsked(); }));
    for (int piece = 0; piece < (stalls ? 1 : 4); ++piece) {
      clock->advance(200s);
      paced.release();
      // The piece has begun to arrive once the stall deadline has moved on to five minutes from
      // now (the rest of a large one may come at the next step, still within the limit).
      ASSERT_TRUE(testing::runUntil(
          context, [&] { return code || clock->nextDeadline() == clock->now() + 300s; }));
      // Only after the fourth piece may the update be finished. Ending earlier would mean that it
      // gave up on a download that was still moving, or took a partial one for complete.
      if (piece < 3) {
        ASSERT_FALSE(code) << fixture.console.err();
      }
    }
    if (stalls) {
      // The deadline was renewed by the single byte, so it lies 300 s after that: at 299 s the
      // download must still be waiting, and the one second more reaches the limit exactly.
      clock->advance(299s);
      EXPECT_FALSE(code);
      clock->advance(1s);
    }
    ASSERT_TRUE(testing::runUntil(context, [&] { return code.has_value(); }));
    clock->cancelSleepers();
    if (stalls) {
      EXPECT_EQ(*code, 1);
      EXPECT_TRUE(matches(fixture.console.err(), "kestro：更新失败：下载 " + paced.baseURL() +
                                                     "downloads/linux/" + archiveName + " 超时\n"))
          << fixture.console.err();
      EXPECT_EQ(fixture.contents(), before);
    } else {
      EXPECT_EQ(*code, 0) << fixture.console.err();
      EXPECT_EQ(testing::readFile(fixture.folder / "kestrow"), "new kestrow");
    }
  }
}

// Each row breaks one thing and expects the message of the check that has to catch it, so the
// table also fixes the order: manifest fields first, then size, digest, signature, unpacking, and
// last the version the new program reports.
TEST(Updater, RefusedArchivesReplaceNothing) {
  const std::string good = Fixture::archive(newVersion);
  std::string tampered = good;
  // Flips one bit in the middle. The length stays the same, so the size check passes and the
  // digest or the signature has to catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  // A valid key that the updater was not told about; what it signs is well formed but must not
  // count.
  const testing::TestSigningKey stranger;
  const std::string unsignedText =
      std::string("kestro：release.json 里 ") + archiveName + " 没有签名，没有替换\n";
  const std::string signatureText =
      "kestro：下载的文件签名不对（不是 Kestro 发布的包），没有替换\n";
  struct Case {
    const char *name;
    std::string served;
    // Edits the artifact the fixture signed and digested for the served bytes.
    std::function<void(Json &, const Fixture &)> change;
    std::string error; // standard error; one "…" stands for any text
    // False for rows refused from the manifest alone. The test then expects a single request,
    // which proves that the archive was never fetched.
    bool downloads = true;
  };
  const std::vector<Case> cases = {
      {"unsigned", good, [](Json &a, auto &) { a.erase("signature"); }, unsignedText, false},
      {"empty signature", good, [](Json &a, auto &) { a["signature"] = ""; }, unsignedText, false},
      {"tampered, with the publisher's digest and signature", tampered,
       [&](Json &a, const Fixture &f) {
         // Digest and signature both belong to the untouched archive, so both fail for the served
         // bytes. The message expected is the digest's, which shows that it is checked before the
         // signature.
         a["sha256"] = SHA256Hex::digest(crypto::bytesOf(good));
         a["signature"] = f.key.sign(good);
       },
       "kestro：下载的文件校验不通过（SHA-256 不符），没有替换\n"},
      {"tampered, with a matching digest and the publisher's signature", tampered,
       [&](Json &a, const Fixture &f) { a["signature"] = f.key.sign(good); }, signatureText},
      {"signed by another key", good,
       [&](Json &a, auto &) { a["signature"] = stranger.sign(good); }, signatureText},
      {"signature of 63 bytes", good,
       [](Json &a, auto &) { a["signature"] = testing::standardBase64(std::string(63, 'x')); },
       signatureText},
      {"signature of 65 bytes", good,
       [](Json &a, auto &) { a["signature"] = testing::standardBase64(std::string(65, 'x')); },
       signatureText},
      {"signature with a line break", good,
       [](Json &a, auto &) {
         // The characters are those of a valid signature with a line break after the fortieth. A
         // lenient Base64 decoder would skip the break and accept it; this one has to refuse.
         const std::string text = a["signature"].get<std::string>();
         a["signature"] = text.substr(0, 40) + "\n" + text.substr(40);
       },
       signatureText},
      {"size below the archive's", good, [](Json &a, auto &) { a["size"] = 100; },
       "kestro：更新失败：下载 …/downloads/linux/" + std::string(archiveName) +
           " 比预期的大，已中止\n"},
      // The size caps the download and comes from the same unsigned manifest, so a server that
      // names a huge one (and then sends without end) is refused before anything is fetched.
      {"size above the largest archive taken", good,
       [](Json &a, auto &) { a["size"] = std::int64_t{1} << 40; },
       std::string("kestro：release.json 里 ") + archiveName +
           " 的大小（1099511 MB）超过了 536 MB 的上限，没有下载\n",
       false},
      {"new program reports another version",
       Fixture::archive("99.0.1"),
       {},
       "kestro：更新失败：新版本报的版本对不上（应当是 kestro 99.0.0）：kestro 99.0.1\n"},
      {"archive without the program",
       Fixture::archive(newVersion, false),
       {},
       "kestro：更新失败：新版本在这台机器上跑不起来：找不到 …/kestro\n"},
      {"not an archive", "signed, but not a tar archive", {}, "kestro：更新失败：解包失败：…"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    const auto before = fixture.contents();
    // The row's edit is given the fixture as well, since some rows sign again with this fixture's
    // key, which does not exist yet when the table is built.
    fixture.publish(c.served, [&](Json &artifact) {
      if (c.change) {
        c.change(artifact, fixture);
      }
    });
    EXPECT_EQ(fixture.update(), 1);
    EXPECT_TRUE(matches(fixture.console.err(), c.error)) << fixture.console.err();
    EXPECT_EQ(fixture.contents(), before);
    // One request for the manifest, and a second for the archive unless the row is refused before
    // the download.
    EXPECT_EQ(fixture.server.requestedPaths().size(), c.downloads ? 2u : 1u);
  }
}

TEST(Updater, ASwapThatFailsHalfwayPutsEverythingBack) {
  Fixture fixture;
  fixture.publish(Fixture::archive(newVersion));
  const auto before = fixture.contents();
  int moves = 0;
  // Stands in for the rename of the swap, in both directions: new entries on their way in and,
  // after a failure, the way back. All calls but the failing one do the real move, so the folder's
  // state afterwards is genuine.
  fixture.options.move = [&](const fs::path &destination, const fs::path &source) {
    ++moves;
    // The new windowless program cannot be moved in, after four entries have been swapped.
    if (destination == fixture.folder / "kestrow" &&
        source.parent_path().filename().string().starts_with(".kestro-update-")) {
      throw System::Failure("rename", EACCES);
    }
    System::replaceFile(destination, source);
  };
  EXPECT_EQ(fixture.update(), 1);
  EXPECT_EQ(fixture.console.err(),
            "kestro：更新失败：换不上新的 kestrow（没有权限），已换回原来的文件\n");
  // Compared under the real names, without withOldCopiesNamed: after a complete return no old copy
  // may be left either.
  EXPECT_EQ(fixture.contents(), before);
  // Four moves in (the last one failing) and three back.
  EXPECT_EQ(moves, 7);
  EXPECT_TRUE(fixture.daemon->restarts.empty());
}

// An entry that could neither take the new one nor get its old copy back keeps that copy through
// the next daemon start's clean-up, as the failure tells the user: it is the only one left.
TEST(Updater, AnOldCopyThatCouldNotBePutBackOutlivesTheCleanUp) {
  Fixture fixture;
  fixture.publish(Fixture::archive(newVersion));
  // The installed release has "share" as a folder, which is moved aside before the new file.
  fixture.dir.write(fixture.relative(fixture.folder / "share" / "data"), "old data");
  fixture.options.move = [&](const fs::path &destination, const fs::path &source) {
    // Fails every move onto `share`, the new entry as well as the old folder on its way back.
    // Moving the old folder aside has another destination and goes through.
    if (destination == fixture.folder / "share") {
      throw System::Failure("rename", EACCES);
    }
    System::replaceFile(destination, source);
  };
  EXPECT_EQ(fixture.update(), 1);
  EXPECT_EQ(fixture.console.err(), "kestro：更新失败：换不上新的 share（没有权限），有的文件没能"
                                   "换回：原来的文件在带 .old 的名字下\n");
  // The other entries are back under their names without an old copy beside them. Only `share` is
  // left under its .old name, and `share` itself is absent.
  const std::map<std::string, std::string> left = {{"kestro", "old kestro"},
                                                   {"kestrow", "old kestrow"},
                                                   {"notes.old", "the user's own notes"},
                                                   {"release-version", "1.0.5\n"},
                                                   {"share.*.old", "<folder>"}};
  EXPECT_EQ(withOldCopiesNamed(fixture.contents()), left);
  OldCopies::removeIn(fixture.folder);
  // The same listing after the clean-up. The name still has an old copy's form, so the clean-up
  // must look at more than names; in the first test it deletes such copies where the new entry
  // stands beside them.
  EXPECT_EQ(withOldCopiesNamed(fixture.contents()), left);
}

// A process killed at any moment of the swap leaves every installed entry under its own name,
// with its old or its new content, also after the next daemon start has cleaned up the old
// copies: the programs still start, and nothing the user needs went with the old copies.
TEST(Updater, ASwapCutAtAnyMomentLeavesEveryEntryInPlace) {
  Fixture fixture;
  fixture.publish(Fixture::archive(newVersion));
  const std::string newProgram = testing::readFile(testing::builtProgram("fake_release_kestro"));
  // What each name may hold at any moment: the old content or the new, never nothing and never a
  // mixture. `share` is not listed because it was not installed before and may be absent until its
  // move.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"kestro", {"old kestro", newProgram}},
      {"kestrow", {"old kestrow", "new kestrow"}},
      {"release-version", {"1.0.5\n", "99.0.0\n"}},
      {"notes.old", {"the user's own notes"}}};
  // A folder of its own, so the snapshots do not appear in the program folder and get copied into
  // the next snapshot.
  testing::TempDir cuts{"kestro-cut"};
  int moves = 0;
  fixture.options.move = [&](const fs::path &destination, const fs::path &source) {
    ++moves;
    // The folder as a kill now would leave it, once the next daemon start has cleaned it up.
    const fs::path left = cuts / std::to_string(moves);
    // Taken before the move, so the four calls cover the states after zero, one, two and three
    // moves. The finished state is covered by the checks after the update.
    fs::copy(fixture.folder, left, fs::copy_options::recursive);
    // Cleans the snapshot only. The real folder keeps its old copies, which the running update
    // would need if a later move failed.
    OldCopies::removeIn(left);
    for (const auto &[name, contents] : allowed) {
      // With an error code a missing file yields false rather than an exception, and the content
      // is then not read, so the test can report which name was gone before which move.
      std::error_code error;
      EXPECT_TRUE(fs::is_regular_file(left / name, error) &&
                  contents.contains(testing::readFile(left / name)))
          << "killed before move " << moves << ": " << name;
    }
    System::replaceFile(destination, source);
  };
  EXPECT_EQ(fixture.update(), 0) << fixture.console.err();
  // One move for each of the four archive entries. An installed file is thus not first moved out
  // of the way, which would leave a moment in which its name is missing.
  EXPECT_EQ(moves, 4);
  EXPECT_EQ(fixture.contents().at("kestro"), newProgram);
}

TEST(Updater, AnUnreachableServerIsToldInTheUsersWordsAndLoggedInEnglish) {
  Fixture fixture;
  // The discard port, which nothing on loopback listens on: the connection is refused.
  const std::string base = "http://127.0.0.1:9";
  fixture.environment["KESTRO_DOWNLOAD_BASE"] = base + "/";
  EXPECT_EQ(fixture.update(), 1);
  EXPECT_EQ(fixture.console.err(), "kestro：更新失败：下载 " + base +
                                       "/release.json 失败：连不上 127.0.0.1：连接被拒绝（对方没有"
                                       "在监听）\n");
  // The same failure is worded twice: for the user on standard error, and in English in the log,
  // where the line also names the step that failed. Only part of the line is looked for, so
  // whatever else the log holds does not matter.
  const std::string log = testing::readFile(fixture.paths().logFileURL());
  EXPECT_NE(log.find("kestro update: 更新失败：update download failed: HTTP GET to 127.0.0.1 "
                     "failed at connect"),
            std::string::npos)
      << log;
}

// The installed version is the fixture's 1.0.5. No row replaces a file; they differ in message,
// exit code and whether the version is recorded. Having nothing to install exits with 0, while a
// manifest that cannot be used, or has no archive that fits, exits with 1.
TEST(Updater, ManifestOutcomes) {
  struct Case {
    const char *name;
    std::optional<std::string> manifest; // absent: the server answers 404
    int status;
    int code;
    std::string out;
    std::string err;
    // A version read from the manifest is recorded for the update check.
    bool recorded = false;
  };
  // The start of the 404 message. The rest holds the server's address with a port known only at
  // run time, so the table uses the markers <404> and <500>, replaced inside the loop.
  const std::string missing = "kestro：更新失败：找不到 ";
  // The announced size counts a million bytes as 1 MB, cuts the fraction and is never below 1:
  // 999,999 bytes give 1 MB and 25,600,000 give 25 MB. Control characters in a note are printed as
  // U+FFFD (the bytes EF BF BD), so a manifest cannot send commands to the terminal.
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, 404, 1, "", "<404>"},
      {"server error", "{}", 500, 1, "", "<500>"},
      {"not JSON", "<html>", 200, 1, "", "kestro：更新失败：release.json 的内容读不懂\n"},
      {"broken entry", R"({"linux": {"version": "2.0"}})", 200, 1, "",
       "kestro：更新失败：release.json 的内容读不懂（linux.available）\n"},
      {"no Linux entry", R"({"windows": {"available": true, "version": "9.0"}})", 200, 1, "",
       "kestro：release.json 里没有 Linux 版的信息\n"},
      {"not available, with a note", R"({"linux": {"available": false, "note": "下周发布"}})", 200,
       0, "! 下周发布\n", ""},
      {"not available", R"({"linux": {"available": false}})", 200, 0, "! Linux 版还没有发布\n", ""},
      {"a note with a terminal command in it",
       R"({"linux": {"available": false, "note": "\u001b]0;pwned\u0007下周"}})", 200, 0,
       "! \xEF\xBF\xBD]0;pwned\xEF\xBF\xBD下周\n", ""},
      {"available without a version", R"({"linux": {"available": true, "note": "稍等"}})", 200, 0,
       "! 稍等\n", ""},
      {"same version", R"({"linux": {"available": true, "version": "1.0.5"}})", 200, 0,
       "✓ 已经是最新版本（1.0.5）\n", "", true},
      {"older version", R"({"linux": {"available": true, "version": "1.0.5-beta"}})", 200, 0,
       "✓ 已经是最新版本（1.0.5）\n", "", true},
      {"no archive for this machine",
       R"({"linux": {"available": true, "version": "99.0", "artifacts": {"riscv64":
          {"file": "k.tar.gz", "size": 1, "sha256": "00"}}}})",
       200, 1, "", "kestro：没有这台机器架构的安装包\n", true},
      {"no archives at all", R"({"linux": {"available": true, "version": "99.0"}})", 200, 1, "",
       "kestro：没有这台机器架构的安装包\n", true},
      {"999,999 bytes announce 1 MB",
       R"({"linux": {"available": true, "version": "99.0", "artifacts": {"x86_64":
          {"file": "k.tar.gz", "size": 999999, "sha256": "00", "signature": "AA=="}}}})",
       200, 1, "正在下载 kestro 99.0（1 MB）…\n",
       "kestro：下载的文件校验不通过（SHA-256 不符），没有替换\n", true},
      {"25,600,000 bytes announce 25 MB",
       R"({"linux": {"available": true, "version": "99.0", "artifacts": {"x86_64":
          {"file": "k.tar.gz", "size": 25600000, "sha256": "00", "signature": "AA=="}}}})",
       200, 1, "正在下载 kestro 99.0（25 MB）…\n",
       "kestro：下载的文件校验不通过（SHA-256 不符），没有替换\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    const auto before = fixture.contents();
    const std::string base = fixture.server.baseURL();
    if (c.manifest) {
      fixture.server.put("/release.json", *c.manifest, c.status);
    }
    // Five bytes, fewer than the last two rows announce. A short file that arrives completely is
    // not a broken download here; it is the digest that refuses it.
    fixture.server.put("/downloads/linux/k.tar.gz", "small");
    EXPECT_EQ(fixture.update(), c.code);
    EXPECT_EQ(fixture.console.out(), c.out);
    const std::string err =
        c.err == "<404>" ? missing + base + "/release.json（404）\n"
        : c.err == "<500>" ? "kestro：更新失败：下载 " + base + "/release.json 失败（HTTP 500）\n"
                           : c.err;
    EXPECT_EQ(fixture.console.err(), err);
    EXPECT_EQ(fixture.contents(), before);
    auto cache = UpdateCheck(fixture.paths(), fixture.environment, Clock::system()).load();
    // Recording depends on the version being read, not on the update going through: the rows
    // without a fitting archive or with a wrong digest exit with 1 and are recorded all the same.
    EXPECT_EQ(cache.has_value(), c.recorded);
    if (cache) {
      EXPECT_TRUE(cache->latest);
    }
  }
}

TEST(Updater, BringsTheDaemonOntoTheNewVersion) {
  struct Case {
    const char *name;
    bool running;
    std::optional<std::string> refusal;
    // The exit status systemctl gives for every call. 0 means the unit is enabled and leads to the
    // message about the service; 1 leads to the one about a detached daemon.
    int taskStatus;
    int code;
    std::string lastOut;
    std::string err;
  } cases[] = {
      {"not running", false, std::nullopt, 0, 0, "! 后台没有在运行：运行 kestro up 启动\n", ""},
      {"restarted by the logon unit", true, std::nullopt, 0, 0, "✓ 后台服务已重启，现在是 99.0.0\n",
       ""},
      {"restarted detached", true, std::nullopt, 1, 0, "✓ 后台已重启，现在是 99.0.0\n", ""},
      {"restart refused", true, "后台报的版本是 旧版本，不是 99.0.0", 0, 1, "",
       "kestro：二进制已更新，但后台没能换成新版本：后台报的版本是 旧版本，不是 99.0.0。运行 "
       "kestro "
       "down && kestro up 再试\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.publish(Fixture::archive(newVersion));
    fixture.daemon->running = c.running;
    fixture.daemon->refusal = c.refusal;
    fixture.tools = FakeToolRunner([&](const ToolCall &call) {
      return call.executable == "systemctl"
                 ? std::optional<ProcessResult>(ProcessResult{c.taskStatus, ""})
                 : std::nullopt;
    });
    // Needed again after the assignment above: the constructor took its runner from the tools it
    // had then, with their fixed "not enabled" answer.
    fixture.options.run = fixture.tools.runner();
    // A refused restart exits with 1 although the new files are in place: the swap is not undone,
    // and the message says so and tells the user how to go on.
    EXPECT_EQ(fixture.update(), c.code);
    EXPECT_EQ(fixture.console.out(),
              "正在下载 kestro 99.0.0（1 MB）…\n✓ 已更新到 99.0.0\n" + c.lastOut);
    EXPECT_EQ(fixture.console.err(), c.err);
    using Restarts = std::vector<std::pair<std::string, std::string>>;
    const Restarts restarted = {{(fixture.folder / "kestro").string(), newVersion}};
    EXPECT_EQ(fixture.daemon->restarts, c.running ? restarted : Restarts());
    const bool asked = c.running && !c.refusal;
    // Whether the unit is enabled only decides the wording after a successful restart, so it is
    // asked last and only then. Otherwise the last tool call is an earlier one of the update.
    EXPECT_EQ(fixture.tools.lines().back() == "systemctl --user is-enabled --quiet kestro.service",
              asked);
  }
}

// `kestro update` on a computer whose daemon runs: the updater's own daemon control stops the
// old daemon (fake_daemon of release 1.0.5, linked in as the windowless program) and starts the
// swapped-in one, which reports the new version. Under the logon unit a user manager played by
// the test starts and stops the unit's daemon.
TEST(Updater, ARunningDaemonEndsOnTheNewVersion) {
  const std::string daemonProgram = testing::builtProgram("fake_daemon").string();
  struct Case {
    const char *name;
    bool unit;
    std::string text;
  } cases[] = {
      {"started detached", false, "✓ 后台已重启，现在是 99.0.0\n"},
      {"started by the logon unit", true, "✓ 后台服务已重启，现在是 99.0.0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.environment["KESTRO_NO_TRAY"] = "1";
    fixture.environment["KESTRO_NO_APP_ENTRY"] = "1";
    if (!c.unit) {
      // Set for the detached row only and before anything is built from the environment, as both
      // the daemon's environment and the updater take it from here.
      fixture.environment["KESTRO_NO_SCHEDULED_TASK"] = "1";
    }
    const fs::path windowless = fixture.folder / "kestrow";
    // create_symlink() fails on a name that exists, so the fixture's placeholder file has to go
    // first.
    fs::remove(windowless);
    fs::create_symlink(daemonProgram, windowless);
    const Environment daemonEnvironment =
        ServiceInstaller(fixture.paths(), fixture.environment, Clock::system()).daemonEnvironment();
    // Starts `kestrow daemon` and waits until it holds the lock; its pid.
    auto startDaemon = [&]() -> int {
      DetachedSpawn::spawn(windowless.string(), {"daemon"}, daemonEnvironment);
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < bound) {
        const auto state = InstanceLock::probe(fixture.paths().lockFileURL());
        if (state.held && state.pid && fs::exists(fixture.paths().adminSocketPath())) {
          return *state.pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 0;
    };
    // Started directly in both rows, not through the scripted systemctl, so `unitDaemon` is still
    // 0 when the update begins.
    const int old = startDaemon();
    ASSERT_GT(old, 0);
    int unitDaemon = 0;
    fixture.tools = FakeToolRunner([&](const ToolCall &call) -> std::optional<ProcessResult> {
      if (call.executable != "systemctl") {
        return std::nullopt;
      }
      // The first argument is --user, as in "systemctl --user is-enabled", so the verb is the
      // second.
      const std::string verb = call.arguments.size() >= 2 ? call.arguments[1] : "";
      if (verb == "start") {
        // Runs whatever kestrow is in the folder at the time of the call, which after the swap is
        // the new one. The call returns only when that daemon is up.
        unitDaemon = startDaemon();
      } else if (verb == "stop" && unitDaemon > 0) {
        ::kill(unitDaemon, SIGTERM);
      } else if (verb == "is-enabled") {
        return ProcessResult{c.unit ? 0 : 1, ""};
      }
      return ProcessResult{0, ""};
    });
    fixture.options.run = fixture.tools.runner();
    fixture.options.spawn = DetachedSpawn::spawn;
    // Takes away the fake daemon control, so the updater falls back to its own and really stops
    // and starts processes. With the real spawn above this is what sets this test apart from the
    // one before.
    fixture.options.daemon = nullptr;
    // The packed kestrow is a link to the same fake_daemon as the installed one. What tells the
    // old release from the new is therefore the files around the program, not the program.
    fixture.publish(Fixture::archive(newVersion, true, daemonProgram));

    EXPECT_EQ(fixture.update(), 0) << fixture.console.err();
    EXPECT_EQ(fixture.console.err(), "");
    EXPECT_TRUE(fixture.console.out().ends_with("✓ 已更新到 99.0.0\n" + c.text))
        << fixture.console.out();
    // The old process itself must be gone; a new daemon answering while the old one lingers would
    // not be enough.
    EXPECT_TRUE(testing::processEndsWithin(old, std::chrono::seconds(10)));
    const auto state = InstanceLock::probe(fixture.paths().lockFileURL());
    ASSERT_TRUE(state.held);
    EXPECT_NE(state.pid, old);
    if (c.unit) {
      // With the unit enabled, the daemon now holding the lock must be the one systemctl started,
      // not one the updater started beside it.
      EXPECT_EQ(state.pid, unitDaemon);
    }
    // Asks the running daemon over its admin socket, since the files on disk would say 99.0.0 even
    // if the old daemon had stayed.
    const AdminResponse answer = testing::runCoroutine([&] {
      return AdminClient::send(AdminRequest::Status{}, fixture.paths().adminSocketCandidates(),
                               std::chrono::seconds(5), Clock::system());
    });
    ASSERT_TRUE(answer.status);
    EXPECT_EQ(answer.status->version, newVersion);
  }
}

// An empty variable counts as unset. Plain http needs both a loopback host and the second variable
// set to exactly "1": "true" is not enough, and "1" does not open other hosts. An accepted base
// comes back as it was written, with the letter case and trailing slash untouched.
TEST(Updater, DownloadBase) {
  struct Case {
    Environment environment;
    std::string result; // the base, or the error text
  } cases[] = {
      {{}, build::downloadBaseURL},
      {{{"KESTRO_DOWNLOAD_BASE", ""}}, build::downloadBaseURL},
      {{{"KESTRO_DOWNLOAD_BASE", "HTTPS://Mirror.example/k"}}, "HTTPS://Mirror.example/k"},
      {{{"KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:8080/"},
        {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}},
       "http://127.0.0.1:8080/"},
      {{{"KESTRO_DOWNLOAD_BASE", "http://[::1]:8080"}, {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}},
       "http://[::1]:8080"},
      {{{"KESTRO_DOWNLOAD_BASE", "http://localhost"}},
       "KESTRO_DOWNLOAD_BASE 必须是 https 网址（http://localhost）；本机测试用 http 时另设 "
       "KESTRO_ALLOW_INSECURE_DOWNLOAD=1"},
      {{{"KESTRO_DOWNLOAD_BASE", "http://localhost"}, {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "true"}},
       "KESTRO_DOWNLOAD_BASE 必须是 https 网址（http://localhost）；本机测试用 http 时另设 "
       "KESTRO_ALLOW_INSECURE_DOWNLOAD=1"},
      {{{"KESTRO_DOWNLOAD_BASE", "http://mirror.example"}, {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}},
       "KESTRO_DOWNLOAD_BASE 用 http 时只能指向本机（localhost、127.0.0.1 或 ::1），其他地址必须用 "
       "https（http://mirror.example）"},
      {{{"KESTRO_DOWNLOAD_BASE", "ftp://mirror.example"}},
       "KESTRO_DOWNLOAD_BASE 必须是 https 网址（ftp://mirror.example）；本机测试用 http 时另设 "
       "KESTRO_ALLOW_INSECURE_DOWNLOAD=1"},
      {{{"KESTRO_DOWNLOAD_BASE", "mirror.example/k"}},
       "KESTRO_DOWNLOAD_BASE 不是有效的网址：mirror.example/k"},
      {{{"KESTRO_DOWNLOAD_BASE", "https:///k"}}, "KESTRO_DOWNLOAD_BASE 不是有效的网址：https:///k"},
  };
  for (const auto &c : cases) {
    std::string result;
    try {
      result = Updater::downloadBase(c.environment);
    } catch (const DownloadError &error) {
      result = error.userMessage();
    }
    EXPECT_EQ(result, c.result);
  }
  // One base ends in a slash and the other does not, and both give a single slash before the path.
  // A file name is escaped as one path segment: the space becomes %20 and the question mark %3F,
  // which would otherwise begin a query.
  EXPECT_EQ(Updater::manifestURL("https://d.example/a/"), "https://d.example/a/release.json");
  EXPECT_EQ(Updater::archiveURL("https://d.example", "k 1?.tar.gz"),
            "https://d.example/downloads/linux/k%201%3F.tar.gz");
}

TEST(Updater, VersionComparison) {
  struct Case {
    const char *a;
    const char *b;
    bool newer;
  } cases[] = {
      {"1.0.10", "1.0.9", true},
      {"1.0.9", "1.0.10", false},
      {"1.0.5.0", "1.0.5", false},
      {"1.0.5.1", "1.0.5", true},
      {"1.0.6", "1.0.6-beta", true},
      {"1.0.6-beta", "1.0.6", false},
      {"1.0.6-beta.10", "1.0.6-beta.9", true},
      {"1.0.6-beta.9", "1.0.6-beta.10", false},
      {"v1.1", "1.0.5", false},
      {"2", "1.9.9", true},
      {"", "0", false},
      {"-1.0.6", "1.0.5", true},
      {"1..1", "1.0", true},
      {"99999999999999999999", "1", false},
      {"1.0.6-rc", "1.0.6-beta", true},
      {"1.0.5", "1.0.5", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Updater::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(Updater, SignatureChecks) {
  const testing::TestSigningKey key;
  const auto publicKey = LinuxReleaseSigning::decodeBase64(key.publicKeyBase64());
  ASSERT_TRUE(publicKey);
  const std::string archive = "archive bytes";
  const std::string signature = key.sign(archive);
  EXPECT_TRUE(LinuxReleaseSigning::verify(crypto::bytesOf(archive), signature, *publicKey));
  EXPECT_FALSE(LinuxReleaseSigning::verify(crypto::bytesOf(archive + "!"), signature, *publicKey));
  // The same signature in the URL form of Base64, with - and _ in place of + and /. Only the
  // standard alphabet is accepted.
  std::string urlAlphabet = signature;
  std::replace(urlAlphabet.begin(), urlAlphabet.end(), '+', '-');
  std::replace(urlAlphabet.begin(), urlAlphabet.end(), '/', '_');
  // 64 bytes make 88 Base64 characters, the last two being padding, so the first 86 hold the
  // complete signature without it. Padding left off, a space at either end and empty text are all
  // refused, not repaired.
  for (const std::string &broken :
       {signature.substr(0, 86), signature + " ", " " + signature, std::string()}) {
    EXPECT_FALSE(LinuxReleaseSigning::verify(crypto::bytesOf(archive), broken, *publicKey))
        << broken;
  }
  // A signature may happen to contain neither + nor /. The replaced text is then identical and
  // rightly valid, so the check would fail for no reason.
  if (urlAlphabet != signature) {
    EXPECT_FALSE(LinuxReleaseSigning::verify(crypto::bytesOf(archive), urlAlphabet, *publicKey));
  }
  // One byte short of the 32 a key has. The answer must be false, not a read past the end of the
  // key.
  const Bytes shortKey(publicKey->begin(), publicKey->end() - 1);
  EXPECT_FALSE(LinuxReleaseSigning::verify(crypto::bytesOf(archive), signature, shortKey));
  // The built-in key is a valid key that signs nothing a test could make.
  const auto builtIn = LinuxReleaseSigning::decodeBase64(LinuxReleaseSigning::publicKeyBase64());
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->size(), 32u);
  EXPECT_FALSE(LinuxReleaseSigning::verify(crypto::bytesOf(archive), signature, *builtIn));
  // The published test value for "abc". It ties the digest to real SHA-256 in lower-case hex; the
  // other tests compute both sides with this same function and would not notice a mistake in it.
  EXPECT_EQ(SHA256Hex::digest(crypto::bytesOf("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Goes through the command line's own path, with Commands setting up the updater. The plain http
// address is refused before any request, so the test needs no server.
TEST(Updater, TheUpdateWordRunsTheUpdater) {
  testing::TempDir dir("kestro-update-word");
  testing::CapturedConsole console;
  Environment environment = {{"XDG_DATA_HOME", dir.path().string()},
                             {"KESTRO_DOWNLOAD_BASE", "http://mirror.example"}};
  Commands commands(HostPaths(environment, dir.path(), "0"), environment, console.output());
  boost::asio::io_context context;
  EXPECT_EQ(runMain(context, HostCLI::run({"update"}, commands)), 1);
  EXPECT_EQ(console.err(), "kestro：更新失败：KESTRO_DOWNLOAD_BASE 必须是 https 网址"
                           "（http://mirror.example）；本机测试用 http 时另设 "
                           "KESTRO_ALLOW_INSECURE_DOWNLOAD=1\n");
  // The background refresh is silent and always succeeds.
  EXPECT_EQ(runMain(context, HostCLI::run({"update", "--refresh-cache"}, commands)), 0);
  EXPECT_EQ(console.out(), "");
  EXPECT_FALSE(fs::exists(dir / "Kestro" / "update-check.json"));
}

} // namespace
} // namespace kestro
