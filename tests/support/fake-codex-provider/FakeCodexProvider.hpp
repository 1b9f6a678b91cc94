#pragma once

// A stand-in for the model backend the real `codex` program calls, so that tests run it offline
// and without an account. It serves the Responses API on loopback (a LocalHookServer taking
// bodies of up to 16 MiB, as codex sends the whole conversation each time): every
// POST /v1/responses gets a 200 `text/event-stream` answer holding a whole scripted stream of
// server-sent events, the next reply of the script.
//
//   FakeCodexProvider provider(executor);
//   provider.start();
//   provider.writeConfig(codexHome);                    // codex talks to this provider only
//   provider.enqueue(FakeCodexProvider::Reply::escalatedCommand("touch done", "to mark it"));
//   provider.enqueue(FakeCodexProvider::Reply::text("All done."));
//   ... run `codex app-server` with CODEX_HOME=codexHome, start a turn ...
//   provider.requests();                                // what codex posted, in order
//
// What codex 0.177 needs of the stream: `response.output_item.done` for every item and a final
// `response.completed`; without them it reports "stream closed before response.completed" and
// retries. For a model it does not know ("mock-model") it offers no patch tool, so a patch
// comes as an `apply_patch <<'EOF'` command through `exec_command`.
//
// The replies:
// - `text`: a message: `response.created`, `response.output_item.added`, one
//   `response.output_text.delta` per part, `response.output_item.done`, `response.completed`.
// - `escalatedCommand`: an `exec_command` call with `"sandbox_permissions":"require_escalated"`
//   and a justification. Under codex's default approval policy this becomes a command approval
//   request ("item/commandExecution/requestApproval") whose `reason` is the justification; the
//   command runs once it is accepted.
// - `applyPatch`: an `exec_command` running `apply_patch <<'EOF'` with the patch; it becomes
//   an "item/started" file-change item carrying the changes, then a file-change approval request
//   ("item/fileChange/requestApproval") that names only that item.
// - `functionCall`: any other tool call; `events`: a stream written by hand; `failure`: an HTTP
//   error answer.
// After a tool call codex posts again with the call's output; the next reply answers that. When
// the script has run out, `fallback` answers (a short text by default).
//
// The provider lives on the executor it is given: the test must keep that context running
// while codex works.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro {
class LocalHookServer;
}

namespace kestro::testing {

class FakeCodexProvider {
public:
  static constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
  // The model and provider names the written configuration selects.
  static constexpr const char *model = "mock-model";
  static constexpr const char *providerName = "mock";

  struct Reply {
    // Makes the events of the stream; `number` counts the replies served, from 1, and keeps
    // response and item ids apart between replies.
    using Events = std::function<std::vector<JSONValue>(int number)>;

    int status = 200;
    Events events;
    std::string errorBody; // for a status other than 200

    static Reply text(std::vector<std::string> parts);
    static Reply text(const std::string &text) { return Reply::text(std::vector{text}); }
    // A function call item; the call id defaults to "call_<number>".
    static Reply functionCall(std::string name, JSONValue arguments,
                              std::optional<std::string> callId = std::nullopt);
    // A call of the tool `tool` of the MCP server `server`: codex offers an MCP server's tools
    // in a namespace "mcp__<server>", and the call names that namespace beside the tool.
    static Reply mcpCall(const std::string &server, std::string tool, JSONValue arguments);
    static Reply escalatedCommand(std::string command, std::string justification,
                                  std::optional<std::string> callId = std::nullopt);
    // `patch` holds the lines between "*** Begin Patch" and "*** End Patch", each ending in a
    // line feed, such as "*** Add File: hello.txt\n+hi\n".
    static Reply applyPatch(std::string patch, std::optional<std::string> callId = std::nullopt);
    static Reply failure(int status, std::string body);
    static Reply raw(std::vector<JSONValue> events);
  };

  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;
    JSONValue body; // null when the body was no JSON
  };

  explicit FakeCodexProvider(Executor executor);
  ~FakeCodexProvider();
  FakeCodexProvider(const FakeCodexProvider &) = delete;
  FakeCodexProvider &operator=(const FakeCodexProvider &) = delete;

  // Listens on 127.0.0.1; returns the port.
  std::uint16_t start();
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1".
  std::string baseURL() const;

  void enqueue(Reply reply);
  Reply fallback = Reply::text("Done.");

  // The requests received so far, oldest first.
  const std::vector<Request> &requests() const { return state_->requests; }

  // The configuration that points codex at this provider: `model` and `model_provider`, and a
  // `[model_providers.mock]` table speaking the Responses API over plain HTTP without a login.
  // It sets no `approval_policy`: codex 0.177 refuses to start with "untrusted", and its
  // default policy already asks before a command that wants to leave the sandbox.
  std::string configTOML() const;
  // Writes configTOML() as `config.toml` in that folder (created when missing).
  void writeConfig(const std::filesystem::path &codexHome) const;

  // The body of a stream of server-sent events: "event: <type>" and "data: <json>" per event.
  static std::string eventStream(const std::vector<JSONValue> &events);

  struct State {
    std::vector<Reply> script;
    std::size_t next = 0;
    int served = 0;
    std::vector<Request> requests;
  };

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalHookServer> server_;
};

} // namespace kestro::testing
