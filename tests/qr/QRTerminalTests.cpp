/*
 * Checks the terminal renderings of a symbol in two ways: against strings written out by hand, and
 * by parsing the output back into a grid of dark modules. That grid is compared with the symbol
 * module by module, quiet zone included, and then handed to zbar for scanning. Each text line
 * carries two module rows, so a picture with an odd number of rows ends in a spare half row, which
 * has to be dropped before the comparison. Plain and coloured output have separate parsers because
 * one encodes modules in the choice of character and the other in the colours.
 */
#include "qr/QRTerminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qr/ZbarReader.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// A trailing newline yields a final empty string, and empty input yields one empty line. On the
// last line, end is npos and substr clamps the huge count to what is left.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return lines;
    }
    start = end + 1;
  }
}

// Splits a line of half blocks and blanks into its characters.
std::vector<std::string> cells(const std::string &line) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < line.size();) {
    // The block characters take three bytes each in UTF-8, so any byte that is not a space is
    // taken as the start of a three-byte cell.
    const std::size_t length = line[i] == ' ' ? 1 : 3;
    result.push_back(line.substr(i, length));
    i += length;
  }
  return result;
}

// Turns a rendering back into dark modules, quiet zone included.
testing::ModuleGrid picture(const std::string &rendering, bool invert) {
  testing::ModuleGrid rows;
  for (const auto &line : splitLines(rendering)) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (const auto &cell : cells(line)) {
      const bool upperLit = cell == "\u2588" || cell == "\u2580";
      const bool lowerLit = cell == "\u2588" || cell == "\u2584";
      EXPECT_TRUE(upperLit || lowerLit || cell == " ") << "unexpected character " << cell;
      // Lit halves are light modules normally and dark ones when inverted. An upper half block
      // without inversion gives upper false (light) and lower true (dark).
      upper.push_back(upperLit == invert);
      lower.push_back(lowerLit == invert);
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  // Right only for an odd row count: 25 rows are drawn on 13 lines, which parse back to 26 rows.
  rows.pop_back(); // the half line below the picture
  return rows;
}

// Modules are stored row by row. Nine of them are few enough to work out the expected renderings
// by hand.
QRCode handMade() {
  // #.#
  // .#.
  // ##.
  QRCode code;
  code.version = 1;
  code.size = 3;
  code.modules = {1, 0, 1, 0, 1, 0, 1, 1, 0};
  return code;
}

TEST(QRTerminal, HalfBlocksPairRowsAndMapColumns) {
  struct Case {
    int quietZone;
    bool invert;
    std::string expected;
  };
  // With quiet zone 1, the first line pairs a light row with light, dark, light, dark, light,
  // giving full and upper blocks in turn. The fifth row has nothing beneath it, hence the upper
  // halves at the end. A negative quiet zone must render like zero.
  const std::vector<Case> cases{
      {1, false, "█▀█▀█\n█▀ ██\n▀▀▀▀▀"},
      {1, true, " ▄ ▄ \n ▄█  \n     "},
      {0, false, "▄▀▄\n  ▀"},
      {-3, false, "▄▀▄\n  ▀"},
      {0, true, "▀▄▀\n▀▀ "},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QRTerminal::render(handMade(), c.quietZone, c.invert), c.expected)
        << "quiet zone " << c.quietZone << (c.invert ? ", inverted" : "");
  }
}

TEST(QRTerminal, VersionOneWithQuietZoneTwo) {
  const auto code = QRCode::encode("kestro", ErrorCorrection::low);
  ASSERT_EQ(code.size, 21);
  for (const bool invert : {false, true}) {
    const std::string rendering = QRTerminal::render(code, 2, invert);
    EXPECT_NE(rendering.back(), '\n');
    const auto lines = splitLines(rendering);
    // 21 modules plus 2 on each side make 25 columns and 25 rows, and 25 rows need 13 lines.
    ASSERT_EQ(lines.size(), 13U);
    for (const auto &line : lines) {
      EXPECT_EQ(cells(line).size(), 25U);
    }
    const auto all = [](const std::string &line, const std::string &cell) {
      const auto parts = cells(line);
      return std::all_of(parts.begin(), parts.end(), [&](const auto &c) { return c == cell; });
    };
    // The first line holds both rows of the top quiet zone, so its cells are lit in full. The last
    // holds only the 25th row, so just the upper halves are lit.
    EXPECT_TRUE(all(lines.front(), invert ? " " : "\u2588")) << lines.front();
    EXPECT_TRUE(all(lines.back(), invert ? " " : "\u2580")) << lines.back();
  }
  // Without a quiet zone the first line is the finder's top two rows: dark, then dark over
  // light five times, then dark.
  const auto first = splitLines(QRTerminal::render(code, 0, false)).front();
  // The finder is 7 cells wide but 17 bytes long: two spaces and five blocks of three bytes.
  EXPECT_EQ(first.substr(0, 17), " ▄▄▄▄▄ ");
}

TEST(QRTerminal, RenderingReadsBackAndDecodes) {
  testing::TempDir folder("kestro-qr-terminal");
  const std::string link = "kestro://pair?relay=wss://relay.kestro.example/v1&code=7KQ2-M9XD"
                           "&agent=0f8fad5b-d9cb-469f-a165-70867728950e"
                           "&pk=q2v8Xh1NwRkzLZ0sYb3eUq7mC4pJtA9fVgGd6HiOE5s";
  // Both elements must be std::string for the braced list to have a single type.
  for (const std::string &text : {std::string("kestro"), link}) {
    const auto code = QRCode::encode(text, ErrorCorrection::low);
    for (const bool invert : {false, true}) {
      const auto grid = picture(QRTerminal::render(code, 2, invert), invert);
      // Fatal, because the loops below index the grid by these dimensions.
      ASSERT_EQ(grid.size(), static_cast<std::size_t>(code.size + 4));
      // The picture is the symbol with two light modules all round.
      for (int y = -2; y < code.size + 2; ++y) {
        // Coordinates run outside the symbol on purpose: code(x, y) has to report light there to
        // match the quiet zone.
        for (int x = -2; x < code.size + 2; ++x) {
          ASSERT_EQ(grid[static_cast<std::size_t>(y + 2)][static_cast<std::size_t>(x + 2)],
                    code(x, y))
              << x << "," << y << (invert ? ", inverted" : "");
        }
      }
      EXPECT_EQ(testing::readWithZbar(grid, folder.path()), text);
    }
  }
}

// Turns a coloured rendering back into dark modules: each cell is an upper half block painted
// with the colours last set on its line, foreground above and background below.
testing::ModuleGrid colouredPicture(const std::string &rendering) {
  testing::ModuleGrid rows;
  for (const auto &line : splitLines(rendering)) {
    // Without the closing reset, the colours would spill into the rest of the terminal line.
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
    std::vector<bool> upper;
    std::vector<bool> lower;
    // Declared per line, so a line that relies on colours set by the previous one fails.
    std::optional<bool> foreground;
    std::optional<bool> background;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "\x1b[") == 0) {
        const std::size_t end = line.find('m', i);
        const std::string code = line.substr(i + 2, end - i - 2);
        if (code != "0") {
          // For "38;5;16" this is dark and goes to the foreground. The leading semicolon keeps a
          // colour such as 116 from matching.
          const bool dark = code.ends_with(";5;16");
          EXPECT_TRUE(dark || code.ends_with(";5;231")) << code;
          (code.starts_with("38;") ? foreground : background) = dark;
        }
        i = end + 1;
        continue;
      }
      EXPECT_EQ(line.substr(i, 3), "\u2580");
      EXPECT_TRUE(foreground && background) << "a cell before both colours are set";
      // The check above does not stop the test, so a missing colour falls back to light instead of
      // reading an empty optional.
      upper.push_back(foreground.value_or(false));
      lower.push_back(background.value_or(false));
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  // The spare half row is kept here, unlike in picture, so that the caller can check that it is
  // light.
  return rows;
}

TEST(QRTerminal, ColouredRenderingPaintsBothModuleKindsAndDecodes) {
  testing::TempDir folder("kestro-qr-coloured");
  const std::string link = "kestro://pair?relay=wss://relay.kestro.example/v1&code=7KQ2-M9XD";
  const auto code = QRCode::encode(link, ErrorCorrection::low);
  const std::string rendering = QRTerminal::renderColoured(code, 4);
  EXPECT_NE(rendering.back(), '\n');
  auto grid = colouredPicture(rendering);
  // An odd number of rows leaves one light half row below the picture.
  ASSERT_EQ(grid.size(), static_cast<std::size_t>(code.size + 8 + 1));
  EXPECT_TRUE(std::none_of(grid.back().begin(), grid.back().end(), [](bool d) { return d; }));
  grid.pop_back();
  for (int y = -4; y < code.size + 4; ++y) {
    for (int x = -4; x < code.size + 4; ++x) {
      ASSERT_EQ(grid[static_cast<std::size_t>(y + 4)][static_cast<std::size_t>(x + 4)], code(x, y))
          << x << "," << y;
    }
  }
  EXPECT_EQ(testing::readWithZbar(grid, folder.path()), link);
}

} // namespace
} // namespace kestro
