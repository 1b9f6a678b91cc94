#pragma once

// A stand-in for the Anthropic Messages API, so that tests run the real `claude` program offline
// and without an account. It listens on loopback (a LocalHookServer taking bodies of up to
// 16 MiB: claude sends the whole conversation each time); claude finds it through
// `ANTHROPIC_BASE_URL` with a dummy `ANTHROPIC_API_KEY` (see `environment()`). Every
// POST /v1/messages (claude adds "?beta=true") that offers tools gets the next reply of the
// script; when the script has run out, `fallback` answers. A request without tools is one of
// claude's side questions (in a terminal it asks for a session title) and gets `sideReply`.
//
//   FakeAnthropicProvider provider(executor);
//   provider.start();
//   provider.enqueue(FakeAnthropicProvider::Reply::bash("touch made", "Make the file"));
//   provider.enqueue(FakeAnthropicProvider::Reply::text("Made it."));
//   ... run claude with provider.environment() ...
//   provider.toolResults();       // what the tool calls gave back, as claude sent them
//
// A reply to a streaming request is one answer of server-sent events: `message_start`, then per
// content block `content_block_start`, one delta (`text_delta` or `input_json_delta`) and
// `content_block_stop` (claude 2.1 needs the stop of every block), then `message_delta` with
// the stop reason ("tool_use" when the reply calls a tool, else "end_turn") and
// `message_stop`. A request without "stream" gets the same reply as one JSON message. After a
// tool call claude posts again with the call's result; the next reply answers that.
//
// The provider lives on the executor it is given: the test keeps that context running while
// claude works, and reads `requests()` there too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/Async.hpp"

namespace kestro {
class LocalHookServer;
}

namespace kestro::testing {

class FakeAnthropicProvider {
public:
  static constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
  // The key the environment carries; the stand-in accepts any.
  static constexpr const char *apiKey = "sk-ant-test-0000000000000000000000";

  struct Block {
    enum class Kind { text, toolUse };
    Kind kind = Kind::text;
    std::string text;     // text
    std::string name;     // toolUse: the tool's name
    nlohmann::json input; // toolUse: its input
    std::string id;       // toolUse: empty gives "toolu_<reply>_<block>"
  };

  struct Reply {
    enum class Kind { message, failure, hold };
    Kind kind = Kind::message;
    std::vector<Block> blocks;
    int status = 200;
    std::string errorMessage;

    static Reply text(std::string text);
    // A tool call, after an optional text block.
    static Reply toolUse(std::string name, nlohmann::json input, std::string before = {});
    // A call of claude's Bash tool.
    static Reply bash(std::string command, std::string description);
    // An error answer with the status and an Anthropic error body carrying the message.
    static Reply failure(int status, std::string message);
    // No answer until the server stops or the caller goes away: a turn that keeps thinking.
    static Reply hold();
  };

  struct Request {
    std::string target; // with its query, such as "/v1/messages?beta=true"
    std::map<std::string, std::string> headers;
    nlohmann::json body; // null when it was no JSON
  };

  explicit FakeAnthropicProvider(Executor executor);
  ~FakeAnthropicProvider();
  FakeAnthropicProvider(const FakeAnthropicProvider &) = delete;
  FakeAnthropicProvider &operator=(const FakeAnthropicProvider &) = delete;

  // Listens on 127.0.0.1; returns the port.
  std::uint16_t start();
  void stop();
  // "http://127.0.0.1:<port>": claude appends "/v1/messages" itself.
  std::string baseURL() const;
  // ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY for a claude talking to this stand-in.
  std::map<std::string, std::string> environment() const;

  void enqueue(Reply reply);
  Reply fallback = Reply::text("Done.");
  Reply sideReply = Reply::text("Test session");

  // The message requests received so far, oldest first.
  const std::vector<Request> &requests() const;
  // Requests being held open now.
  std::size_t held() const;
  // The text of every tool result in the last message of every request, oldest first: what a
  // tool call gave back, as claude told the model.
  std::vector<std::string> toolResults() const;

  // The body of the streamed answer for a reply; `number` counts the replies served, from 1.
  static std::string eventStream(const Reply &reply, int number, const std::string &model);

  // Writes claude's `.claude.json` into `home` with the first-run steps done (onboarding, the
  // dummy key accepted) and `projects` trusted, so that claude in a terminal starts straight at
  // its prompt.
  static void writeClaudeState(const std::filesystem::path &home,
                               const std::vector<std::filesystem::path> &projects = {});

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalHookServer> server_;
};

} // namespace kestro::testing
