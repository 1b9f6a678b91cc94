#pragma once

// Line breaking that keeps words whole. A toolkit's word wrap may break Chinese text between any
// two characters, splitting a word such as "粘贴" over two lines; here lines break only between
// words (found with the Unicode dictionary segmentation), never before closing punctuation nor
// after opening punctuation, and a line is filled as far as its width allows.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The lines of `text` for `width` pixels, each measured with `measure` (its width in pixels).
// A word wider than a line gets a line of its own; line feeds in the text are kept.
std::vector<std::string> wrapWords(std::string_view text, int width,
                                   const std::function<int(std::string_view)> &measure);

} // namespace kestro
