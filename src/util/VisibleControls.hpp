#pragma once

// One field of text from outside (a phone's name, an agent's name, a relay's error) shown on one
// row of the console, the tray menu or a window: a line feed in it must not start a row of its
// own that looks like ours, nor any other control character steer what shows it.

#include <string>
#include <string_view>

namespace kestro::text {

// The text as repaired UTF-8 with each control character written out visibly: line feed,
// carriage return and tab as "\n", "\r" and "\t", any other C0 control and DEL as "\x1b" (two
// lower-case hex digits), a C1 control as "\u009b", and the line and paragraph separators as
// "\u2028" and "\u2029". Everything else, a backslash included, stays as it is.
std::string visibleControls(std::string_view text);

} // namespace kestro::text
