#pragma once

// The command-line form of an argument vector, as a Windows program's start-up code splits it
// again: pure text, used wherever a Windows command line is built or stored.

#include <string>
#include <string_view>
#include <vector>

namespace kestro::WindowsCommandLine {

// One argument in command-line form: unchanged when it is not empty and holds no space, tab,
// line feed or double quote; otherwise in double quotes, with the backslashes before an
// embedded or the closing double quote doubled and each embedded double quote escaped.
std::string quote(std::string_view argument);

// Every argument quoted, joined with single spaces; the program is the first and is quoted like
// any other. No arguments give the empty string.
std::string build(const std::vector<std::string> &arguments);

} // namespace kestro::WindowsCommandLine
