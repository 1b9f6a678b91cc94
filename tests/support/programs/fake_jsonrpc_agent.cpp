// A small JSON-RPC agent on its standard streams, for tests of the JSON-RPC peer against a
// real child process. One message per line; requests it understands:
//   "echo"    answers with its params
//   "ask"     first sends the notification "host/progress", then the request "host/confirm"
//             (id "agent-1") to the host, and answers with {"confirmed": <host's result>}
//   "garbage" writes a line that is not JSON, then answers true
//   "slow"    is never answered
//   "exit"    ends the process at once with exit code 3, unanswered
// Notifications are ignored. The end of standard input ends the process with exit code 0.

#include <cstdlib>
#include <iostream>
#include <string>

#include "connector_kit/rpc/JSONValue.hpp"

using kestro::JSONValue;

namespace {

void write(const JSONValue &message) {
  std::cout << message.acpLineOrThrow() << '\n' << std::flush;
}

void answer(const JSONValue &id, JSONValue result) {
  write(JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

// Reads lines until the response to `id` arrives; other messages are ignored meanwhile.
JSONValue awaitResponse(const std::string &id) {
  std::string line;
  while (std::getline(std::cin, line)) {
    JSONValue message = JSONValue::parse(line);
    const JSONValue *got = message["id"];
    if (got && got->stringValue() && *got->stringValue() == id && !message["method"]) {
      const JSONValue *result = message["result"];
      return result ? *result : JSONValue();
    }
  }
  std::exit(4);
}

} // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    JSONValue message;
    try {
      message = JSONValue::parse(line);
    } catch (const std::exception &) {
      continue;
    }
    const JSONValue *method = message["method"];
    const JSONValue *id = message["id"];
    if (!method || !method->stringValue() || !id) {
      continue;
    }
    const std::string &name = *method->stringValue();
    const JSONValue params = message["params"] ? *message["params"] : JSONValue();
    if (name == "echo") {
      answer(*id, params);
    } else if (name == "ask") {
      write(JSONValue::object({{"jsonrpc", "2.0"},
                               {"method", "host/progress"},
                               {"params", JSONValue::object({{"step", 1}})}}));
      write(JSONValue::object(
          {{"id", "agent-1"}, {"jsonrpc", "2.0"}, {"method", "host/confirm"}, {"params", params}}));
      JSONValue confirmed = awaitResponse("agent-1");
      answer(*id, JSONValue::object({{"confirmed", confirmed}}));
    } else if (name == "garbage") {
      std::cout << "this is not json\n" << std::flush;
      answer(*id, true);
    } else if (name == "exit") {
      std::exit(3);
    }
  }
  return 0;
}
