#pragma once

// A stand-in for an OpenAI-compatible chat-completions backend, so that tests run the real `pi`
// offline and without an account. Every POST /v1/chat/completions gets the next reply of the
// script: a whole stream of server-sent events (content deltas, a "stop" chunk, a usage chunk
// and "[DONE]"), an error answer, or a request held open until the server stops (a turn that
// keeps running). When the script has run out, `fallback` answers.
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
    enum class Kind { text, failure, hold };
    Kind kind = Kind::text;
    std::vector<std::string> parts;
    int status = 200;
    std::string errorMessage;

    static Reply text(std::vector<std::string> parts) {
      return {Kind::text, std::move(parts), 200, {}};
    }
    static Reply text(const std::string &text) { return Reply::text(std::vector{text}); }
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

  // The request bodies received so far, oldest first.
  const std::vector<std::string> &requests() const;
  // Requests being held open now.
  std::size_t held() const;

  // Writes pi's `models.json` (a provider "fake" with the model "m1" at this base URL) and
  // `settings.json` (that provider and model as the defaults) into pi's agent folder.
  void writePiConfig(const std::filesystem::path &agentDirectory) const;

  // The body of a streamed answer made of these content parts.
  static std::string eventStream(const std::vector<std::string> &parts);

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalHookServer> server_;
};

} // namespace kestro::testing
