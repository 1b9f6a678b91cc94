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

} // namespace kestro::QRTerminal
