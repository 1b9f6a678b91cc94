#include "qr/QRCode.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "qr/QRCodeInternals.hpp"

namespace kestro {

QRCodeError QRCodeError::dataTooLong(int bytes, int maxBytes) {
  return QRCodeError(Kind::dataTooLong, bytes, maxBytes,
                     "data too long for a QR code: " + std::to_string(bytes) + " bytes, at most " +
                         std::to_string(maxBytes) + " fit");
}

namespace qr_internal {

// ISO/IEC 18004, table of error correction characteristics.
const std::array<std::array<std::int8_t, 41>, 4> eccCodewordsPerBlock{{
    // Version: (unused), 1 … 40
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, // L
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28}, // M
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, // Q
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, // H
}};

const std::array<std::array<std::int8_t, 41>, 4> numErrorCorrectionBlocks{{
    // Version: (unused), 1 … 40
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25}, // L
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49}, // M
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68}, // Q
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81}, // H
}};

namespace {

int levelIndex(ErrorCorrection level) { return static_cast<int>(level); }

void checkVersion(int version) {
  if (version < minVersion || version > maxVersion) {
    throw std::invalid_argument("QR version out of range: " + std::to_string(version));
  }
}

} // namespace

int numRawDataModules(int version) {
  checkVersion(version);
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int numAlign = version / 7 + 2;
    result -= (25 * numAlign - 10) * numAlign - 55;
    if (version >= 7) {
      result -= 36;
    }
  }
  return result;
}

int numDataCodewords(int version, ErrorCorrection level) {
  const int l = levelIndex(level);
  return numRawDataModules(version) / 8 -
         eccCodewordsPerBlock[l][version] * numErrorCorrectionBlocks[l][version];
}

int characterCountBits(int version) { return version <= 9 ? 8 : 16; }

void BitBuffer::append(std::uint32_t value, int bitCount) {
  for (int i = bitCount - 1; i >= 0; --i) {
    bits_.push_back(((value >> i) & 1U) != 0);
  }
}

std::vector<std::uint8_t> BitBuffer::bytes() const {
  if (bits_.size() % 8 != 0) {
    throw std::logic_error("bit buffer is not a whole number of bytes");
  }
  std::vector<std::uint8_t> result(bits_.size() / 8, 0);
  for (std::size_t i = 0; i < bits_.size(); ++i) {
    if (bits_[i]) {
      result[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
    }
  }
  return result;
}

std::vector<std::uint8_t> dataCodewords(std::span<const std::uint8_t> bytes, int version,
                                        ErrorCorrection level) {
  const std::size_t capacityBits = static_cast<std::size_t>(numDataCodewords(version, level)) * 8;
  const int countBits = characterCountBits(version);
  if (bytes.size() >= (std::size_t{1} << countBits) ||
      4 + countBits + 8 * bytes.size() > capacityBits) {
    throw std::logic_error("payload does not fit the chosen QR version");
  }
  BitBuffer buffer;
  buffer.append(0b0100, 4); // byte mode
  buffer.append(static_cast<std::uint32_t>(bytes.size()), countBits);
  for (const std::uint8_t byte : bytes) {
    buffer.append(byte, 8);
  }
  buffer.append(0, static_cast<int>(std::min<std::size_t>(4, capacityBits - buffer.size())));
  buffer.append(0, static_cast<int>((8 - buffer.size() % 8) % 8));
  for (std::uint32_t pad = 0xEC; buffer.size() < capacityBits; pad ^= 0xEC ^ 0x11) {
    buffer.append(pad, 8);
  }
  return buffer.bytes();
}

std::uint8_t gfMultiply(std::uint8_t x, std::uint8_t y) {
  unsigned z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11DU);
    z ^= ((y >> i) & 1U) * x;
  }
  return static_cast<std::uint8_t>(z);
}

std::vector<std::uint8_t> reedSolomonDivisor(int degree) {
  if (degree < 1 || degree > 255) {
    throw std::invalid_argument("Reed-Solomon degree out of range");
  }
  // Coefficients from the highest power down; the leading term x^degree is implied.
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
  result.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    // Multiply the product so far by (x − root).
    for (std::size_t j = 0; j < result.size(); ++j) {
      result[j] = gfMultiply(result[j], root);
      if (j + 1 < result.size()) {
        result[j] ^= result[j + 1];
      }
    }
    root = gfMultiply(root, 0x02);
  }
  return result;
}

std::vector<std::uint8_t> reedSolomonRemainder(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> divisor) {
  std::vector<std::uint8_t> result(divisor.size(), 0);
  for (const std::uint8_t byte : data) {
    const std::uint8_t factor = byte ^ result.front();
    std::rotate(result.begin(), result.begin() + 1, result.end());
    result.back() = 0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      result[i] ^= gfMultiply(divisor[i], factor);
    }
  }
  return result;
}

std::vector<std::uint8_t> addEccAndInterleave(std::span<const std::uint8_t> data, int version,
                                              ErrorCorrection level) {
  const int l = levelIndex(level);
  const int numBlocks = numErrorCorrectionBlocks[l][version];
  const int blockEccLen = eccCodewordsPerBlock[l][version];
  const int rawCodewords = numRawDataModules(version) / 8;
  if (static_cast<int>(data.size()) != numDataCodewords(version, level)) {
    throw std::invalid_argument("data codeword count does not match the QR version and level");
  }
  // Short blocks come first; long blocks carry one more data codeword.
  const int numShortBlocks = numBlocks - rawCodewords % numBlocks;
  const int shortDataLen = rawCodewords / numBlocks - blockEccLen;

  const std::vector<std::uint8_t> divisor = reedSolomonDivisor(blockEccLen);
  std::vector<std::span<const std::uint8_t>> dataBlocks;
  std::vector<std::vector<std::uint8_t>> eccBlocks;
  std::size_t offset = 0;
  for (int i = 0; i < numBlocks; ++i) {
    const std::size_t len = static_cast<std::size_t>(shortDataLen + (i < numShortBlocks ? 0 : 1));
    dataBlocks.push_back(data.subspan(offset, len));
    eccBlocks.push_back(reedSolomonRemainder(dataBlocks.back(), divisor));
    offset += len;
  }

  std::vector<std::uint8_t> result;
  result.reserve(static_cast<std::size_t>(rawCodewords));
  for (std::size_t i = 0; i <= static_cast<std::size_t>(shortDataLen); ++i) {
    for (const auto &block : dataBlocks) {
      if (i < block.size()) {
        result.push_back(block[i]);
      }
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(blockEccLen); ++i) {
    for (const auto &block : eccBlocks) {
      result.push_back(block[i]);
    }
  }
  return result;
}

std::vector<int> alignmentPatternPositions(int version) {
  checkVersion(version);
  if (version == 1) {
    return {};
  }
  const int numAlign = version / 7 + 2;
  const int step = (version * 8 + numAlign * 3 + 5) / (numAlign * 4 - 4) * 2;
  std::vector<int> result{6};
  for (int k = numAlign - 2; k >= 0; --k) {
    result.push_back(version * 4 + 10 - k * step);
  }
  return result;
}

int formatBits(ErrorCorrection level, int mask) {
  static constexpr std::array<int, 4> levelBits{0b01, 0b00, 0b11, 0b10};
  const int data = levelBits[static_cast<std::size_t>(levelIndex(level))] << 3 | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) {
    rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  }
  return ((data << 10) | rem) ^ 0x5412;
}

int versionBits(int version) {
  checkVersion(version);
  int rem = version;
  for (int i = 0; i < 12; ++i) {
    rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  }
  return version << 12 | rem;
}

Matrix::Matrix(int version)
    : version_((checkVersion(version), version)), size_(version * 4 + 17),
      modules_(static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_), 0),
      isFunction_(modules_.size(), 0) {}

void Matrix::setFunction(int x, int y, bool dark) {
  setModule(x, y, dark);
  isFunction_[index(x, y)] = 1;
}

void Matrix::drawFunctionPatterns() {
  for (int i = 0; i < size_; ++i) {
    setFunction(6, i, i % 2 == 0);
    setFunction(i, 6, i % 2 == 0);
  }
  drawFinderPattern(3, 3);
  drawFinderPattern(size_ - 4, 3);
  drawFinderPattern(3, size_ - 4);

  const std::vector<int> positions = alignmentPatternPositions(version_);
  const std::size_t n = positions.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const bool overlapsFinder =
          (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
      if (!overlapsFinder) {
        drawAlignmentPattern(positions[i], positions[j]);
      }
    }
  }
  // Reserve the format areas now; the real bits are drawn once the mask is known.
  drawFormatBits(ErrorCorrection::medium, 0);
  drawVersion();
}

void Matrix::drawFinderPattern(int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const int dist = std::max(std::abs(dx), std::abs(dy));
      const int x = cx + dx;
      const int y = cy + dy;
      if (x >= 0 && x < size_ && y >= 0 && y < size_) {
        setFunction(x, y, dist != 2 && dist != 4);
      }
    }
  }
}

void Matrix::drawAlignmentPattern(int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }
}

namespace {

// Calls place(x, y, i) for each module that shows format bit i (0 to 14), both copies.
template <typename F> void forEachFormatModule(int size, F &&place) {
  // Around the top-left finder.
  for (int i = 0; i <= 5; ++i) {
    place(8, i, i);
  }
  place(8, 7, 6);
  place(8, 8, 7);
  place(7, 8, 8);
  for (int i = 9; i < 15; ++i) {
    place(14 - i, 8, i);
  }
  // The copy split between the top-right and bottom-left finders.
  for (int i = 0; i < 8; ++i) {
    place(size - 1 - i, 8, i);
  }
  for (int i = 8; i < 15; ++i) {
    place(8, size - 15 + i, i);
  }
}

} // namespace

void Matrix::drawFormatBits(ErrorCorrection level, int mask) {
  const int bits = formatBits(level, mask);
  forEachFormatModule(size_,
                      [&](int x, int y, int i) { setFunction(x, y, ((bits >> i) & 1) != 0); });
  setFunction(8, size_ - 8, true); // the dark module
}

void Matrix::drawVersion() {
  if (version_ < 7) {
    return;
  }
  const int bits = versionBits(version_);
  for (int i = 0; i < 18; ++i) {
    const bool dark = ((bits >> i) & 1) != 0;
    const int a = size_ - 11 + i % 3;
    const int b = i / 3;
    setFunction(a, b, dark); // top right
    setFunction(b, a, dark); // bottom left
  }
}

void Matrix::drawCodewords(std::span<const std::uint8_t> codewords) {
  const std::size_t totalBits = codewords.size() * 8;
  std::size_t i = 0;
  for (int right = size_ - 1; right >= 1; right -= 2) {
    if (right == 6) {
      right = 5; // the vertical timing pattern takes a whole column
    }
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < size_; ++vert) {
      const int y = upward ? size_ - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        if (!isFunction(x, y) && i < totalBits) {
          setModule(x, y, ((codewords[i >> 3] >> (7 - (i & 7))) & 1) != 0);
          ++i;
        }
      }
    }
  }
}

namespace {

// Whether the mask inverts the module at column x, row y.
template <int Mask> constexpr bool inverts(int x, int y) {
  if constexpr (Mask == 0) {
    return (x + y) % 2 == 0;
  } else if constexpr (Mask == 1) {
    return y % 2 == 0;
  } else if constexpr (Mask == 2) {
    return x % 3 == 0;
  } else if constexpr (Mask == 3) {
    return (x + y) % 3 == 0;
  } else if constexpr (Mask == 4) {
    return (x / 3 + y / 2) % 2 == 0;
  } else if constexpr (Mask == 5) {
    return x * y % 2 + x * y % 3 == 0;
  } else if constexpr (Mask == 6) {
    return (x * y % 2 + x * y % 3) % 2 == 0;
  } else {
    return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// Every mask repeats every 12 modules across and down (its conditions use x and y modulo 2, 3
// and 6, and x / 3 and y / 2 modulo 2), so one 12 × 12 tile per mask says where it inverts.
using MaskTile = std::array<std::array<std::uint8_t, 12>, 12>;
template <int Mask> constexpr MaskTile maskTile() {
  MaskTile tile{};
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      tile[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = inverts<Mask>(x, y) ? 1 : 0;
    }
  }
  return tile;
}

template <int Mask>
void applyMaskTo(std::vector<std::uint8_t> &modules, const std::vector<std::uint8_t> &isFunction,
                 int size) {
  static constexpr MaskTile tile = maskTile<Mask>();
  // The tile's rows laid out at the symbol's width once; then each row is one plain loop.
  const auto width = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> rows(12 * width);
  for (std::size_t r = 0; r < 12; ++r) {
    for (std::size_t x = 0; x < width; ++x) {
      rows[r * width + x] = tile[r][x % 12];
    }
  }
  for (std::size_t y = 0; y < width; ++y) {
    const std::uint8_t *pattern = rows.data() + (y % 12) * width;
    std::uint8_t *row = modules.data() + y * width;
    const std::uint8_t *function = isFunction.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      row[x] ^= static_cast<std::uint8_t>(pattern[x] & (function[x] ^ 1));
    }
  }
}

} // namespace

void Matrix::applyMask(int mask) {
  switch (mask) {
  case 0:
    return applyMaskTo<0>(modules_, isFunction_, size_);
  case 1:
    return applyMaskTo<1>(modules_, isFunction_, size_);
  case 2:
    return applyMaskTo<2>(modules_, isFunction_, size_);
  case 3:
    return applyMaskTo<3>(modules_, isFunction_, size_);
  case 4:
    return applyMaskTo<4>(modules_, isFunction_, size_);
  case 5:
    return applyMaskTo<5>(modules_, isFunction_, size_);
  case 6:
    return applyMaskTo<6>(modules_, isFunction_, size_);
  case 7:
    return applyMaskTo<7>(modules_, isFunction_, size_);
  default:
    throw std::invalid_argument("QR mask out of range: " + std::to_string(mask));
  }
}

int Matrix::finderLikeCount() const {
  // Each line is read through an 11-module window that slides one module at a time, light
  // modules standing for the four outside each end. The window matches four light modules then
  // dark-light-dark-dark-dark-light-dark (light side before), or the reverse order (light side
  // after); each match is one count. Columns slide along together as the rows are read.
  constexpr unsigned lightBefore = 0b0000'1011101;
  constexpr unsigned lightAfter = 0b1011101'0000;
  constexpr unsigned window = 0x7FF;
  constexpr int margin = 4;
  const auto matches = [](unsigned bits) {
    return static_cast<int>(bits == lightBefore) + static_cast<int>(bits == lightAfter);
  };
  const int n = size_;
  int count = 0;
  std::vector<std::uint16_t> columns(static_cast<std::size_t>(n), 0);
  for (int y = 0; y < n; ++y) {
    const std::uint8_t *row = modules_.data() + index(0, y);
    unsigned bits = 0;
    for (int x = 0; x < n; ++x) {
      bits = (bits << 1) | row[x]; // only the low 11 bits are looked at
      count += matches(bits & window);
    }
    for (int i = 0; i < margin; ++i) {
      bits <<= 1;
      count += matches(bits & window);
    }
    // Every column takes this row's module: independent lanes, one plain loop.
    for (int x = 0; x < n; ++x) {
      auto &column = columns[static_cast<std::size_t>(x)];
      column = static_cast<std::uint16_t>(((column << 1) | row[x]) & window);
      count += matches(column);
    }
  }
  for (unsigned column : columns) {
    for (int i = 0; i < margin; ++i) {
      column = (column << 1) & window;
      count += matches(column);
    }
  }
  return count;
}

int Matrix::penaltyScore() const {
  constexpr int runPenalty = 3; // five in a row; one more per further module
  constexpr int blockPenalty = 3;
  constexpr int finderPenalty = 40;
  const int n = size_;
  const std::uint8_t *const modules = modules_.data();
  int result = 0;

  // The modules are close to random, so nothing below branches on them. A run of five or more
  // adds three plus one for each module beyond five.
  const auto runScore = [](int run) { return (run == 5 ? runPenalty : 0) + (run > 5 ? 1 : 0); };
  std::vector<int> columnRuns(static_cast<std::size_t>(n), 1);
  for (int y = 0; y < n; ++y) {
    const std::uint8_t *row = modules + static_cast<std::ptrdiff_t>(y) * n;
    // Along the row: a module ending five equal ones adds one, and two more when those five
    // start the run; a run of L modules thus adds L - 2, as a run of five or more must.
    if (n >= 5) {
      const auto five = [row](int x) {
        return static_cast<int>(row[x] == row[x - 1]) & static_cast<int>(row[x - 1] == row[x - 2]) &
               static_cast<int>(row[x - 2] == row[x - 3]) &
               static_cast<int>(row[x - 3] == row[x - 4]);
      };
      result += five(4) * runPenalty;
      for (int x = 5; x < n; ++x) {
        result += five(x) * (1 + (runPenalty - 1) * static_cast<int>(row[x - 4] != row[x - 5]));
      }
    }
    if (y > 0) {
      const std::uint8_t *above = row - n;
      // Down the columns: each column's run grows as the rows are read, three added when it
      // reaches five and one for each module beyond.
      for (int x = 0; x < n; ++x) {
        int &run = columnRuns[static_cast<std::size_t>(x)];
        run = (run & -static_cast<int>(row[x] == above[x])) + 1;
        result += runScore(run);
      }
    }
  }

  for (int y = 0; y + 1 < n; ++y) {
    const std::uint8_t *row = modules + static_cast<std::ptrdiff_t>(y) * n;
    const std::uint8_t *below = row + n;
    for (int x = 0; x + 1 < n; ++x) {
      const int differs = (row[x] ^ row[x + 1]) | (row[x] ^ below[x]) | (row[x] ^ below[x + 1]);
      result += blockPenalty * static_cast<int>(differs == 0);
    }
  }

  result += finderLikeCount() * finderPenalty;

  const long long total = static_cast<long long>(n) * n;
  const long long dark = std::count(modules_.begin(), modules_.end(), std::uint8_t{1});
  const long long k = std::llabs(dark * 20 - total * 10) / total;
  result += static_cast<int>(k) * 10;
  return result;
}

namespace {

// A line of a symbol (row or column) packed into words: module i at bit i % 64 of word i / 64,
// every bit past the symbol's edge clear. A symbol is at most 177 modules wide: three words.
template <int Words> struct Line {
  std::array<std::uint64_t, Words> word{};

  friend Line operator&(Line a, const Line &b) {
    for (int i = 0; i < Words; ++i) {
      a.word[i] &= b.word[i];
    }
    return a;
  }
  friend Line operator|(Line a, const Line &b) {
    for (int i = 0; i < Words; ++i) {
      a.word[i] |= b.word[i];
    }
    return a;
  }
  friend Line operator^(Line a, const Line &b) {
    for (int i = 0; i < Words; ++i) {
      a.word[i] ^= b.word[i];
    }
    return a;
  }
  Line operator~() const {
    Line out;
    for (int i = 0; i < Words; ++i) {
      out.word[i] = ~word[i];
    }
    return out;
  }
  // Module i moved to i + k (0 < k < 64): bit x then tells about module x - k, clear below k.
  Line after(int k) const {
    Line out;
    for (int i = 0; i < Words; ++i) {
      out.word[i] = word[i] << k | (i > 0 ? word[i - 1] >> (64 - k) : 0);
    }
    return out;
  }
  // Module i moved to i - k (0 < k < 64): bit x then tells about module x + k.
  Line before(int k) const {
    Line out;
    for (int i = 0; i < Words; ++i) {
      out.word[i] = word[i] >> k | (i + 1 < Words ? word[i + 1] << (64 - k) : 0);
    }
    return out;
  }
  int count() const {
    int n = 0;
    for (int i = 0; i < Words; ++i) {
      n += std::popcount(word[i]);
    }
    return n;
  }
  void set(int i, bool dark) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    word[i / 64] = dark ? word[i / 64] | bit : word[i / 64] & ~bit;
  }
  // Bits 0 to n - 1.
  static Line first(int n) {
    Line out;
    for (int i = 0; i < Words; ++i) {
      const int bits = std::clamp(n - 64 * i, 0, 64);
      out.word[i] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }
    return out;
  }
};

// Each mask's tile (see maskTile) laid along a line of the widest symbol: for rows, bit x of
// entry r says whether the mask inverts column x of a row y with y % 12 == r; for columns, bit y
// of entry c whether it inverts row y of a column x with x % 12 == c.
using PackedTiles = std::array<std::array<std::array<std::uint64_t, 3>, 12>, 8>;
constexpr std::array<MaskTile, 8> maskTiles{maskTile<0>(), maskTile<1>(), maskTile<2>(),
                                            maskTile<3>(), maskTile<4>(), maskTile<5>(),
                                            maskTile<6>(), maskTile<7>()};
constexpr PackedTiles packedTiles(bool columns) {
  PackedTiles out{};
  for (std::size_t mask = 0; mask < 8; ++mask) {
    for (std::size_t r = 0; r < 12; ++r) {
      for (std::size_t i = 0; i < 192; ++i) {
        const std::uint8_t inverts =
            columns ? maskTiles[mask][i % 12][r] : maskTiles[mask][r][i % 12];
        out[mask][r][i / 64] |= std::uint64_t{inverts} << (i % 64);
      }
    }
  }
  return out;
}
constexpr PackedTiles rowTiles = packedTiles(false);
constexpr PackedTiles columnTiles = packedTiles(true);

// What the runs and finder-like patterns of one line add, as Matrix::penaltyScore counts them.
// `pairs` holds the bits 0 to n - 2: the modules with a neighbour after them.
template <int Words> int lineScore(const Line<Words> &line, const Line<Words> &pairs) {
  constexpr int runPenalty = 3;
  constexpr int finderPenalty = 40;
  // equal: module x matches module x + 1; five: modules x to x + 4 match. A run of L ≥ 5 has
  // L − 4 bits in `five`, the first of them a start: L − 4 + (runPenalty − 1) = 3 + (L − 5).
  const Line<Words> equal = ~(line ^ line.before(1)) & pairs;
  const Line<Words> five = equal & equal.before(1) & equal.before(2) & equal.before(3);
  const int runs = five.count() + (runPenalty - 1) * (five & ~five.after(1)).count();
  // finder: dark-light-dark-dark-dark-light-dark ending at x (modules off the line are light);
  // near: a dark module among the four that end at x.
  const Line<Words> finder = line & ~line.after(1) & line.after(2) & line.after(3) & line.after(4) &
                             ~line.after(5) & line.after(6);
  const Line<Words> near = line | line.after(1) | line.after(2) | line.after(3);
  const int finders = (finder & ~near.after(7)).count() + (finder & ~near.before(4)).count();
  return runs + finders * finderPenalty;
}

template <int Words>
std::array<int, 8> packedPenaltyScores(const Matrix &matrix, ErrorCorrection level) {
  constexpr int blockPenalty = 3;
  const int n = matrix.size();
  const auto size = static_cast<std::size_t>(n);
  std::vector<Line<Words>> lines(4 * size);
  // Rows then columns of the unmasked modules, and of the modules a mask may invert.
  Line<Words> *const modules = lines.data();
  Line<Words> *const maskable = lines.data() + 2 * size;
  const std::uint8_t *module = matrix.modules().data();
  const std::uint8_t *function = matrix.functionModules().data();
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x, ++module, ++function) {
      const std::uint64_t dark = *module;
      const std::uint64_t data = *function ^ 1U;
      modules[y].word[x / 64] |= dark << (x % 64);
      modules[size + x].word[y / 64] |= dark << (y % 64);
      maskable[y].word[x / 64] |= data << (x % 64);
      maskable[size + x].word[y / 64] |= data << (y % 64);
    }
  }
  struct FormatModule {
    int x, y, bit;
  };
  std::array<FormatModule, 30> formatModules{};
  std::size_t formatCount = 0;
  forEachFormatModule(n, [&](int x, int y, int bit) {
    formatModules[formatCount++] = {x, y, bit};
  });

  const Line<Words> pairs = Line<Words>::first(n - 1);
  const long long total = static_cast<long long>(n) * n;
  std::array<int, 8> scores{};
  std::vector<Line<Words>> masked(2 * size);
  for (int mask = 0; mask < 8; ++mask) {
    for (std::size_t i = 0; i < 2 * size; ++i) {
      const auto &tile =
          (i < size ? rowTiles : columnTiles)[static_cast<std::size_t>(mask)][i % size % 12];
      Line<Words> flips;
      std::copy_n(tile.begin(), Words, flips.word.begin());
      masked[i] = modules[i] ^ (flips & maskable[i]);
    }
    const int bits = formatBits(level, mask);
    for (const auto &[x, y, bit] : formatModules) {
      const bool on = ((bits >> bit) & 1) != 0;
      masked[static_cast<std::size_t>(y)].set(x, on);
      masked[size + static_cast<std::size_t>(x)].set(y, on);
    }

    int score = 0;
    long long dark = 0;
    for (std::size_t i = 0; i < 2 * size; ++i) {
      score += lineScore(masked[i], pairs);
    }
    for (std::size_t y = 0; y < size; ++y) {
      dark += masked[y].count();
      if (y + 1 < size) {
        const Line<Words> same = ~(masked[y] ^ masked[y + 1]);
        const Line<Words> along = ~(masked[y] ^ masked[y].before(1));
        score += blockPenalty * (same & same.before(1) & along & pairs).count();
      }
    }
    const long long k = std::llabs(dark * 20 - total * 10) / total;
    scores[static_cast<std::size_t>(mask)] = score + static_cast<int>(k) * 10;
  }
  return scores;
}

} // namespace

std::array<int, 8> maskPenaltyScores(const Matrix &matrix, ErrorCorrection level) {
  switch ((matrix.size() + 63) / 64) {
  case 1:
    return packedPenaltyScores<1>(matrix, level);
  case 2:
    return packedPenaltyScores<2>(matrix, level);
  default:
    return packedPenaltyScores<3>(matrix, level);
  }
}

int chooseMask(const Matrix &matrix, ErrorCorrection level) {
  const std::array<int, 8> scores = maskPenaltyScores(matrix, level);
  return static_cast<int>(std::min_element(scores.begin(), scores.end()) - scores.begin());
}

} // namespace qr_internal

QRCode QRCode::encode(std::string_view text, ErrorCorrection errorCorrection) {
  return encode(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()),
                errorCorrection);
}

QRCode QRCode::encode(std::span<const std::uint8_t> bytes, ErrorCorrection errorCorrection,
                      std::optional<int> forceMask) {
  using namespace qr_internal;
  if (forceMask && (*forceMask < 0 || *forceMask > 7)) {
    throw std::invalid_argument("QR mask out of range: " + std::to_string(*forceMask));
  }

  const auto fits = [&](int version) {
    const int countBits = characterCountBits(version);
    return bytes.size() < (std::size_t{1} << countBits) &&
           4 + countBits + 8 * bytes.size() <=
               static_cast<std::size_t>(numDataCodewords(version, errorCorrection)) * 8;
  };
  int version = minVersion;
  while (!fits(version)) {
    if (version == maxVersion) {
      const int maxBytes = (numDataCodewords(maxVersion, errorCorrection) * 8 - 20) / 8;
      const int byteCount = bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                                ? std::numeric_limits<int>::max()
                                : static_cast<int>(bytes.size());
      throw QRCodeError::dataTooLong(byteCount, maxBytes);
    }
    ++version;
  }

  Matrix matrix(version);
  matrix.drawFunctionPatterns();
  matrix.drawCodewords(addEccAndInterleave(dataCodewords(bytes, version, errorCorrection), version,
                                           errorCorrection));

  int mask = 0;
  if (forceMask) {
    mask = *forceMask;
  } else {
    mask = chooseMask(matrix, errorCorrection);
  }
  matrix.applyMask(mask);
  matrix.drawFormatBits(errorCorrection, mask);

  QRCode code;
  code.version = version;
  code.size = matrix.size();
  code.errorCorrection = errorCorrection;
  code.mask = mask;
  code.modules = matrix.modules();
  return code;
}

} // namespace kestro
