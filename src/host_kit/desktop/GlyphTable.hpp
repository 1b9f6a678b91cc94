#pragma once

// The symbol glyphs the windows draw on icon squares. The pages name them by the code points of
// the system icon font they were designed with; this table maps each one to the glyph of the
// icon font installed here (FontAwesome).

#include <optional>
#include <string>
#include <string_view>

namespace kestro::GlyphTable {

// Code points the pages use.
inline constexpr char32_t settings = 0xE713;
inline constexpr char32_t add = 0xE710;
inline constexpr char32_t phone = 0xE8EA;
inline constexpr char32_t info = 0xE946;

// The FontAwesome code point for a designed one; absent for one the table does not know.
std::optional<char32_t> fontAwesome(char32_t designed);

// A designed glyph as the UTF-8 text the pages carry in a row or sidebar item.
std::string text(char32_t designed);
// The UTF-8 text of the FontAwesome glyph for such a text (one code point); the text itself
// when it is not one code point the table knows.
std::string drawn(std::string_view designedText);

} // namespace kestro::GlyphTable
