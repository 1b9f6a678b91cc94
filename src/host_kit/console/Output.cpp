/*
 * Connects the console's messages to the standard streams through a set of replaceable functions.
 * Line output replaces control characters before it is written, while raw text, JSON and the
 * confirmation prompt go out as given. Failed writes to standard output are not returned to the
 * caller but kept in two process-wide atomics, to be asked for afterwards.
 */
#include "host_kit/console/Output.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/Console.hpp"
#include "platform/PseudoTerminalSpawn.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// Set once a write to standard output failed because its reader went away.
std::atomic<bool> outputReaderGone{false};
// The error of the first write to standard output that failed for another reason (a full disk).
std::atomic<int> outputWriteError{0};

// A vanished reader is kept apart from real write errors. The exchange succeeds only while the
// stored value is 0, so the first error stays and later ones do not overwrite it.
void noteFailedOutputWrite(int code) {
  if (code == EPIPE) {
    outputReaderGone = true;
  } else if (code != 0) {
    int none = 0;
    outputWriteError.compare_exchange_strong(none, code);
  }
}

} // namespace

int ConsoleIO::failedOutputWrite() { return outputWriteError.load(); }

ConsoleIO ConsoleIO::live() {
  ConsoleIO io;
  io.writeOutput = [](std::string_view text) {
    // The stream may buffer, so a full disk or closed pipe can show up only at the flush; both
    // places therefore record the error, reading errno straight after the call.
    if (std::fwrite(text.data(), 1, text.size(), stdout) < text.size()) {
      noteFailedOutputWrite(errno);
    }
  };
  io.writeError = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  io.flushOutput = [] {
    if (std::fflush(stdout) != 0) {
      noteFailedOutputWrite(errno);
    }
  };
  io.outputClosed = [] { return outputReaderGone.load(); };
  // None means that input ended or failed before a line was read; an empty line comes back as an
  // empty string.
  io.readLine = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) {
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  };
  io.inputIsTerminal = System::isTerminal(0);
  io.outputIsTerminal = System::isTerminal(1);
  io.outputColumns = io.outputIsTerminal ? System::terminalSize(1).first : 0;
  return io;
}

std::string Output::displayText(std::string_view text) {
  return text::withControlsReplaced(text, true);
}

void Output::print(std::string_view line) const { io_.writeOutput(displayText(line) + "\n"); }

// Neither replaces control characters nor adds a line feed: text from outside has to go through
// `displayText` first. Unlike `print`, it flushes at once.
void Output::write(std::string_view text) const {
  io_.writeOutput(text);
  io_.flushOutput();
}

void Output::ok(std::string_view message) const { print("✓ " + std::string(message)); }

void Output::note(std::string_view message) const { print("! " + std::string(message)); }

void Output::error(std::string_view message) const {
  io_.writeError("kestro：" + displayText(message) + "\n");
}

void Output::errorLine(std::string_view line) const { io_.writeError(displayText(line) + "\n"); }

void Output::json(const Json &value) const {
  std::optional<std::string> line;
  try {
    // The line is encoded whole before anything is written, so a value that cannot be encoded
    // leaves no partial JSON.
    line = ProtocolJSON::encode(value);
  } catch (const std::exception &) {
  }
  if (line) {
    io_.writeOutput(*line + "\n");
  }
  io_.flushOutput();
}

bool Output::confirm(std::string_view prompt) const {
  // Without a terminal nobody can answer, so this counts as a refusal and nothing is read from the
  // input.
  if (!io_.inputIsTerminal) {
    error(std::string(prompt) + " 不在终端里，加 --yes 确认");
    return false;
  }
  io_.writeOutput(std::string(prompt) + " 输入 yes 确认：");
  // The prompt ends without a line feed, so it could stay in the buffer while the program waits
  // for the answer.
  io_.flushOutput();
  std::optional<std::string> answer = io_.readLine();
  if (!answer) {
    return false;
  }
  std::string_view text = *answer;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  // Only the full word counts: " Yes" passes once trimmed, while "y" or an empty line declines.
  if (text.size() != 3) {
    return false;
  }
  return text::asciiEqualsIgnoringCase(text, "yes");
}

} // namespace kestro
