// A stand-in for the OpenClaw gateway on loopback, for the connector's tests: the WebSocket
// frames of protocol 4 as the real gateway sends them (challenge, hello-ok, sessions,
// chat, exec approvals, errors, close 1008 on a wrong token), plus "debug.*" methods through
// which a test makes it emit events, end a session's run, close the socket, send bad frames or
// tell what it received.
//
//   fake_openclaw_gateway --port-file F [--token T] [--no-challenge] [--protocol N]
//       [--hello-type T] [--refuse-subscribe-params] [--subscribe-without-list]
//       [--silent METHOD]... [--refuse METHOD]... [--session KEY]... [--record R]
//       [--deny-admin]
//
// The chosen port is written to F once the gateway listens. With --record, each request the
// gateway takes (as "debug.received" lists it) is also appended to R as one line, for tests that
// cannot reach the gateway themselves. A chat.send whose message begins
// with "run:" raises an exec approval for the rest of the message. As the real gateway, it
// creates a session in a folder of the client's choosing only for a client granted the admin
// scope, and grants it when asked, unless --deny-admin.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Filled once by main() and copied into the Gateway. Nothing writes to it afterwards, so
// connection threads read it without taking mutex_.
struct Options {
  std::string portFile;
  // While unset, connect accepts a client whatever its auth says.
  std::optional<std::string> token;
  bool challenge = true;
  std::int64_t protocol = 4;
  std::string helloType = "hello-ok";
  bool refuseSubscribeParams = false;
  bool subscribeWithoutList = false;
  // Requests for these methods are recorded but get no answer. The set is consulted before refuse,
  // so a method named in both stays unanswered.
  std::set<std::string> silent;
  std::set<std::string> refuse;
  std::vector<std::string> sessions;
  std::string recordFile;
  bool denyAdmin = false;
};

// status and active change together: "done"/false at rest, "running"/true after chat.send,
// "killed"/false after chat.abort, and "done"/false again after debug.settle.
struct Session {
  std::string key;
  std::string status = "done";
  bool active = false;
  std::string displayName;
  std::string workspaceDir;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  // Starts as an array rather than null, so chat.history of a session without messages answers [].
  // Only chat.send adds to it, so it holds prompts and no replies.
  Json messages = Json::array();
};

struct Approval {
  std::string sessionKey;
  Json payload;
};

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One instance serves all connections, each on its own thread. Sessions, approvals, received lines
// and the counter are shared under mutex_, while a WebSocket stream belongs to the thread running
// serve(). Events go only to the connection whose request caused them; nothing is broadcast.
class Gateway {
public:
  explicit Gateway(Options options) : options_(std::move(options)) {
    for (const auto &key : options_.sessions) {
      Session session;
      session.key = key;
      session.displayName = key;
      session.createdAt = session.updatedAt = nowMillis();
      sessions_[key] = session;
    }
  }

  // Runs one connection from handshake to end with blocking calls. A failed read or write throws,
  // and the catch-all below turns that into a quiet end of this connection, leaving the others
  // running.
  void serve(tcp::socket socket) {
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      ws.text(true);
      if (options_.challenge) {
        send(ws, Json{{"type", "event"},
                      {"event", "connect.challenge"},
                      {"payload",
                       {{"nonce", "n-1"}, {"ts", nowMillis()}, {"capabilities", Json::array()}}}});
      }
      // Both flags belong to this connection alone, so each new socket has to connect again and
      // ask for its own scopes.
      bool connected = false;
      bool admin = false;
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        // With exceptions turned off, text that is not JSON yields a discarded value. It fails
        // is_object() below and is skipped, where a throw would end the connection.
        Json frame = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!frame.is_object() || frame.value("type", "") != "req") {
          continue;
        }
        const std::string id = frame.value("id", "");
        const std::string method = frame.value("method", "");
        // Missing params become null. On null, contains() is simply false but value() throws, so a
        // method that reads its fields with value() ends the connection when sent without params.
        const Json params = frame.contains("params") ? frame["params"] : Json();
        // Recorded before any check, so requests that are silenced, refused or sent too early are
        // listed as well. record() locks mutex_ itself and must therefore run before handle()
        // takes it.
        record(method, params, id);
        // This check comes before silent and refuse: even a silenced method gets this error while
        // the client is not connected. If connect itself is silenced, the connection stays in this
        // state.
        if (!connected && method != "connect") {
          fail(ws, id, "INVALID_REQUEST", "first request must be connect");
          continue;
        }
        if (options_.silent.contains(method)) {
          continue;
        }
        if (options_.refuse.contains(method)) {
          fail(ws, id, "UNAVAILABLE", method + " refused");
          continue;
        }
        if (method == "connect") {
          const Json auth = params.value("auth", Json::object());
          // A missing token compares as the empty string, so it is a mismatch for any non-empty
          // expected token.
          if (options_.token && auth.value("token", "") != *options_.token) {
            fail(ws, id, "INVALID_REQUEST",
                 "unauthorized: gateway token mismatch (provide gateway auth token)");
            ws.close(
                websocket::close_reason(static_cast<websocket::close_code>(1008), "unauthorized"));
            // Keeps the socket alive until the peer's side has ended; returning straight away
            // would destroy it.
            drain(ws);
            return;
          }
          connected = true;
          Json scopes = Json::array();
          for (const auto &scope : params.value("scopes", Json::array())) {
            // Scopes are granted as asked, except that --deny-admin strips the admin one. Asking
            // for ["operator.read", "operator.admin"] then yields ["operator.read"], and admin
            // below becomes false.
            if (scope != "operator.admin" || !options_.denyAdmin) {
              scopes.push_back(scope);
            }
          }
          admin = std::find(scopes.begin(), scopes.end(), "operator.admin") != scopes.end();
          answer(ws, id,
                 Json{{"type", options_.helloType},
                      {"protocol", options_.protocol},
                      {"server", {{"version", "fake"}}},
                      {"auth", {{"role", "operator"}, {"scopes", scopes}}}});
        } else if (!handle(ws, id, method, params, admin)) {
          // handle() has already closed the connection here, so there is nothing left to read.
          return;
        }
      }
    } catch (...) {
    }
  }

private:
  // Blocks until the frame is written, which is also why the temporary string from dump() lives
  // long enough. Call it without holding mutex_, or a slow client would hold up every other
  // connection.
  static void send(websocket::stream<tcp::socket> &ws, const Json &frame) {
    ws.write(asio::buffer(frame.dump()));
  }
  static void answer(websocket::stream<tcp::socket> &ws, const std::string &id,
                     const Json &payload) {
    send(ws, Json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload}});
  }
  static void fail(websocket::stream<tcp::socket> &ws, const std::string &id,
                   const std::string &code, const std::string &message) {
    send(ws, Json{{"type", "res"},
                  {"id", id},
                  {"ok", false},
                  {"error", {{"code", code}, {"message", message}}}});
  }
  static void event(websocket::stream<tcp::socket> &ws, const std::string &name,
                    const Json &payload) {
    send(ws, Json{{"type", "event"}, {"event", name}, {"payload", payload}});
  }
  // Discards whatever still arrives. The loop has no exit of its own: it ends when a read throws
  // because the connection is over.
  static void drain(websocket::stream<tcp::socket> &ws) {
    try {
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
      }
    } catch (...) {
    }
  }

  void record(const std::string &method, const Json &params, const std::string &id) {
    // Debug requests are left out so that a test's own controls, including debug.received, do not
    // alter the list it examines.
    if (method.starts_with("debug.")) {
      return;
    }
    std::string line = method;
    if (method == "connect") {
      // The wire values the real gateway checks, and which secrets came (never their values).
      const Json client = params.value("client", Json::object());
      const Json auth = params.value("auth", Json::object());
      // With id "1", client a/b/c, role "operator" and both secrets, the line reads "connect 1
      // a/b/c operator auth:tokenpassword". With neither secret it ends in "auth:".
      line += " " + id + " " + client.value("id", "") + "/" + client.value("mode", "") + "/" +
              client.value("platform", "") + " " + params.value("role", "") +
              " auth:" + (auth.contains("token") ? "token" : "") +
              (auth.contains("password") ? "password" : "");
    } else if (method == "exec.approval.resolve") {
      line += " " + params.value("id", "") + " " + params.value("decision", "");
    } else if (method == "sessions.create") {
      line += " " + params.dump();
    } else if (method == "chat.send") {
      line += " " + params.value("sessionKey", "") + " " + params.value("idempotencyKey", "");
    } else if (method == "sessions.subscribe") {
      line += params.contains("limit") ? " listParams" : " {}";
    }
    // One lock covers the list and the file, so both keep the same order. The file is opened and
    // closed for each line, so a request's line has been written out before its answer is sent.
    std::lock_guard lock(mutex_);
    received_.push_back(line);
    if (!options_.recordFile.empty()) {
      std::ofstream(options_.recordFile, std::ios::app) << line << "\n";
    }
  }

  // Reads a shared session, so the caller must hold mutex_.
  Json row(const Session &session) const {
    Json out{{"key", session.key},
             {"status", session.status},
             {"hasActiveRun", session.active},
             {"displayName", session.displayName},
             {"createdAt", session.createdAt},
             {"updatedAt", session.updatedAt}};
    if (!session.workspaceDir.empty()) {
      out["workspaceDir"] = session.workspaceDir;
      out["spawnedCwd"] = session.workspaceDir;
    }
    // The preview shows the newest message the gateway has recorded, which, as with the real
    // gateway right after a run, may still be the prompt.
    if (!session.messages.empty()) {
      // Relies on each message having a content array whose first item has a text, the shape
      // chat.send stores. A message added in another shape would break this lookup.
      out["lastMessagePreview"] = session.messages.back()["content"][0]["text"];
    }
    return out;
  }

  // The caller must hold mutex_. Rows come in key order, since the map is sorted, not in order of
  // creation or activity.
  Json rows() {
    Json list = Json::array();
    for (const auto &[key, session] : sessions_) {
      list.push_back(row(session));
    }
    return list;
  }

  // False once the connection should end.
  bool handle(websocket::stream<tcp::socket> &ws, const std::string &id, const std::string &method,
              const Json &params, bool admin) {
    // A unique_lock, because each branch copies what it needs from the shared state, unlocks, and
    // only then writes to the socket. Code added after an unlock must not touch sessions_,
    // approvals_, received_ or counter_.
    std::unique_lock lock(mutex_);
    if (method == "sessions.subscribe") {
      // Only a request with "limit" is refused, so a client can fall back to subscribing without
      // list parameters.
      if (options_.refuseSubscribeParams && params.contains("limit")) {
        lock.unlock();
        fail(ws, id, "INVALID_REQUEST", "invalid sessions.subscribe params");
        return true;
      }
      Json payload = {{"subscribed", true}};
      if (!options_.subscribeWithoutList) {
        payload["list"] = {{"sessions", rows()}};
      }
      lock.unlock();
      answer(ws, id, payload);
    } else if (method == "sessions.list") {
      Json payload = {{"sessions", rows()}};
      lock.unlock();
      answer(ws, id, payload);
    } else if (method == "exec.approval.list") {
      // The payload is a bare array, unlike sessions.list, which wraps its rows in an object.
      Json list = Json::array();
      for (const auto &[approvalId, approval] : approvals_) {
        list.push_back(approval.payload);
      }
      lock.unlock();
      answer(ws, id, list);
    } else if (method == "sessions.create") {
      const std::string cwd = params.value("cwd", "");
      std::error_code error;
      // The scope is checked before the folder: a client without admin gets FORBIDDEN even for a
      // folder that does not exist. An empty cwd skips both checks.
      if (!cwd.empty() && !admin) {
        lock.unlock();
        fail(ws, id, "FORBIDDEN", "missing scope: operator.admin");
        return true;
      }
      // The overload taking an error code returns false for a path it cannot examine, so that case
      // is answered as an error too and does not throw.
      if (!cwd.empty() && !std::filesystem::is_directory(cwd, error)) {
        lock.unlock();
        fail(ws, id, "INVALID_REQUEST",
             "sessions.create cwd is unavailable: ENOENT: no such file or directory, lstat '" +
                 cwd + "'");
        return true;
      }
      Session session;
      session.workspaceDir = cwd;
      // The counter is shared with approval ids. A first sessions.create gives
      // "agent:main:dashboard:1", and a "run:" message after it gives "approval-2".
      session.key = "agent:main:dashboard:" + std::to_string(++counter_);
      session.displayName = session.key;
      session.status = "done";
      session.createdAt = session.updatedAt = nowMillis();
      sessions_[session.key] = session;
      // The entry names the folder as spawnedCwd; the list rows name it as workspaceDir too.
      Json entry = Json::object();
      if (!cwd.empty()) {
        entry["spawnedCwd"] = cwd;
      }
      Json payload = {{"ok", true}, {"key", session.key}, {"entry", entry}};
      lock.unlock();
      answer(ws, id, payload);
    } else if (method == "chat.send") {
      const std::string key = params.value("sessionKey", "");
      const std::string message = params.value("message", "");
      // Operator [] creates the session when the key is unknown, so a chat can start without
      // sessions.create. The reference points into the shared map and may be used only until the
      // unlock below.
      Session &session = sessions_[key];
      session.key = key;
      if (session.displayName.empty()) {
        session.displayName = key;
      }
      session.status = "running";
      session.active = true;
      session.updatedAt = nowMillis();
      // Counts from 1 within each session: the first message gets seq 1, "msg-1" and "run-1". Run
      // ids therefore repeat from one session to another.
      const std::int64_t seq = static_cast<std::int64_t>(session.messages.size()) + 1;
      session.messages.push_back(
          Json{{"role", "user"},
               {"content", Json::array({Json{{"type", "text"}, {"text", message}}})},
               {"timestamp", session.updatedAt},
               {"__openclaw", {{"id", "msg-" + std::to_string(seq)}, {"seq", seq}}}});
      // Built under the lock, after the message is stored, so the row shows "running" and the new
      // prompt as its preview.
      Json changed = {{"sessionKey", key}, {"session", row(session)}};
      std::optional<Json> requested;
      if (message.starts_with("run:")) {
        // For "run:ls -la", substr(4) below drops the four-character prefix and leaves "ls -la" as
        // the command to approve.
        const std::string approvalId = "approval-" + std::to_string(++counter_);
        Json payload = {
            {"approvalKind", "exec"},
            {"id", approvalId},
            {"request",
             {{"command", message.substr(4)}, {"cwd", "/srv/project"}, {"sessionKey", key}}},
            {"createdAtMs", nowMillis()},
            {"expiresAtMs", nowMillis() + 3600000}};
        // Stored before the client hears of it, so a resolve sent as soon as the event arrives
        // finds the approval.
        approvals_[approvalId] = Approval{key, payload};
        requested = payload;
      }
      lock.unlock();
      // The order on the wire is fixed: the answer, then sessions.changed, then the approval
      // request if there is one. The run stays active until chat.abort or debug.settle.
      answer(ws, id, Json{{"runId", "run-" + std::to_string(seq)}, {"status", "started"}});
      event(ws, "sessions.changed", changed);
      if (requested) {
        event(ws, "exec.approval.requested", *requested);
      }
    } else if (method == "chat.abort") {
      const std::string key = params.value("sessionKey", "");
      // An unknown key changes nothing, yet the answer and the event below are sent all the same.
      if (auto found = sessions_.find(key); found != sessions_.end()) {
        found->second.status = "killed";
        found->second.active = false;
      }
      lock.unlock();
      answer(ws, id, Json{{"ok", true}, {"aborted", true}});
      event(ws, "chat", Json{{"sessionKey", key}, {"state", "aborted"}, {"runId", "run"}});
    } else if (method == "chat.history") {
      const std::string key = params.value("sessionKey", "");
      Json messages = Json::array();
      // Uses find() so that asking for an unknown session's history answers [] without creating
      // that session.
      if (auto found = sessions_.find(key); found != sessions_.end()) {
        messages = found->second.messages;
      }
      lock.unlock();
      answer(ws, id, Json{{"messages", messages}, {"hasMore", false}});
    } else if (method == "exec.approval.resolve") {
      const std::string approvalId = params.value("id", "");
      auto found = approvals_.find(approvalId);
      if (found == approvals_.end()) {
        lock.unlock();
        fail(ws, id, "INVALID_REQUEST", "unknown or expired approval id");
        return true;
      }
      // Each approval can be resolved once; a second resolve with the same id gets the error
      // above.
      approvals_.erase(found);
      lock.unlock();
      answer(ws, id, Json{{"ok", true}});
      event(ws, "exec.approval.resolved",
            Json{{"id", approvalId}, {"decision", params.value("decision", "")}});
    } else if (method == "debug.settle") {
      // The session's run ends without a new message in its record.
      if (auto found = sessions_.find(params.value("sessionKey", "")); found != sessions_.end()) {
        // No event is sent for this change, so a client sees it only when it next fetches the
        // session rows.
        found->second.status = "done";
        found->second.active = false;
        found->second.updatedAt = nowMillis();
      }
      lock.unlock();
      answer(ws, id, Json{{"ok", true}});
    } else if (method == "debug.received") {
      Json list = received_;
      lock.unlock();
      answer(ws, id, list);
    } else if (method == "debug.emit") {
      lock.unlock();
      answer(ws, id, Json{{"ok", true}});
      if (params.contains("payload")) {
        event(ws, params.value("event", ""), params["payload"]);
      } else {
        // Without a payload in the request, the event leaves the field out altogether instead of
        // sending null.
        send(ws, Json{{"type", "event"}, {"event", params.value("event", "")}});
      }
    } else if (method == "debug.raw") {
      // The text goes out verbatim as one frame, after the answer.
      lock.unlock();
      answer(ws, id, Json{{"ok", true}});
      ws.write(asio::buffer(params.value("text", "")));
    } else if (method == "debug.garbage") {
      lock.unlock();
      // The bad frames go out before the answer, so a client that receives the answer has already
      // had to get past all of them: text that is not JSON, an object without a type, a response
      // with a fixed id and an unknown type.
      ws.write(asio::buffer(std::string("this is no frame")));
      send(ws, Json{{"no", "type"}});
      send(ws, Json{{"type", "res"}, {"id", "kestro-999"}, {"ok", true}});
      send(ws, Json{{"type", "mystery"}});
      answer(ws, id, Json{{"ok", true}});
    } else if (method == "debug.close") {
      lock.unlock();
      // The close takes the place of an answer to this request. The code defaults to 1000, a
      // normal closure.
      ws.close(
          websocket::close_reason(static_cast<websocket::close_code>(params.value("code", 1000)),
                                  params.value("reason", "")));
      drain(ws);
      return false;
    } else if (method == "debug.drop") {
      lock.unlock();
      // Closes the TCP socket underneath without a WebSocket close frame, so the client sees the
      // connection break off with neither code nor reason.
      beast::get_lowest_layer(ws).close();
      return false;
    } else {
      lock.unlock();
      fail(ws, id, "INVALID_REQUEST", "unknown method: " + method);
    }
    return true;
  }

  Options options_;
  // Guards sessions_, approvals_, received_ and counter_. It is not recursive, so nothing called
  // with it held may lock it again.
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Approval> approvals_;
  std::vector<std::string> received_;
  int counter_ = 0;
};

} // namespace

// Bad usage returns 2 before any port is opened. After that the accept loop has no exit, so
// whoever started the program has to stop it.
int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument whatever it looks like, even one beginning with "--". At the
    // end of the command line it gives an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--port-file") {
      options.portFile = next();
    } else if (arg == "--token") {
      options.token = next();
    } else if (arg == "--no-challenge") {
      options.challenge = false;
    } else if (arg == "--protocol") {
      options.protocol = std::stoll(next());
    } else if (arg == "--hello-type") {
      options.helloType = next();
    } else if (arg == "--refuse-subscribe-params") {
      options.refuseSubscribeParams = true;
    } else if (arg == "--subscribe-without-list") {
      options.subscribeWithoutList = true;
    } else if (arg == "--silent") {
      options.silent.insert(next());
    } else if (arg == "--refuse") {
      options.refuse.insert(next());
    } else if (arg == "--session") {
      options.sessions.push_back(next());
    } else if (arg == "--record") {
      options.recordFile = next();
    } else if (arg == "--deny-admin") {
      options.denyAdmin = true;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  if (options.portFile.empty()) {
    std::cerr << "--port-file is required\n";
    return 2;
  }
  asio::io_context context;
  // Port 0 lets the system pick a free port, so several gateways can run side by side. The
  // acceptor is already listening once constructed, before the port is published.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  {
    // Written under another name and then renamed, so a test polling for the port file never reads
    // it half-written. The temporary stream closes at the end of its statement, before the rename.
    const std::string temporary = options.portFile + ".tmp";
    std::ofstream(temporary) << acceptor.local_endpoint().port() << "\n";
    std::rename(temporary.c_str(), options.portFile.c_str());
  }
  // Shared ownership, because each detached thread keeps its own reference to the gateway.
  auto gateway = std::make_shared<Gateway>(options);
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket);
    // A thread per connection lets one client block without stopping others from being accepted.
    // The lambda is mutable because it moves its captured socket on into serve().
    std::thread([gateway, socket = std::move(socket)]() mutable {
      gateway->serve(std::move(socket));
    }).detach();
  }
}
