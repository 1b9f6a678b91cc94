/*
 * Checks the QR encoder stage by stage and then as a whole. Tables, Reed-Solomon remainders and
 * data codewords are compared with known values, the chosen version with the capacity table, and
 * finished symbols by reading modules back at known places. The penalty and mask tests fill a
 * Matrix directly and compare the quick counters with slower ones. Random trials use fixed seeds,
 * so a reported trial number can be run again.
 */
#include "qr/QRCode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qr/ByteCapacity.hpp"
#include "qr/QRCodeInternals.hpp"

namespace kestro {
namespace {

using namespace qr_internal;
using testing::capacity;

// The bytes run through a to z and start over, so a given length yields the same payload on each
// call; most callers care only about the length.
std::vector<std::uint8_t> payload(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string &text) { return {text.begin(), text.end()}; }

// Format information of the standard's table, indexed by level (L, M, Q, H) and mask.
constexpr std::array<std::array<const char *, 8>, 4> standardFormatBits{{
    {"111011111000100", "111001011110011", "111110110101010", "111100010011101", "110011000101111",
     "110001100011000", "110110001000001", "110100101110110"},
    {"101010000010010", "101000100100101", "101111001111100", "101101101001011", "100010111111001",
     "100000011001110", "100111110010111", "100101010100000"},
    {"011010101011111", "011000001101000", "011111100110001", "011101000000110", "010010010110100",
     "010000110000011", "010111011011010", "010101111101101"},
    {"001011010001001", "001001110111110", "001110011100111", "001100111010000", "000011101100010",
     "000001001010101", "000110100001100", "000100000111011"},
}};

TEST(QRCodeTables, FormatAndVersionBitsMatchTheStandard) {
  for (const ErrorCorrection level : allErrorCorrections) {
    for (int mask = 0; mask < 8; ++mask) {
      // Read in base 2, the leftmost character is bit 14. Using the level as an index relies on
      // the enumerators being numbered 0 to 3 in the order L, M, Q, H.
      const int expected =
          std::stoi(standardFormatBits[static_cast<std::size_t>(level)][mask], nullptr, 2);
      EXPECT_EQ(formatBits(level, mask), expected)
          << "level " << static_cast<int>(level) << " mask " << mask;
    }
  }
  // Entry 0 belongs to version 7, the first that carries version information. The upper six of the
  // 18 bits are the version itself: 0x07C94 >> 12 is 7 and 0x28C69 >> 12 is 40.
  const std::array<int, 34> versionInfo{
      0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847, 0x0E60D, 0x0F928,
      0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6, 0x15683, 0x168C9, 0x177EC, 0x18EC4,
      0x191E1, 0x1AFAB, 0x1B08E, 0x1CC1A, 0x1D33F, 0x1ED75, 0x1F250, 0x209D5, 0x216F0,
      0x228BA, 0x2379F, 0x24B0B, 0x2542E, 0x26A64, 0x27541, 0x28C69};
  for (int version = 7; version <= 40; ++version) {
    EXPECT_EQ(versionBits(version), versionInfo[static_cast<std::size_t>(version - 7)])
        << "version " << version;
  }
}

TEST(QRCodeTables, AlignmentPositionsAndCodewordCountsMatchTheStandard) {
  // Entry i belongs to version i + 1. Version 1 has no alignment pattern, hence the empty first
  // list.
  const std::vector<std::vector<int>> centres{
      {},
      {6, 18},
      {6, 22},
      {6, 26},
      {6, 30},
      {6, 34},
      {6, 22, 38},
      {6, 24, 42},
      {6, 26, 46},
      {6, 28, 50},
      {6, 30, 54},
      {6, 32, 58},
      {6, 34, 62},
      {6, 26, 46, 66},
      {6, 26, 48, 70},
      {6, 26, 50, 74},
      {6, 30, 54, 78},
      {6, 30, 56, 82},
      {6, 30, 58, 86},
      {6, 34, 62, 90},
      {6, 28, 50, 72, 94},
      {6, 26, 50, 74, 98},
      {6, 30, 54, 78, 102},
      {6, 28, 54, 80, 106},
      {6, 32, 58, 84, 110},
      {6, 30, 58, 86, 114},
      {6, 34, 62, 90, 118},
      {6, 26, 50, 74, 98, 122},
      {6, 30, 54, 78, 102, 126},
      {6, 26, 52, 78, 104, 130},
      {6, 30, 56, 82, 108, 134},
      {6, 34, 60, 86, 112, 138},
      {6, 30, 58, 86, 114, 142},
      {6, 34, 62, 90, 118, 146},
      {6, 30, 54, 78, 102, 126, 150},
      {6, 24, 50, 76, 102, 128, 154},
      {6, 28, 54, 80, 106, 132, 158},
      {6, 32, 58, 84, 110, 136, 162},
      {6, 26, 54, 82, 110, 138, 166},
      {6, 30, 58, 86, 114, 142, 170},
  };
  // Total codewords and remainder bits per version.
  const std::array<int, 40> totalCodewords{
      26,   44,   70,   100,  134,  172,  196,  242,  292,  346,  404,  466,  532,  581,
      655,  733,  815,  901,  991,  1085, 1156, 1258, 1364, 1474, 1588, 1706, 1828, 1921,
      2051, 2185, 2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};
  // Modules left over once whole codewords are placed. Version 2 has 44 codewords and 7 such bits,
  // so 44 * 8 + 7 = 359 data modules.
  const auto remainderBits = [](int version) {
    if (version == 1 || (version >= 7 && version <= 13) || version >= 35) {
      return 0;
    }
    if (version <= 6) {
      return 7;
    }
    return (version >= 21 && version <= 27) ? 4 : 3;
  };
  for (int version = 1; version <= 40; ++version) {
    const auto index = static_cast<std::size_t>(version - 1);
    EXPECT_EQ(alignmentPatternPositions(version), centres[index]) << "version " << version;
    EXPECT_EQ(numRawDataModules(version), totalCodewords[index] * 8 + remainderBits(version))
        << "version " << version;
  }
}

TEST(QRCodeTables, ReedSolomonMatchesWorkedExamples) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> ecc;
  };
  const std::vector<Case> cases{
      // "01234567" at 1-M, the standard's own example.
      {{0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC,
        0x11},
       {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}},
      // "HELLO WORLD" at 1-M.
      {{32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17},
       {196, 35, 39, 119, 235, 215, 231, 226, 93, 23}},
  };
  for (const auto &c : cases) {
    // The divisor has degree 10 because version 1 at M holds 26 codewords, 16 of them data, which
    // leaves ten for error correction.
    EXPECT_EQ(reedSolomonRemainder(c.data, reedSolomonDivisor(10)), c.ecc);
  }
}

TEST(QRCodeData, CodewordsAreModeCountDataTerminatorAndAlternatingPads) {
  // The bits are mode 0100, count 00000010, 0x48, 0x69 and terminator 0000, which pack into 40 24
  // 86 90. The pads EC and 11 then alternate until the 19 data codewords are full.
  const std::string hi = "Hi";
  const std::vector<std::uint8_t> expected{0x40, 0x24, 0x86, 0x90, 0xEC, 0x11, 0xEC,
                                           0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11,
                                           0xEC, 0x11, 0xEC, 0x11, 0xEC};
  EXPECT_EQ(dataCodewords(std::vector<std::uint8_t>(hi.begin(), hi.end()), 1, ErrorCorrection::low),
            expected);

  // A payload that fills version 1 exactly: the terminator ends it and no pad follows.
  const std::string full = "ABCDEFGHIJKLMNOPQ";
  // 4 + 8 + 17 * 8 = 148 bits, and the four terminator bits make exactly 152, or 19 codewords. The
  // half-byte mode shifts everything: 0x41 is the mode with the upper half of the count 0x11, and
  // the last 0x10 is the lower half of 'Q' (0x51) with the terminator.
  const auto codewords =
      dataCodewords(std::vector<std::uint8_t>(full.begin(), full.end()), 1, ErrorCorrection::low);
  ASSERT_EQ(codewords.size(), 19U);
  EXPECT_EQ(codewords[0], 0x41);
  EXPECT_EQ(codewords[1], 0x14);
  EXPECT_EQ(codewords[2], 0x14);
  EXPECT_EQ(codewords[18], 0x10);

  // From version 10 the count takes 16 bits.
  const auto long10 = dataCodewords(payload(256), 10, ErrorCorrection::low);
  EXPECT_EQ(long10[0], 0x40);
  EXPECT_EQ(long10[1], 0x10);
  EXPECT_EQ(long10[2], 0x06);
}

TEST(QRCodeVersion, SmallestVersionThatHoldsThePayloadAtEveryLevel) {
  for (const ErrorCorrection level : allErrorCorrections) {
    for (int version = 1; version <= 40; ++version) {
      // The tested payload fills the version to the last byte, and one byte more must move to the
      // next: at L, 17 bytes stay in version 1 and 18 need version 2.
      const int fits = capacity(level, version);
      const auto code = QRCode::encode(payload(static_cast<std::size_t>(fits)), level, 0);
      EXPECT_EQ(code.version, version) << fits << " bytes, level " << static_cast<int>(level);
      EXPECT_EQ(code.size, 4 * version + 17);
      EXPECT_EQ(code.errorCorrection, level);
      EXPECT_EQ(code.modules.size(), static_cast<std::size_t>(code.size * code.size));
      // Version 40 has no successor; going past it is the subject of the test for payloads that
      // are too long.
      if (version < 40) {
        EXPECT_EQ(QRCode::encode(payload(static_cast<std::size_t>(fits + 1)), level, 0).version,
                  version + 1)
            << fits + 1 << " bytes, level " << static_cast<int>(level);
      }
    }
  }
}

TEST(QRCodeVersion, ShortTextsStayAtTheRequestedLevel) {
  for (const ErrorCorrection level : allErrorCorrections) {
    const auto empty = QRCode::encode("", level);
    EXPECT_EQ(empty.version, 1);
    EXPECT_EQ(empty.errorCorrection, level);
    // Six bytes fit version 1 even at H, which holds seven. The code must still report the
    // requested level and not a stronger one that would also have fitted.
    const auto shortText = QRCode::encode("kestro", level);
    EXPECT_EQ(shortText.version, 1);
    EXPECT_EQ(shortText.errorCorrection, level);
  }
  // The count field widens at version 10: 230 bytes fit version 9 at L, 231 need version 10.
  EXPECT_EQ(QRCode::encode(payload(230), ErrorCorrection::low, 0).version, 9);
  EXPECT_EQ(QRCode::encode(payload(231), ErrorCorrection::low, 0).version, 10);
}

TEST(QRCodeVersion, TooLongPayloadsAreRefusedWithTheLimit) {
  for (const ErrorCorrection level : allErrorCorrections) {
    const int limit = capacity(level, 40);
    EXPECT_EQ(QRCode::encode(payload(static_cast<std::size_t>(limit)), level, 0).version, 40);
    try {
      // No mask is given here, unlike the call that just fits, so the refusal is also checked on
      // the path where the encoder picks the mask.
      QRCode::encode(payload(static_cast<std::size_t>(limit + 1)), level);
      ADD_FAILURE() << "level " << static_cast<int>(level) << " accepted " << limit + 1;
    } catch (const QRCodeError &error) {
      // The error carries both the actual length and the limit for this level, and equality
      // compares them.
      EXPECT_EQ(error, QRCodeError::dataTooLong(limit + 1, limit));
      EXPECT_EQ(error.kind(), QRCodeError::Kind::dataTooLong);
    }
  }
  // The same refusal through a string argument, with the numbers written out instead of taken from
  // the capacity table.
  try {
    QRCode::encode(std::string(2954, 'x'), ErrorCorrection::low);
    ADD_FAILURE() << "2954 bytes accepted";
  } catch (const QRCodeError &error) {
    EXPECT_EQ(error.bytes(), 2954);
    EXPECT_EQ(error.maxBytes(), 2953);
    EXPECT_NE(std::string(error.what()).find("2954"), std::string::npos);
  }
}

TEST(QRCodeMatrix, SubscriptIsFalseOutsideTheSymbol) {
  const auto code = QRCode::encode("kestro", ErrorCorrection::low);
  ASSERT_EQ(code.size, 21);
  EXPECT_TRUE(code(0, 0)); // finder corner
  EXPECT_TRUE(code(20, 0));
  EXPECT_TRUE(code(0, 20));
  // Points just past each edge and far outside. An unchecked index into rows stored one after
  // another would turn (21, 0) into (0, 1), a dark finder module, so the bounds must be tested per
  // coordinate.
  for (const auto &[x, y] : std::vector<std::pair<int, int>>{
           {-1, 0}, {0, -1}, {21, 0}, {0, 21}, {21, 21}, {-1, -1}, {100, 3}}) {
    EXPECT_FALSE(code(x, y)) << x << "," << y;
  }
}

// Reads the 15 format bits from the positions the standard gives them, bit 14 first.
std::string formatAround(const QRCode &code, bool secondCopy) {
  std::string bits;
  for (int i = 14; i >= 0; --i) {
    int x = 0;
    int y = 0;
    if (!secondCopy) {
      if (i <= 5) {
        x = 8, y = i;
      } else if (i <= 7) {
        // The added 1 steps over row 6, which belongs to the timing pattern: bits 6 and 7 sit at y
        // = 7 and 8.
        x = 8, y = i + 1;
      } else if (i == 8) {
        x = 7, y = 8;
      } else {
        // Bit 9 lands on x = 5, past the timing column 6, and bit 14 on x = 0.
        x = 14 - i, y = 8;
      }
    } else if (i <= 7) {
      x = code.size - 1 - i, y = 8;
    } else {
      // Bit 8 is at y = size - 7 and bit 14 on the bottom row. The module just above, at size - 8,
      // is the dark module and not part of the format.
      x = 8, y = code.size - 15 + i;
    }
    bits += code(x, y) ? '1' : '0';
  }
  return bits;
}

TEST(QRCodeMatrix, FormatInformationIsPlacedForEveryLevelAndMask) {
  for (const ErrorCorrection level : allErrorCorrections) {
    for (int mask = 0; mask < 8; ++mask) {
      // Five bytes fit version 1 at each level, so only level and mask vary between the symbols.
      const auto code = QRCode::encode(payload(5), level, mask);
      EXPECT_EQ(code.mask, mask);
      const std::string expected = standardFormatBits[static_cast<std::size_t>(level)][mask];
      EXPECT_EQ(formatAround(code, false), expected);
      EXPECT_EQ(formatAround(code, true), expected);
      EXPECT_TRUE(code(8, code.size - 8)); // the dark module
    }
  }
}

TEST(QRCodeMatrix, VersionInformationFromVersionSeven) {
  // The block is three modules by six. Bit 17 is at (size - 9, 5) and bit 0 at (size - 11, 0), the
  // corner farthest from it; the bottom left copy is the same block with x and y swapped.
  const auto readBlock = [](const QRCode &code, bool bottomLeft) {
    int bits = 0;
    for (int i = 17; i >= 0; --i) {
      const int a = code.size - 11 + i % 3;
      const int b = i / 3;
      bits = bits << 1 | ((bottomLeft ? code(b, a) : code(a, b)) ? 1 : 0);
    }
    return bits;
  };
  // A full payload of each version, 154 and 134 bytes, pins the symbol to exactly that version.
  const int v7 = capacity(ErrorCorrection::low, 7);
  const int v6 = capacity(ErrorCorrection::low, 6);
  // Version information is not masked, so all eight masks must give the same value.
  for (int mask = 0; mask < 8; ++mask) {
    const auto code =
        QRCode::encode(payload(static_cast<std::size_t>(v7)), ErrorCorrection::low, mask);
    ASSERT_EQ(code.version, 7);
    EXPECT_EQ(readBlock(code, false), 0x07C94);
    EXPECT_EQ(readBlock(code, true), 0x07C94);
  }
  // At version 6 the same places hold masked data, which changes with the mask.
  const auto mask0 = QRCode::encode(payload(static_cast<std::size_t>(v6)), ErrorCorrection::low, 0);
  const auto mask1 = QRCode::encode(payload(static_cast<std::size_t>(v6)), ErrorCorrection::low, 1);
  ASSERT_EQ(mask0.version, 6);
  EXPECT_NE(readBlock(mask0, false), readBlock(mask1, false));
  EXPECT_NE(readBlock(mask0, true), readBlock(mask1, true));
}

TEST(QRCodeMatrix, FirstCodewordStartsTheZigzagAtTheBottomRight) {
  // "Hi" begins with codeword 0x40; under mask 0 modules with an even x + y are inverted.
  const auto code = QRCode::encode(bytesOf("Hi"), ErrorCorrection::low, 0);
  // The path climbs a strip two modules wide from the corner, right module first and then left.
  const std::vector<std::pair<int, int>> places{{20, 20}, {19, 20}, {20, 19}, {19, 19},
                                                {20, 18}, {19, 18}, {20, 17}, {19, 17}};
  // 0x40 is 0100 0000. The places with an even sum are bits 0, 3, 4 and 7 of this list; inverting
  // those gives 1101 1001.
  const std::vector<bool> expected{true, true, false, true, true, false, false, true};
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(code(places[i].first, places[i].second), expected[i]) << "bit " << i;
  }
}

TEST(QRCodeMatrix, KnownSymbolForAShortText) {
  // "kestro" at L: mask 3 has the lowest penalty; its format bits 111100010011101 run along
  // row 8 and column 8. zbarimg reads this symbol back as "kestro".
  const std::vector<std::string> expected{
      "#######.##..#.#######", "#.....#..#..#.#.....#", "#.###.#.#.#.#.#.###.#",
      "#.###.#.#..#..#.###.#", "#.###.#.###...#.###.#", "#.....#.......#.....#",
      "#######.#.#.#.#######", ".........##..........", "####..#.#.#..#..###.#",
      "#.####.#..#.#..#.##.#", "...####.###.#####..##", ".####..##.#.##...#..#",
      ".####.#.####.#..##..#", "........#.#..#...#...", "#######......##.###..",
      "#.....#...#####.###.#", "#.###.#..###..###.###", "#.###.#.#.#..#...#.#.",
      "#.###.#.####.#....#..", "#.....#.#..##.#.#...#", "#######.##.##...###..",
  };
  // With no mask argument the encoder scores the masks itself, so this test also fixes its choice.
  const auto code = QRCode::encode("kestro", ErrorCorrection::low);
  EXPECT_EQ(code.mask, 3);
  EXPECT_EQ(formatAround(code, false), "111100010011101");
  std::vector<std::string> rows;
  // Rows are the outer loop because a code is addressed as (x, y); the strings then read like the
  // picture above.
  for (int y = 0; y < code.size; ++y) {
    std::string row;
    for (int x = 0; x < code.size; ++x) {
      row += code(x, y) ? '#' : '.';
    }
    rows.push_back(row);
  }
  EXPECT_EQ(rows, expected);
}

// Builds a bare version 1 matrix from rows of '#' (dark) and '.' (light); missing rows and
// columns stay light.
Matrix matrixOf(const std::vector<std::string> &rows) {
  // A new Matrix is all light and has no function patterns, so just the modules set here can
  // score.
  Matrix matrix(1);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      matrix.setModule(static_cast<int>(x), static_cast<int>(y), rows[y][x] == '#');
    }
  }
  return matrix;
}

TEST(QRCodePenalty, FinderLikePatternsCountPerLightSide) {
  struct Case {
    const char *name;
    std::string row; // row 10 of an otherwise light matrix
    int expected;
  };
  // Each pattern counts once per side that has four light modules, so one standing free gives 2.
  // With a gap of four between two patterns, the same light modules serve both and the total is 4.
  // With a gap of three both inner sides fail and only the outer two remain.
  const std::vector<Case> cases{
      {"at the edge, outside counts as light", "#.###.#", 2},
      {"dark module within four on the left", "...#...#.###.#", 1},
      {"dark module just beyond four on the left", "..#....#.###.#", 2},
      {"two patterns sharing a light gap", "#.###.#....#.###.#", 4},
      {"gap of three is not enough", "#.###.#...#.###.#", 2},
      {"scaled pattern is not looked for", "##..######..##", 0},
      {"at the right edge", "..............#.###.#", 2},
  };
  for (const auto &c : cases) {
    // Eleven rows are needed for index 10 to exist; the ten empty ones stay light.
    std::vector<std::string> rows(11);
    rows[10] = c.row;
    EXPECT_EQ(matrixOf(rows).finderLikeCount(), c.expected) << c.name;
  }
  // Columns count the same way.
  Matrix column(1);
  const std::string pattern = "#.###.#";
  for (int y = 0; y < 7; ++y) {
    column.setModule(3, y + 5, pattern[static_cast<std::size_t>(y)] == '#');
  }
  EXPECT_EQ(column.finderLikeCount(), 2);
}

TEST(QRCodePenalty, ScoresAddRunsBlocksFindersAndBalance) {
  // A checkerboard has no runs, blocks or finder-like patterns and is nearly balanced, so it
  // scores zero and whatever is changed on it shows up alone. Modules with an even x + y are dark,
  // which leaves the odd x of row 0 light.
  const auto checkerboard = [](Matrix &m) {
    for (int y = 0; y < m.size(); ++y) {
      for (int x = 0; x < m.size(); ++x) {
        m.setModule(x, y, (x + y) % 2 == 0);
      }
    }
  };
  // 42 lines each one run of 21 (19 each), 400 blocks (3 each), balance k = 10.
  Matrix light(1);
  // A run of n >= 5 costs 3 + (n - 5), so 21 costs 19. An all-light matrix is 50 points off
  // balance, ten steps of five at 10 each. The sum is 798 + 1200 + 100 = 2098, and the all-dark
  // matrix mirrors it.
  EXPECT_EQ(light.penaltyScore(), 42 * 19 + 400 * 3 + 100);
  Matrix dark(1);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 21; ++x) {
      dark.setModule(x, y, true);
    }
  }
  EXPECT_EQ(dark.penaltyScore(), 42 * 19 + 400 * 3 + 100);

  Matrix board(1);
  checkerboard(board);
  EXPECT_EQ(board.penaltyScore(), 0); // 221 of 441 dark: within 5 %

  Matrix runOfFive(1);
  checkerboard(runOfFive);
  // Filling x = 1 and 3 joins the dark modules 0 to 4 of row 0 into a run of exactly five, the
  // shortest that costs anything.
  runOfFive.setModule(1, 0, true);
  runOfFive.setModule(3, 0, true);
  EXPECT_EQ(runOfFive.penaltyScore(), 3);

  Matrix runOfSeven(1);
  checkerboard(runOfSeven);
  // Now x = 0 to 6 are dark: a run of seven costs 3 + 2.
  for (int x : {1, 3, 5}) {
    runOfSeven.setModule(x, 0, true);
  }
  EXPECT_EQ(runOfSeven.penaltyScore(), 5);

  // A single 2 × 2 dark block: 3 for the block; the column and row runs stay short.
  Matrix block(1);
  checkerboard(block);
  // (0, 0) and (1, 1) are dark already, so these two modules complete the square. The runs they
  // cause are three long and cost nothing.
  block.setModule(1, 0, true);
  block.setModule(0, 1, true);
  EXPECT_EQ(block.penaltyScore(), 3);

  // Six dark rows over a checkerboard: 284 of 441 dark (k = 2), six row runs of 21, 100 blocks,
  // and every column opens with a run of 7 (even x) or 6 (odd x).
  Matrix banded(1);
  checkerboard(banded);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 21; ++x) {
      banded.setModule(x, y, true);
    }
  }
  // 284 of 441 is 64.4 percent, 14.4 off the middle, and only the two whole steps of five count.
  // The total is 114 + 300 + 95 + 20 = 529.
  EXPECT_EQ(banded.penaltyScore(), 6 * 19 + 100 * 3 + (11 * 5 + 10 * 4) + 2 * 10);
}

// The count position by position: the pattern, then four light modules (or the outside) on
// each side looked at separately.
int referenceFinderLikeCount(const Matrix &matrix) {
  const std::string pattern = "#.###.#";
  const int size = matrix.size();
  const auto light = [&](bool row, int line, int at) {
    // With row set, line is y and at is x; otherwise they swap, so the same loops serve rows and
    // columns. The bounds come first, so module is not called for a place outside.
    return at < 0 || at >= size || !(row ? matrix.module(at, line) : matrix.module(line, at));
  };
  int count = 0;
  for (bool row : {true, false}) {
    for (int line = 0; line < size; ++line) {
      for (int start = 0; start + 7 <= size; ++start) {
        bool matches = true;
        for (int i = 0; i < 7; ++i) {
          // Compares lightness with lightness: a '.' needs a light module and a '#' a dark one.
          matches = matches && light(row, line, start + i) == (pattern[i] == '.');
        }
        if (!matches) {
          continue;
        }
        bool before = true;
        bool after = true;
        // Looks at start - 1 to start - 4 and at start + 7 to start + 10, since the pattern ends
        // at start + 6.
        for (int i = 1; i <= 4; ++i) {
          before = before && light(row, line, start - i);
          after = after && light(row, line, start + 6 + i);
        }
        // Adds 0, 1 or 2: a pattern with both sides light counts twice.
        count += int{before} + int{after};
      }
    }
  }
  return count;
}

TEST(QRCodePenalty, FinderLikeCountAgreesWithAPositionByPositionCount) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 200; ++trial) {
    // The trials run through versions 1 to 10, so the line length varies from 21 to 57.
    Matrix matrix(1 + trial % 10);
    // Sparse dark modules in runs, so that patterns and light gaps both occur.
    for (int y = 0; y < matrix.size(); ++y) {
      for (int x = 0; x < matrix.size(); ++x) {
        // One module in two, three or four is dark, depending on the trial.
        matrix.setModule(x, y, random() % (2 + trial % 3) == 0);
      }
    }
    EXPECT_EQ(matrix.finderLikeCount(), referenceFinderLikeCount(matrix)) << trial;
  }
}

TEST(QRCodeMask, LowestPenaltyWinsAndTiesKeepTheLowerMask) {
  struct Case {
    std::string text;
    bool tie; // two masks share the lowest score
  };
  const std::vector<Case> cases{
      {"twq", true},                              // masks 0 and 7
      {"hwib", true},                             // masks 3 and 6
      {"weznofvwca", true},                       // masks 2 and 3
      {"fqazxdgppwtishssrdvybvjzxgqorqqb", true}, // masks 3 and 4, version 3
      {"kestro", false},
      {std::string(60, 'a'), false},
      {std::string(150, '~'), false},
  };
  for (const auto &c : cases) {
    const auto bytes = bytesOf(c.text);
    const auto chosen = QRCode::encode(bytes, ErrorCorrection::low);
    std::array<int, 8> scores{};
    std::array<QRCode, 8> forced;
    for (std::size_t mask = 0; mask < 8; ++mask) {
      forced[mask] = QRCode::encode(bytes, ErrorCorrection::low, static_cast<int>(mask));
      // The finished symbol is copied into a fresh Matrix, so the score covers its function
      // patterns and the format bits of that mask as well as the data.
      Matrix matrix(forced[mask].version);
      for (int y = 0; y < forced[mask].size; ++y) {
        for (int x = 0; x < forced[mask].size; ++x) {
          matrix.setModule(x, y, forced[mask](x, y));
        }
      }
      scores[mask] = matrix.penaltyScore();
    }
    // min_element returns the first of equal minima, which is the rule for ties: the lower mask
    // wins.
    const auto best = std::min_element(scores.begin(), scores.end()); // first of equals
    const auto bestMask = static_cast<std::size_t>(best - scores.begin());
    // Confirms that a text listed as a tie really is one. If the scoring changed, these cases
    // could otherwise go on passing without testing ties.
    EXPECT_EQ(std::count(scores.begin(), scores.end(), *best) > 1, c.tie) << c.text;
    EXPECT_EQ(chosen.mask, static_cast<int>(bestMask)) << c.text;
    // The whole symbol is compared, so choosing a mask must give the same code as forcing it.
    EXPECT_EQ(chosen, forced[bestMask]) << c.text;
  }
}

// The packed scorer against the plain one, module by module on a masked copy, for symbols of
// every width (one, two and three words a line) at every level. Codewords are drawn at random
// with a density that varies, so that long runs, blocks and finder-like patterns all occur, and
// also from real payloads.
TEST(QRCodeMask, PackedScoresMatchThePlainScorer) {
  std::mt19937 random(29);
  for (int trial = 0; trial < 240; ++trial) {
    // The first 80 trials walk versions 1 to 20 in turn four times; the rest draw from all 40,
    // which also brings in the widest symbols.
    const int version = trial < 80 ? 1 + trial % 20 : 1 + static_cast<int>(random() % 40);
    const ErrorCorrection level = allErrorCorrections[static_cast<std::size_t>(trial % 4)];
    Matrix matrix(version);
    // Function patterns go in first, because the codewords are laid into the modules these leave
    // free.
    matrix.drawFunctionPatterns();
    // The division drops the remainder bits, which belong to no codeword.
    std::vector<std::uint8_t> codewords(static_cast<std::size_t>(numRawDataModules(version) / 8));
    if (trial % 3 == 0) {
      // The longest payload drawn is three bytes below the data codewords, enough for the 20 bits
      // of mode and 16-bit count that larger versions need. The modulus stays above zero, since
      // the smallest symbol, 1-H, has nine data codewords.
      std::vector<std::uint8_t> bytes(random() %
                                      static_cast<unsigned>(numDataCodewords(version, level) - 2));
      for (auto &byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
      }
      codewords = addEccAndInterleave(dataCodewords(bytes, version, level), version, level);
    } else {
      // At density 1 the modulo below is 0 for each draw and all codeword bits are set, so solid
      // areas are covered too.
      const unsigned density = 1 + static_cast<unsigned>(trial % 7); // one bit in `density` dark
      for (auto &codeword : codewords) {
        for (int bit = 0; bit < 8; ++bit) {
          codeword = static_cast<std::uint8_t>(codeword << 1 | (random() % density == 0));
        }
      }
    }
    matrix.drawCodewords(codewords);

    std::array<int, 8> plain{};
    for (int mask = 0; mask < 8; ++mask) {
      // applyMask alters the modules, so each mask starts from its own copy of the unmasked
      // matrix.
      Matrix trialMatrix = matrix;
      trialMatrix.applyMask(mask);
      // The format bits come after the mask, because they are not masked themselves and differ
      // from mask to mask; they count towards the score.
      trialMatrix.drawFormatBits(level, mask);
      plain[static_cast<std::size_t>(mask)] = trialMatrix.penaltyScore();
    }
    const auto plainBest = std::min_element(plain.begin(), plain.end()) - plain.begin();
    // maskPenaltyScores gets the unmasked matrix and must find the same eight scores as the copies
    // above. Comparing them all, and not just the winner, also catches an error in a mask that
    // would lose anyway.
    EXPECT_EQ(maskPenaltyScores(matrix, level), plain)
        << "trial " << trial << ", version " << version;
    EXPECT_EQ(chooseMask(matrix, level), plainBest) << "trial " << trial;
  }
}

TEST(QRCodeMask, ForcedMaskOutsideZeroToSevenIsRefused) {
  EXPECT_THROW(QRCode::encode(payload(3), ErrorCorrection::low, 8), std::invalid_argument);
  // -1 does not stand for a free choice of mask; leaving the argument out does.
  EXPECT_THROW(QRCode::encode(payload(3), ErrorCorrection::low, -1), std::invalid_argument);
}

} // namespace
} // namespace kestro
