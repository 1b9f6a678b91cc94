#pragma once

// Standard streams for the command line held in memory: what it writes, and the lines it may
// read.

#include <deque>
#include <memory>
#include <string>

#include "host_kit/console/Output.hpp"

namespace kestro::testing {

struct CapturedConsole {
  struct Streams {
    std::string output;
    std::string error;
    std::deque<std::string> input;
    int reads = 0;
    // The reader of standard output has gone: what is written is lost.
    bool outputGone = false;
  };
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  // The width of the terminal when `output(true)`; 0 for unknown.
  int columns = 0;

  Output output(bool terminal = false) const {
    ConsoleIO io;
    io.writeOutput = [s = streams](std::string_view text) {
      if (!s->outputGone) {
        s->output += text;
      }
    };
    io.outputClosed = [s = streams] { return s->outputGone; };
    io.writeError = [s = streams](std::string_view text) { s->error += text; };
    io.flushOutput = [] {};
    io.readLine = [s = streams]() -> std::optional<std::string> {
      ++s->reads;
      if (s->input.empty()) {
        return std::nullopt;
      }
      std::string line = s->input.front();
      s->input.pop_front();
      return line;
    };
    io.inputIsTerminal = terminal;
    io.outputIsTerminal = terminal;
    io.outputColumns = terminal ? columns : 0;
    return Output(io);
  }
  const std::string &out() const { return streams->output; }
  const std::string &err() const { return streams->error; }
};

} // namespace kestro::testing
