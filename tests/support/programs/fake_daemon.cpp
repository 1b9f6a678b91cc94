// Plays a running daemon for the tests of daemon control, the updater and `kestro up`: takes the
// instance lock and serves the admin socket of the user named by its environment, with the host
// kit's own lock and server. Started like the daemon:
//
//   fake_daemon daemon [--background] [--env NAME=value]... [options]
//
// It reports the version given by --version-text, else the first line of "release-version"
// beside the path it was started as (so that an update can replace it), else none. Options:
//   --starting            status says not ready
//   --last-error TEXT     status carries this error
//   --ignore-shutdown     a shutdown request is answered but changes nothing
//   --lock-pid TEXT       the lock file names TEXT instead of this process
//   --child               keeps a child of its own running (its process tree has two members)
//   --record FILE         appends "pid <pid>", "child <pid>" and the name of every request
// It exits 0 after a shutdown and 2 when another process holds the lock.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Environment.hpp"

namespace {

// The first line of "release-version" in the folder of the path the program was started as (a
// link to it in a program folder counts as that folder).
std::string versionBesideProgram(const char *startedAs) {
  std::string path = startedAs;
  if (path.find('/') == std::string::npos) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
      return {};
    }
    path.assign(self, static_cast<std::size_t>(length));
  }
  std::ifstream file(path.substr(0, path.rfind('/')) + "/release-version");
  std::string version;
  std::getline(file, version);
  return version;
}

void record(const std::string &file, const std::string &line) {
  if (file.empty()) {
    return;
  }
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

} // namespace

int main(int argc, char **argv) {
  using namespace kestro;
  std::optional<std::string> version;
  bool starting = false;
  bool ignoreShutdown = false;
  bool child = false;
  std::optional<std::string> lastError;
  std::optional<std::string> lockPID;
  std::string recordFile;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    if (word == "--env" && hasValue) {
      const std::string pair = argv[++i];
      const auto equals = pair.find('=');
      if (equals != std::string::npos) {
        ::setenv(pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str(), 1);
      }
    } else if (word == "--version-text" && hasValue) {
      version = argv[++i];
    } else if (word == "--last-error" && hasValue) {
      lastError = argv[++i];
    } else if (word == "--lock-pid" && hasValue) {
      lockPID = argv[++i];
    } else if (word == "--record" && hasValue) {
      recordFile = argv[++i];
    } else if (word == "--starting") {
      starting = true;
    } else if (word == "--ignore-shutdown") {
      ignoreShutdown = true;
    } else if (word == "--child") {
      child = true;
    }
  }
  if (!version) {
    version = versionBesideProgram(argv[0]);
  }

  const HostPaths paths = HostPaths::forCurrentUser(System::currentEnvironment());
  std::optional<InstanceLock> lock;
  try {
    lock.emplace(paths.lockFileURL(), std::chrono::seconds(1));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fake daemon: %s\n", error.what());
    return 2;
  }
  if (lockPID) {
    std::ofstream(paths.lockFileURL(), std::ios::trunc) << *lockPID << "\n";
  }
  record(recordFile, "pid " + std::to_string(::getpid()));
  if (child) {
    const pid_t member = ::fork();
    if (member == 0) {
      for (;;) {
        ::pause();
      }
    }
    record(recordFile, "child " + std::to_string(member));
  }

  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  AdminServer::Handler handler = [&](AdminRequest request) -> Awaitable<AdminResponse> {
    record(recordFile, std::string(request.caseName()));
    if (request.as<AdminRequest::Shutdown>()) {
      if (!ignoreShutdown) {
        boost::asio::post(context, [&] { work.reset(); });
      }
      co_return AdminResponse::success();
    }
    if (request.as<AdminRequest::Status>()) {
      HostStatus status;
      status.version = *version;
      status.ready = !starting;
      status.lastError = lastError;
      status.connection = "disconnected";
      status.pairingStage = "idle";
      AdminResponse response = AdminResponse::success();
      response.status = status;
      co_return response;
    }
    co_return AdminResponse::unknownRequest(request.caseName());
  };
  // A program of its own: its main is where the clock is made.
  AdminServer server(paths.adminSocketPath(), context.get_executor(), handler,
                     AdminServer::Options{.clock = Clock::system()});
  try {
    server.start();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fake daemon: %s\n", error.what());
    return 1;
  }
  context.run();
  // Connections already accepted are answered before the socket goes.
  server.stop();
  return 0;
}
