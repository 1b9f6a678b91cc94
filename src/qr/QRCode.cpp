#include "qr/QRCode.hpp"

#include <algorithm>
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

void Matrix::drawFormatBits(ErrorCorrection level, int mask) {
  const int bits = formatBits(level, mask);
  const auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  // Around the top-left finder.
  for (int i = 0; i <= 5; ++i) {
    setFunction(8, i, bit(i));
  }
  setFunction(8, 7, bit(6));
  setFunction(8, 8, bit(7));
  setFunction(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) {
    setFunction(14 - i, 8, bit(i));
  }
  // The copy split between the top-right and bottom-left finders.
  for (int i = 0; i < 8; ++i) {
    setFunction(size_ - 1 - i, 8, bit(i));
  }
  for (int i = 8; i < 15; ++i) {
    setFunction(8, size_ - 15 + i, bit(i));
  }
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

void Matrix::applyMask(int mask) {
  if (mask < 0 || mask > 7) {
    throw std::invalid_argument("QR mask out of range: " + std::to_string(mask));
  }
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      bool invert = false;
      switch (mask) {
      case 0:
        invert = (x + y) % 2 == 0;
        break;
      case 1:
        invert = y % 2 == 0;
        break;
      case 2:
        invert = x % 3 == 0;
        break;
      case 3:
        invert = (x + y) % 3 == 0;
        break;
      case 4:
        invert = (x / 3 + y / 2) % 2 == 0;
        break;
      case 5:
        invert = x * y % 2 + x * y % 3 == 0;
        break;
      case 6:
        invert = (x * y % 2 + x * y % 3) % 2 == 0;
        break;
      default:
        invert = ((x + y) % 2 + x * y % 3) % 2 == 0;
        break;
      }
      if (invert && !isFunction(x, y)) {
        modules_[index(x, y)] ^= 1;
      }
    }
  }
}

int Matrix::finderLikeCount() const {
  static constexpr std::array<std::uint8_t, 7> pattern{1, 0, 1, 1, 1, 0, 1};
  constexpr int margin = 4; // light modules looked for on each side
  // One line with `margin` light modules of padding on both ends: outside counts as light.
  std::vector<std::uint8_t> line(static_cast<std::size_t>(size_ + 2 * margin), 0);
  const auto countLine = [&line]() {
    int count = 0;
    const auto allLight = [&line](std::size_t from) {
      return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from),
                         line.begin() + static_cast<std::ptrdiff_t>(from + margin),
                         [](std::uint8_t m) { return m == 0; });
    };
    for (std::size_t s = margin; s + pattern.size() + margin <= line.size(); ++s) {
      if (!std::equal(pattern.begin(), pattern.end(),
                      line.begin() + static_cast<std::ptrdiff_t>(s))) {
        continue;
      }
      count += allLight(s - margin) ? 1 : 0;
      count += allLight(s + pattern.size()) ? 1 : 0;
    }
    return count;
  };

  int count = 0;
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      line[static_cast<std::size_t>(x + margin)] = modules_[index(x, y)];
    }
    count += countLine();
  }
  for (int x = 0; x < size_; ++x) {
    for (int y = 0; y < size_; ++y) {
      line[static_cast<std::size_t>(y + margin)] = modules_[index(x, y)];
    }
    count += countLine();
  }
  return count;
}

int Matrix::penaltyScore() const {
  constexpr int runPenalty = 3; // five in a row; one more per further module
  constexpr int blockPenalty = 3;
  constexpr int finderPenalty = 40;
  int result = 0;

  const auto scoreRun = [](int run) { return run >= 5 ? run - 5 + runPenalty : 0; };
  for (int a = 0; a < size_; ++a) {
    int rowRun = 0;
    int columnRun = 0;
    for (int b = 0; b < size_; ++b) {
      if (b > 0 && module(b, a) == module(b - 1, a)) {
        ++rowRun;
      } else {
        result += scoreRun(rowRun);
        rowRun = 1;
      }
      if (b > 0 && module(a, b) == module(a, b - 1)) {
        ++columnRun;
      } else {
        result += scoreRun(columnRun);
        columnRun = 1;
      }
    }
    result += scoreRun(rowRun) + scoreRun(columnRun);
  }

  for (int y = 0; y + 1 < size_; ++y) {
    for (int x = 0; x + 1 < size_; ++x) {
      const bool colour = module(x, y);
      if (colour == module(x + 1, y) && colour == module(x, y + 1) &&
          colour == module(x + 1, y + 1)) {
        result += blockPenalty;
      }
    }
  }

  result += finderLikeCount() * finderPenalty;

  const long long total = static_cast<long long>(size_) * size_;
  const long long dark = std::count(modules_.begin(), modules_.end(), std::uint8_t{1});
  const long long k = std::llabs(dark * 20 - total * 10) / total;
  result += static_cast<int>(k) * 10;
  return result;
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
    int bestScore = std::numeric_limits<int>::max();
    for (int candidate = 0; candidate < 8; ++candidate) {
      Matrix trial = matrix;
      trial.applyMask(candidate);
      trial.drawFormatBits(errorCorrection, candidate);
      const int score = trial.penaltyScore();
      if (score < bestScore) { // ties keep the lower-numbered mask
        bestScore = score;
        mask = candidate;
      }
    }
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
