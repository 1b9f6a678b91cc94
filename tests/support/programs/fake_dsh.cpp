// A stand-in for the DeepSeek harness's local web service, for the harness connector's tests.
// Run under the name `dsh` as `dsh web [--port N]` with DSH_HOME set, it prints
// "dsh web: http://127.0.0.1:<port>" once it listens, then serves on 127.0.0.1:
//
//   POST /api/<method>     the RPCs; each needs the signed cookie of the browser-session key in
//                          $DSH_HOME/.credentials.yaml (else 401). Default answers: session/list
//                          gives the sessions set through /debug/sessions, workspace/create gives
//                          workspace "w-1", session/create gives the session id asked for, and
//                          any other method {"ok": true} without a value.
//   GET  /api/remote.mux   the multiplexed WebSocket, with the same cookie (else 401 refused).
//                          An "open" frame is answered with the frames scripted for its endpoint.
//
// and, without a cookie, the controls a test uses:
//   POST /debug/answer     {"method": M, "status": S, "body": B}: the next call of M answers
//                          with status S and the raw body B (queued per method).
//   POST /debug/sessions   the items session/list gives.
//   POST /debug/script     {"endpoint": E, "frames": [...]}: frames sent when a stream of E
//                          opens; "{stream}" in a frame's text becomes the stream's id.
//   POST /debug/send       {"frames": [...]}: text frames sent now on every open WebSocket.
//   POST /debug/drop       drops every open WebSocket without a closing handshake.
//   GET  /debug/requests   {"rpc": [envelopes], "mux": [frames received], "handshakes": N}.
//
// Run as `dsh --profile acp` it is the harness as an ACP agent: it runs the fake ACP agent (the
// program "fake_acp_agent" next to this one) on its standard streams, keeping that agent's
// sessions in $DSH_HOME/fake-acp-state so that a later process resumes them, and writes each
// session's log as the harness does: $DSH_HOME/sessions/fake/<session id>/session.jsonl with the
// header, then per turn "turn/start", "user/message", "assistant/message" (the agent's text) and
// "turn/end". A session id listed (one per line, or "*" for all) in $DSH_HOME/fake-dsh-locked
// is held by another harness program: loading or resuming it fails with the session-lock error.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "connectors/dsh/DshWebAuth.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Base64URL.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct MuxPeer {
  explicit MuxPeer(websocket::stream<beast::tcp_stream> stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool dropped = false;
};

struct State {
  std::optional<kestro::dsh::DshBrowserSecret> secret;
  std::int64_t port = 0;
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers;
  Json sessions = Json::array();
  std::map<std::string, Json> scripts;
  Json rpc = Json::array();
  Json mux = Json::array();
  int handshakes = 0;
  std::set<std::shared_ptr<MuxPeer>> peers;
};

// The cookie header must hold exactly one pair: the name for this port, a value whose body names
// this authority with a lifetime of at most an hour, signed with the key.
bool cookieValid(const State &state, const std::string &header) {
  if (!state.secret) {
    return false;
  }
  const std::string authority = "127.0.0.1:" + std::to_string(state.port);
  const std::string name = kestro::dsh::DshWebCookie::name(authority);
  if (!header.starts_with(name + "=v1.")) {
    return false;
  }
  const std::string value = header.substr(name.size() + 4);
  const auto dot = value.find('.');
  if (dot == std::string::npos) {
    return false;
  }
  const std::string body = value.substr(0, dot);
  const std::string signature = value.substr(dot + 1);
  const auto expected = kestro::crypto::hmacSha256(
      kestro::crypto::ByteView(state.secret->data(), state.secret->size()),
      kestro::crypto::bytesOf(body));
  if (kestro::Base64URL::encode(expected) != signature) {
    return false;
  }
  auto decoded = kestro::Base64URL::decode(body);
  if (!decoded) {
    return false;
  }
  Json claims = Json::parse(std::string(decoded->begin(), decoded->end()), nullptr, false);
  // The lifetime is checked, not the wall clock: tests in virtual time sign with their own.
  const auto issued = claims.value("issuedAt", std::int64_t{0});
  const auto expires = claims.value("expiresAt", std::int64_t{0});
  return claims.is_object() && claims.value("version", 0) == 1 &&
         claims.value("authority", "") == authority && expires > issued &&
         expires - issued <= 3'600'000;
}

Json answerFor(State &state, const std::string &method, const Json &envelope, int &status) {
  status = 200;
  if (method == "session/list") {
    return Json{{"result", {{"ok", true}, {"value", {{"items", state.sessions}}}}}};
  }
  if (method == "workspace/create") {
    return Json{{"result", {{"ok", true}, {"value", {{"workspace", {{"workspaceId", "w-1"}}}}}}}};
  }
  if (method == "session/create") {
    const Json args = envelope["payload"]["args"]["request"];
    return Json{
        {"result", {{"ok", true}, {"value", {{"sessionId", args.value("sessionId", "")}}}}}};
  }
  return Json{{"result", {{"ok", true}}}};
}

http::response<http::string_body> reply(int status, std::string body) {
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

awaitable<void> flush(std::shared_ptr<State> state, std::shared_ptr<MuxPeer> peer) {
  if (peer->writing) {
    co_return;
  }
  peer->writing = true;
  try {
    while (!peer->outbox.empty() && !peer->dropped) {
      std::string text = std::move(peer->outbox.front());
      peer->outbox.pop_front();
      peer->ws.text(true);
      co_await peer->ws.async_write(asio::buffer(text), use_awaitable);
    }
  } catch (...) {
  }
  peer->writing = false;
}

void queue(std::shared_ptr<State> state, std::shared_ptr<MuxPeer> peer, std::string text) {
  peer->outbox.push_back(std::move(text));
  asio::co_spawn(peer->ws.get_executor(), flush(state, peer), asio::detached);
}

awaitable<void> serveMux(std::shared_ptr<State> state, std::shared_ptr<MuxPeer> peer) {
  state->peers.insert(peer);
  try {
    for (;;) {
      beast::flat_buffer buffer;
      co_await peer->ws.async_read(buffer, use_awaitable);
      Json frame = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      state->mux.push_back(frame);
      if (!frame.is_object() || frame.value("type", "") != "open") {
        continue;
      }
      const std::string stream = frame.value("streamId", "");
      auto script = state->scripts.find(frame.value("endpoint", ""));
      if (script == state->scripts.end()) {
        continue;
      }
      for (const auto &item : script->second) {
        std::string text = item.is_string() ? item.get<std::string>() : item.dump();
        for (auto at = text.find("{stream}"); at != std::string::npos; at = text.find("{stream}")) {
          text.replace(at, 8, stream);
        }
        queue(state, peer, text);
      }
    }
  } catch (...) {
  }
  state->peers.erase(peer);
}

awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, use_awaitable);
      const std::string target(request.target());
      const std::string cookie(request[http::field::cookie]);

      if (websocket::is_upgrade(request)) {
        if (target != "/api/remote.mux" || !cookieValid(*state, cookie)) {
          co_await http::async_write(stream, reply(401, "{}"), use_awaitable);
          co_return;
        }
        ++state->handshakes;
        auto peer =
            std::make_shared<MuxPeer>(websocket::stream<beast::tcp_stream>(std::move(stream)));
        co_await peer->ws.async_accept(request, use_awaitable);
        co_await serveMux(state, peer);
        co_return;
      }

      Json body = Json::parse(request.body(), nullptr, false);
      http::response<http::string_body> response = reply(200, "{}");
      if (target == "/debug/answer") {
        state->answers[body.value("method", "")].emplace_back(body.value("status", 200),
                                                              body.value("body", ""));
      } else if (target == "/debug/sessions") {
        state->sessions = body;
      } else if (target == "/debug/script") {
        state->scripts[body.value("endpoint", "")] = body.value("frames", Json::array());
      } else if (target == "/debug/send") {
        for (const auto &peer : state->peers) {
          for (const auto &item : body.value("frames", Json::array())) {
            queue(state, peer, item.is_string() ? item.get<std::string>() : item.dump());
          }
        }
      } else if (target == "/debug/drop") {
        for (const auto &peer : state->peers) {
          peer->dropped = true;
          beast::error_code ignored;
          beast::get_lowest_layer(peer->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(peer->ws).socket().close(ignored);
        }
      } else if (target == "/debug/requests") {
        response = reply(
            200, Json{{"rpc", state->rpc}, {"mux", state->mux}, {"handshakes", state->handshakes}}
                     .dump());
      } else if (target.starts_with("/api/")) {
        const std::string method = target.substr(5);
        if (!cookieValid(*state, cookie)) {
          response = reply(401, "{}");
        } else {
          state->rpc.push_back(
              Json{{"method", method},
                   {"contentType", std::string(request[http::field::content_type])},
                   {"envelope", body}});
          auto scripted = state->answers.find(method);
          if (scripted != state->answers.end() && !scripted->second.empty()) {
            auto [status, text] = scripted->second.front();
            scripted->second.pop_front();
            response = reply(status, text);
          } else {
            int status = 200;
            Json answer = answerFor(*state, method, body, status);
            response = reply(status, answer.dump());
          }
        }
      } else {
        response = reply(404, "{}");
      }
      response.keep_alive(request.keep_alive());
      co_await http::async_write(stream, response, use_awaitable);
      if (!request.keep_alive()) {
        break;
      }
    }
  } catch (...) {
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> listen(std::shared_ptr<State> state, tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

// ---- `dsh --profile acp` ------------------------------------------------------------------

class AcpHarness {
public:
  explicit AcpHarness(std::filesystem::path home) : home_(std::move(home)) {}

  // A line from the host; false when the harness answered it itself.
  bool fromHost(const std::string &line, std::string &answer) {
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) {
      return true;
    }
    const std::string method = message.value("method", "");
    const Json params = message.value("params", Json::object());
    const std::string session = params.value("sessionId", "");
    if ((method == "session/load" || method == "session/resume") && locked(session)) {
      Json error{{"code", -32603},
                 {"message", "Internal error"},
                 {"data",
                  {{"details", "session locked: session " + session +
                                   " already owned by an active write handle"}}}};
      answer = Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", error}}.dump();
      return false;
    }
    if (method == "session/new") {
      creating_[message["id"].dump()] = params.value("cwd", "");
    } else if (method == "session/prompt") {
      std::string text;
      for (const Json &block : params.value("prompt", Json::array())) {
        if (block.value("type", "") == "text") {
          text += block.value("text", "");
        }
      }
      prompts_[message["id"].dump()] = session;
      replies_[session].clear();
      append(session, "turn/start", Json::object());
      append(session, "user/message",
             Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                  {"source", {{"kind", "user"}}}});
    }
    return true;
  }

  void fromAgent(const std::string &line) {
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) {
      return;
    }
    if (message.value("method", "") == "session/update") {
      const Json params = message.value("params", Json::object());
      const Json change = params.value("update", Json::object());
      if (change.value("sessionUpdate", "") == "agent_message_chunk") {
        replies_[params.value("sessionId", "")] +=
            change.value("content", Json::object()).value("text", "");
      }
      return;
    }
    if (!message.contains("id") || message.contains("method")) {
      return;
    }
    const std::string id = message["id"].dump();
    if (auto created = creating_.find(id); created != creating_.end()) {
      const std::string cwd = created->second;
      creating_.erase(created);
      if (message.contains("result")) {
        const std::string session = message["result"].value("sessionId", "");
        const auto log = logFile(session);
        std::filesystem::create_directories(log.parent_path());
        std::ofstream(log) << Json{{"type", "session"}, {"id", session}, {"cwd", cwd}}.dump()
                           << '\n';
      }
    } else if (auto prompted = prompts_.find(id); prompted != prompts_.end()) {
      const std::string session = prompted->second;
      prompts_.erase(prompted);
      const std::string reply = replies_[session];
      if (!reply.empty()) {
        append(session, "assistant/message",
               Json{{"message",
                     {{"content", Json::array({Json{{"type", "text"}, {"text", reply}}})}}}});
      }
      const std::string stop =
          message.contains("result") ? message["result"].value("stopReason", "") : "error";
      append(session, "turn/end",
             Json{{"reason", {{"kind", stop == "end_turn" ? "completed" : "interrupted"}}}});
    }
  }

private:
  std::filesystem::path logFile(const std::string &session) const {
    return home_ / "sessions" / "fake" / session / "session.jsonl";
  }

  bool locked(const std::string &session) const {
    std::ifstream in(home_ / "fake-dsh-locked");
    for (std::string line; std::getline(in, line);) {
      if (line == "*" || line == session) {
        return true;
      }
    }
    return false;
  }

  // One record after the log's last; the sequence number counts the lines already written.
  void append(const std::string &session, const std::string &type, Json data) {
    const auto log = logFile(session);
    std::int64_t seq = 0;
    {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        ++seq;
      }
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream(log, std::ios::app)
        << Json{{"type", type}, {"seq", seq}, {"time", now}, {"data", std::move(data)}}.dump()
        << '\n';
  }

  std::filesystem::path home_;
  std::map<std::string, std::string> creating_;
  std::map<std::string, std::string> prompts_;
  std::map<std::string, std::string> replies_;
};

void writeLine(int fd, const std::string &line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads what the descriptor has and hands over every complete line; false at its end.
bool readLines(int fd, std::string &buffer, const std::function<void(const std::string &)> &each) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof(chunk));
  if (n < 0 && errno == EINTR) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    each(line);
  }
  return true;
}

int runAcp(const std::filesystem::path &home) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto agent = std::filesystem::canonical("/proc/self/exe").parent_path() / "fake_acp_agent";
  const auto state = home / "fake-acp-state";
  std::filesystem::create_directories(state);
  ::setenv("FAKE_ACP_STATE", state.c_str(), 0);
  int toAgent[2];
  int fromAgent[2];
  if (::pipe2(toAgent, O_CLOEXEC) != 0 || ::pipe2(fromAgent, O_CLOEXEC) != 0) {
    return 2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(toAgent[0], 0);
    ::dup2(fromAgent[1], 1);
    ::execl(agent.c_str(), agent.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(toAgent[0]);
  ::close(fromAgent[1]);
  AcpHarness harness(home);
  std::string fromHost;
  std::string fromChild;
  bool hostOpen = true;
  for (;;) {
    pollfd fds[2] = {{fromAgent[0], POLLIN, 0}, {hostOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents != 0) {
      const bool open = readLines(fromAgent[0], fromChild, [&](const std::string &line) {
        harness.fromAgent(line);
        writeLine(1, line);
      });
      if (!open) {
        break;
      }
    }
    if (hostOpen && fds[1].revents != 0) {
      hostOpen = readLines(0, fromHost, [&](const std::string &line) {
        std::string answer;
        if (harness.fromHost(line, answer)) {
          writeLine(toAgent[1], line);
        } else {
          writeLine(1, answer);
        }
      });
      if (!hostOpen) {
        ::close(toAgent[1]);
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const char *acpHome = std::getenv("DSH_HOME");
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--profile" && arguments[i + 1] == "acp") {
      if (acpHome == nullptr || *acpHome == '\0') {
        std::cerr << "fake dsh: DSH_HOME is not set\n";
        return 2;
      }
      return runAcp(acpHome);
    }
  }
  if (arguments.empty() || arguments.front() != "web") {
    std::cerr << "fake dsh: only `dsh web` and `dsh --profile acp` are served\n";
    return 2;
  }
  std::uint16_t port = 0;
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(arguments[i + 1]));
    }
  }
  const char *home = std::getenv("DSH_HOME");
  if (home == nullptr || *home == '\0') {
    std::cerr << "fake dsh: DSH_HOME is not set\n";
    return 2;
  }
  auto state = std::make_shared<State>();
  state->secret = kestro::dsh::DshWebCredentials::loadBrowserSessionSecret(
      kestro::dsh::DshPaths{std::filesystem::path(home)});

  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  state->port = acceptor.local_endpoint().port();
  std::cout << "dsh web: http://127.0.0.1:" << state->port << std::endl;
  asio::co_spawn(context, listen(state, std::move(acceptor)), asio::detached);
  context.run();
  return 0;
}
