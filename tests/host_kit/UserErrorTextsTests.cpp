// The failures a user can act on reach the phone, the console and the windows with a text of
// their own in the user's language, never the generic one; the log keeps the English
// description. Each failure is made by the real component where that is cheap.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/net/ProxySettings.hpp"
#include "connector_kit/net/StreamConnector.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Runs `step` and keeps what it throws, whatever the type, so that failures from different
// components fit in one table. If nothing is thrown the test is marked failed and null is
// returned.
template <typename F> std::exception_ptr thrownBy(F step) {
  try {
    step();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "nothing was thrown";
  return nullptr;
}

TEST(UserErrorTexts, EachFailureAUserCanActOnHasItsOwnTextAndTheLogItsEnglishOne) {
  testing::TempDir dir("kestro-errors");
  boost::asio::io_context context;

  // The file name alone is as long as the limit, so the whole path exceeds it wherever the
  // temporary directory lies. With a limit of 107 and a directory of 20 bytes the path has 20 + 1
  // + 107 = 128 bytes.
  const fs::path longSocket = dir / std::string(System::unixSocketPathLimit(), 's');
  UnixSocketServer socketServer(context.get_executor(), longSocket, nullptr, Clock::system());

  const fs::path settingsFile = dir / "settings.json";
  JSONFileKeyValueStore settings(settingsFile);
  // Writes below the directory fail with ENOSPC until endSimulatedWriteFailure(). thrownBy catches
  // the exception in between, so the simulation is ended even though the write throws.
  System::simulateWriteFailure(dir.path(), ENOSPC);
  ::testing::internal::CaptureStderr();
  auto fullDisk = thrownBy([&] { settings.set(KeyValue(true), "developerMode"); });
  ::testing::internal::GetCapturedStderr();
  System::endSimulatedWriteFailure();

  // Nothing listens on the discard port of loopback.
  BeastHTTPClient http(Clock::system());
  HTTPRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:9/release.json";
  // The refusal is returned as a value instead of being thrown out of the coroutine, so it can go
  // into the table like the others.
  auto refused = testing::runCoroutine([&] { return testing::failureOf(http.send(request)); });

  // Reading the unsupported socks5 setting does not throw; the failure appears only when
  // proxyFor() is asked for a proxy, which the table does inside thrownBy.
  const ProxySettings badProxy = ProxySettings::fromEnvironment({{"https_proxy", "socks5://p:1"}});

  struct Case {
    const char *name;
    std::exception_ptr failure;
    std::string user;
    std::string log; // the start of the English description
  };
  // The length in the message counts bytes of the native path, not characters.
  const std::string lengthText = std::to_string(longSocket.native().size());
  // The remaining failures are produced while this array is initialized, so the loop below only
  // compares texts. ENOSPC comes in three ways: bare, inside a filesystem_error, whose path is
  // added to the text, and wrapped by the settings store, which names its file first. For a
  // ProxyTunnelError the status chooses the text: 407 speaks of the login, 403 of a refusal with
  // its number.
  const Case cases[] = {
      {"a full disk", std::make_exception_ptr(System::Failure("write", ENOSPC)),
       "磁盘已满，没能写入", "write：No space left on device"},
      {"a full disk met by the standard library",
       std::make_exception_ptr(
           fs::filesystem_error("create_directories", "/data/Kestro",
                                std::make_error_code(std::errc::no_space_on_device))),
       "磁盘已满，没能写入：/data/Kestro", "filesystem error: create_directories"},
      {"a quota", std::make_exception_ptr(System::Failure("write", EDQUOT)),
       "磁盘配额已用完，没能写入", "write：Disk quota exceeded"},
      {"a read-only disk", std::make_exception_ptr(System::Failure("open", EROFS)),
       "磁盘是只读的，没能写入", "open：Read-only file system"},
      {"a missing right", std::make_exception_ptr(System::Failure("open", EACCES)), "没有权限",
       "open：Permission denied"},
      {"settings on a full disk", fullDisk,
       "设置没能保存到 " + settingsFile.string() + "：磁盘已满，没能写入",
       "cannot write " + settingsFile.string() + ": write：No space left on device"},
      {"a socket path over the limit", thrownBy([&] { socketServer.start(); }),
       "本机通信用的套接字路径太长（" + lengthText + " 字节，系统最多允许 " +
           std::to_string(System::unixSocketPathLimit()) + " 字节）：" + longSocket.string(),
       "bind：File name too long"},
      {"a refused connection", refused, "连不上 127.0.0.1：连接被拒绝（对方没有在监听）",
       "HTTP GET to 127.0.0.1 failed at connect: Connection refused"},
      {"a proxy asking for a password",
       std::make_exception_ptr(
           ProxyTunnelError("the proxy p:8080 asks for credentials (HTTP 407)", 407, "p:8080")),
       "代理服务器 p:8080 要求登录，或者没有接受所给的用户名和密码", "the proxy p:8080 asks"},
      {"a proxy refusing the tunnel",
       std::make_exception_ptr(ProxyTunnelError("the proxy p:8080 refused", 403, "p:8080")),
       "代理服务器 p:8080 拒绝了连接（HTTP 403）", "the proxy p:8080 refused"},
      {"a proxy setting that cannot be used",
       thrownBy([&] { badProxy.proxyFor("relay.example", 443); }),
       "环境变量里的代理设置（https_proxy 或 all_proxy）不能用，请检查它的写法",
       "the proxy setting https_proxy uses socks5"},
      {"no daemon", std::make_exception_ptr(AdminClientFailure::daemonNotRunning()),
       "kestro 后台没有在运行（先运行 kestro up）", "the daemon is not running"},
      // What a user cannot act on stays generic for them and precise in the log.
      {"an internal fault", std::make_exception_ptr(System::Failure("fcntl", EBADF)),
       "操作失败，请稍后再试", "fcntl：Bad file descriptor"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The user's text is compared whole, so a path or number missing from it fails the case.
    EXPECT_EQ(describeForUser(c.failure), c.user);
    // rfind from position 0 can match only at the start, so this is a prefix test. The rest is
    // left open because it may hold wording of the standard library, as for filesystem_error.
    EXPECT_EQ(describeForLog(c.failure).rfind(c.log, 0), 0u) << describeForLog(c.failure);
  }
}

} // namespace
} // namespace kestro
