#pragma once

// The fake harness web service as a real child process: `dsh web` (the fake program run under the
// name `dsh`) on a harness home whose credentials file holds a known browser-session key, and a
// blocking control client for the service's /debug routes.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/dsh/DshWebAuth.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "platform/Environment.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"

namespace kestro::dsh::harness {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The key 00 01 … 1f, and its text form in the credentials file.
inline DshBrowserSecret sampleKey() {
  DshBrowserSecret key;
  for (int i = 0; i < 32; ++i) {
    key.push_back(static_cast<std::uint8_t>(i));
  }
  return key;
}
inline const std::string sampleKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

inline void writeCredentials(const std::filesystem::path &home) {
  std::filesystem::create_directories(home);
  std::ofstream(home / ".credentials.yaml")
      << "client-connection/browser-session:\n  payload:\n    secret: " << sampleKeyText << "\n";
}

// A folder holding `dsh`, a link to the fake program.
inline std::filesystem::path fakeDshFolder(const std::filesystem::path &folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(::kestro::testing::builtProgram("fake_dsh"), folder / "dsh");
  return folder;
}

class FakeDshWeb {
public:
  // `dsh web` on `home`; with `asNobody` (root only) it runs as the user nobody.
  explicit FakeDshWeb(std::filesystem::path home, bool asNobody = false) : home_(std::move(home)) {
    const auto bin = fakeDshFolder(folder_.path() / "bin");
    const auto output = folder_.path() / "output";
    SpawnOptions spawn;
    if (asNobody) {
      spawn.arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
      std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
      std::filesystem::permissions(bin, std::filesystem::perms::all);
    }
    spawn.arguments.push_back((bin / "dsh").string());
    spawn.arguments.insert(spawn.arguments.end(), {"web", "--no-open", "--port", "0"});
    auto environment = System::currentEnvironment();
    environment["DSH_HOME"] = home_.string();
    spawn.environment = environment;
    spawn.standardInput = SpawnOptions::Stream::null;
    spawn.outputFile = output;
    process_ = System::spawnProcess(spawn);
    const auto bound = std::chrono::steady_clock::now() + 20s;
    static constexpr std::string_view banner = "dsh web: http://127.0.0.1:";
    while (std::chrono::steady_clock::now() < bound) {
      std::ifstream file(output);
      std::string line;
      if (std::getline(file, line) && line.starts_with(banner)) {
        port_ = std::stoi(line.substr(banner.size()));
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the fake dsh web service did not start";
  }
  ~FakeDshWeb() {
    System::signalProcessGroup(process_.processId, SIGKILL);
    System::collectExitStatus(process_.processId, true);
  }
  FakeDshWeb(const FakeDshWeb &) = delete;
  FakeDshWeb &operator=(const FakeDshWeb &) = delete;

  int port() const { return port_; }
  int pid() const { return process_.processId; }

  // A control call; the answer's body as JSON.
  Json control(const std::string &path, const Json &body = Json::object()) const {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    http::request<http::string_body> request{http::verb::post, path, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = body.dump();
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return Json::parse(response.body(), nullptr, false);
  }
  Json requests() const { return control("/debug/requests"); }
  void answerNext(const std::string &method, int status, const std::string &body) const {
    control("/debug/answer", Json{{"method", method}, {"status", status}, {"body", body}});
  }

private:
  ::kestro::testing::TempDir folder_{"fake-dsh"};
  std::filesystem::path home_;
  SpawnedProcess process_;
  int port_ = 0;
};

} // namespace kestro::dsh::harness

namespace kestro::dsh {
inline void PrintTo(const DshWebError &error, std::ostream *out) { *out << error.logCategory(); }
} // namespace kestro::dsh
