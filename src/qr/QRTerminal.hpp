#pragma once

// QR symbols drawn as text with half-block characters: each text line carries two module rows,
// so the symbol stays roughly square in a terminal.

#include <string>

#include "qr/QRCode.hpp"

namespace kestro::QRTerminal {

// The symbol surrounded by `quietZone` modules (negative counts as 0), lines separated by "\n"
// and no line feed after the last. Without `invert`, light and quiet-zone modules are drawn lit
// (for light text on a dark background); with it, dark modules are lit instead.
std::string render(const QRCode &code, int quietZone, bool invert);

// The symbol for a terminal whose colours are unknown: every cell is an upper half block whose
// foreground paints the upper module and whose background paints the lower one, with explicit
// colours for both kinds of module (black 16 and white 231 of the 256-colour palette, which
// themes leave alone), so it reads the same on light and dark themes. The quiet zone is painted
// light. Each line ends by resetting the colours.
std::string renderColoured(const QRCode &code, int quietZone);

} // namespace kestro::QRTerminal
