#pragma once

// Lines on the standard streams of a tools process: one whole line per write, and standard
// input as a stream of lines read by a thread of its own.

#include <cstdio>
#include <string>

#include "async/AsyncQueue.hpp"

namespace kestro::tools::StandardIO {

// Appends a line feed and writes the line in one write; a failed write is ignored.
void writeLine(const std::string &text, std::FILE *stream);
// The lines of standard input without their line ends; the stream finishes at end of input.
AsyncQueue<std::string> inputLines();

} // namespace kestro::tools::StandardIO
