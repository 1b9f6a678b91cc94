/*
 * Builds one command line by quoting each argument on its own and joining the results with spaces.
 */
#include "platform/WindowsCommandLine.hpp"

namespace kestro::WindowsCommandLine {

std::string quote(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslash run is doubled and one more escapes the quote: a\"b becomes "a\\\"b".
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string build(const std::vector<std::string> &arguments) {
  std::string line;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) {
      line.push_back(' ');
    }
    line += quote(arguments[index]);
  }
  return line;
}

} // namespace kestro::WindowsCommandLine
