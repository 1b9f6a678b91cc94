#pragma once

// The symbol glyphs of the windows. Layouts name each symbol by its code point in the
// system icon font they were drawn for; here every such code point has its glyph in the
// "FontAwesome" face, so all symbols come from one installed font.

#include <optional>
#include <string>

namespace kestro {

namespace LayoutGlyph {
inline constexpr char32_t settings = 0xE713;
inline constexpr char32_t add = 0xE710;
inline constexpr char32_t phone = 0xE8EA;
inline constexpr char32_t info = 0xE946;
inline constexpr char32_t refresh = 0xE895;
inline constexpr char32_t document = 0xE8A5;
inline constexpr char32_t folder = 0xE8B7;
inline constexpr char32_t globe = 0xE774;
inline constexpr char32_t help = 0xE897;
inline constexpr char32_t lock = 0xE72E;
inline constexpr char32_t warning = 0xE7BA;
inline constexpr char32_t power = 0xE7E8;
inline constexpr char32_t autostart = 0xE7C4;
inline constexpr char32_t program = 0xE756;
inline constexpr char32_t hooks = 0xE83E;
inline constexpr char32_t openTerminal = 0xE8A7;
inline constexpr char32_t more = 0xE712;
inline constexpr char32_t ownAgent = 0xE90F;
inline constexpr char32_t relay = 0xE71B;
inline constexpr char32_t watch = 0xE916;
inline constexpr char32_t date = 0xE787;
inline constexpr char32_t remove = 0xE74D;
} // namespace LayoutGlyph

// The FontAwesome code point drawn for a layout's symbol; absent for one the table lacks.
std::optional<char32_t> fontAwesomeGlyph(char32_t layoutCodePoint);

// The same as UTF-8 text (empty for an unknown symbol).
std::string fontAwesomeText(char32_t layoutCodePoint);

} // namespace kestro
