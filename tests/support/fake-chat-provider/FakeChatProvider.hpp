#pragma once

// A stand-in for an OpenAI-compatible chat-completions backend, so that tests run the real `pi`
// and `opencode` offline and without an account. Every POST /v1/chat/completions gets the next
// reply of the script: a whole stream of server-sent events (content deltas, a "stop" chunk, a
// usage chunk and "[DONE]"), a call of one of the agent's tools (a tool-call delta and a
// "tool_calls" chunk), an error answer, or a request held open until the server stops (a turn
// that keeps running). When the script has run out, `fallback` answers. With `sideReply` set, a
// request that offers no tools (OpenCode asks for a session title that way) gets that reply and
// leaves the script alone.
//
//   FakeChatProvider provider(executor);
//   provider.start();
//   provider.writePiConfig(agentDirectory);   // models.json and settings.json select it
//   provider.enqueue(FakeChatProvider::Reply::text("Hello."));
//
// The provider lives on the executor it is given: the test keeps that context running while pi
// works.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"

namespace kestro {
class LocalHookServer;
}

namespace kestro::testing {

class FakeChatProvider {
public:
  struct Reply {
    enum class Kind { text, toolCall, failure, hold };
    Kind kind = Kind::text;
    // toolCall: the tool's name, its arguments as JSON, then the text said before the call
    std::vector<std::string> parts;
    int status = 200;
    std::string errorMessage;

    static Reply text(std::vector<std::string> parts) {
      return {Kind::text, std::move(parts), 200, {}};
    }
    static Reply text(const std::string &text) { return Reply::text(std::vector{text}); }
    // A call of the agent's tool `name` with these arguments (a JSON object's text), after
    // `before` as text of the same answer.
    static Reply toolCall(std::string name, std::string arguments, std::string before = "") {
      return {Kind::toolCall, {std::move(name), std::move(arguments), std::move(before)}, 200, {}};
    }
    // An answer with the status and the body {"error":{"message":<message>}}.
    static Reply failure(int status, std::string message) {
      return {Kind::failure, {}, status, std::move(message)};
    }
    // No answer until the server stops.
    static Reply hold() { return {Kind::hold, {}, 200, {}}; }
  };

  explicit FakeChatProvider(Executor executor);
  ~FakeChatProvider();
  FakeChatProvider(const FakeChatProvider &) = delete;
  FakeChatProvider &operator=(const FakeChatProvider &) = delete;

  std::uint16_t start();
  void stop();
  // "http://127.0.0.1:<port>/v1".
  std::string baseURL() const;

  void enqueue(Reply reply);
  Reply fallback = Reply::text("Done.");
  // The answer to every request without tools, when set.
  std::optional<Reply> sideReply;

  // The request bodies received so far, oldest first.
  const std::vector<std::string> &requests() const;
  // Requests being held open now.
  std::size_t held() const;

  // Writes pi's `models.json` (a provider "fake" with the model "m1" at this base URL) and
  // `settings.json` (that provider and model as the defaults) into pi's agent folder.
  void writePiConfig(const std::filesystem::path &agentDirectory) const;
  // Writes OpenCode's `opencode.json` into its configuration folder: a provider "fake" on the
  // OpenAI-compatible SDK at this base URL with the model "m1", the default and small model, and
  // the agent asking before it runs a command or edits a file.
  void writeOpenCodeConfig(const std::filesystem::path &configDirectory) const;

  // The body of a streamed answer made of these content parts.
  static std::string eventStream(const std::vector<std::string> &parts);
  // The body of a streamed call of the tool `name`, after the text `before` when there is one;
  // `callId` names the call.
  static std::string toolCallStream(const std::string &name, const std::string &arguments,
                                    const std::string &callId, const std::string &before = "");

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalHookServer> server_;
};

} // namespace kestro::testing
