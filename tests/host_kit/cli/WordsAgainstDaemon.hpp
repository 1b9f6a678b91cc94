#pragma once

// Command words run against a daemon stand-in on the admin socket: a home of
// their own (data, configuration and cache inside it), no logon task or tray,
// the daemon lock held and the stand-in answering every request with what the
// test's `answer` gives.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/HostCLI.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

struct WordOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

class WordsAgainstDaemon : public ::testing::Test {
protected:
  using Answer = std::function<AdminResponse(const AdminRequest &)>;

  explicit WordsAgainstDaemon(const char *homeName)
      : home_(homeName), environment_{{"HOME", home_.path().string()},
                                      {"XDG_DATA_HOME", (home_ / "data").string()},
                                      {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                      {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                      {"KESTRO_NO_SCHEDULED_TASK", "1"},
                                      {"KESTRO_NO_TRAY", "1"}},
        paths_(environment_, home_.path(), "0") {
    // The update check counts as just made: `status` starts no background refresh, which
    // would outlive the test and run with this process's own environment.
    UpdateCheck(paths_, environment_, Clock::system()).record(std::nullopt);
  }
  ~WordsAgainstDaemon() override { stopDaemon(); }

  // Takes the daemon lock and starts the stand-in.
  void startDaemon(Answer answer) {
    answer_ = std::move(answer);
    lock_ = std::make_unique<InstanceLock>(paths_.lockFileURL(), std::chrono::seconds(1));
    server_ = std::make_unique<AdminServer>(
        paths_.adminSocketPath(), loop_.executor(),
        [this](AdminRequest request) -> Awaitable<AdminResponse> { co_return answer_(request); },
        AdminServer::Options{.clock = Clock::system()});
    server_->start();
  }
  // Ends the stand-in; a test whose answer reads its own members calls it in
  // its destructor.
  void stopDaemon() {
    server_.reset();
    loop_.finish();
  }

  WordOutcome run(std::vector<std::string> words) {
    CapturedConsole console;
    Commands commands(paths_, environment_, console.output());
    boost::asio::io_context context;
    WordOutcome outcome;
    outcome.code = runMain(context, HostCLI::run(std::move(words), commands));
    outcome.out = console.out();
    outcome.err = console.err();
    return outcome;
  }

  TempDir home_;
  Environment environment_;
  HostPaths paths_;
  std::unique_ptr<InstanceLock> lock_;
  LoopThread loop_;
  std::unique_ptr<AdminServer> server_;
  Answer answer_;
};

} // namespace kestro::testing
