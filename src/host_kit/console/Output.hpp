#pragma once

// How every command word speaks to the user: successes on standard output after "✓ ", notices
// after "! ", errors on standard error after "kestro："; one-line JSON with sorted keys and "/"
// not escaped; and a typed confirmation that only a terminal can give.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

// The standard streams as the command line uses them; tests put their own in.
struct ConsoleIO {
  std::function<void(std::string_view)> writeOutput;
  std::function<void(std::string_view)> writeError;
  std::function<void()> flushOutput;
  // One line of standard input without its line end; none at the end of input.
  std::function<std::optional<std::string>()> readLine;
  bool inputIsTerminal = false;
  bool outputIsTerminal = false;
  // How many columns the terminal on standard output has; 0 when unknown or not a terminal.
  int outputColumns = 0;
  // Whether the reader of standard output has gone (a write failed with a broken pipe); none
  // counts as never.
  std::function<bool()> outputClosed;

  // This process's standard streams.
  static ConsoleIO live();
  // The error code of the first write to this process's standard output that was lost for
  // another reason than a reader that went away (a full disk, say); 0 when none was.
  static int failedOutputWrite();
};

class Output {
public:
  explicit Output(ConsoleIO io = ConsoleIO::live()) : io_(std::move(io)) {}

  // Lines and messages carry text from outside (a relay, a phone, a download server), so a
  // terminal must not take part of it for a command (a title, the clipboard, the cursor): every
  // control character other than a line feed or a tab becomes U+FFFD, and bytes that are not
  // UTF-8 are repaired. Colour and style sequences (ESC "[" … "m"), which the pairing screen
  // draws its code with, stay.
  static std::string displayText(std::string_view text);

  // A plain line on standard output (`displayText`).
  void print(std::string_view line) const;
  // Text as it stands (no line feed added), then standard output is flushed.
  void write(std::string_view text) const;
  void ok(std::string_view message) const;
  void note(std::string_view message) const;
  void error(std::string_view message) const;
  // A line on standard error (`displayText`), without the program's prefix.
  void errorLine(std::string_view line) const;
  // One compact line of a JSON value; nothing at all when it cannot be encoded (a non-finite
  // number). Standard output is flushed either way.
  void json(const Json &value) const;
  template <typename T> void json(const T &value) const {
    std::optional<Json> encoded;
    try {
      encoded = toJSONValue(value);
    } catch (const std::exception &) {
    }
    if (encoded) {
      json(*encoded);
    } else {
      io_.flushOutput();
    }
  }
  // The same for a map of text keys to JSON values.
  void jsonObject(const Json::object_t &object) const { json(Json(object)); }

  // Asks for the word "yes" on a terminal: prompt + " 输入 yes 确认：", then one line, trimmed
  // of blanks and tabs and compared without letter case. Off a terminal it reads nothing, says
  // so on standard error and answers false.
  bool confirm(std::string_view prompt) const;

  bool stdinIsTerminal() const { return io_.inputIsTerminal; }
  bool stdoutIsTerminal() const { return io_.outputIsTerminal; }
  bool interactive() const { return io_.inputIsTerminal && io_.outputIsTerminal; }
  int outputColumns() const { return io_.outputColumns; }
  // Whether what is written to standard output no longer reaches anyone (`kestro logs -f | head`
  // after head has ended): a word that would go on writing forever stops then.
  bool outputClosed() const { return io_.outputClosed && io_.outputClosed(); }

private:
  ConsoleIO io_;
};

} // namespace kestro
