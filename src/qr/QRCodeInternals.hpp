#pragma once

// The encoder's working parts, each computing the quantity of the same name in ISO/IEC 18004.
// Kept apart from QRCode.hpp so that tests can pin them against the standard's tables.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "qr/QRCode.hpp"

namespace kestro::qr_internal {

inline constexpr int minVersion = 1;
inline constexpr int maxVersion = 40;

// Error-correction codewords per block and number of blocks, by level (L, M, Q, H) and
// version (index 0 unused).
extern const std::array<std::array<std::int8_t, 41>, 4> eccCodewordsPerBlock;
extern const std::array<std::array<std::int8_t, 41>, 4> numErrorCorrectionBlocks;

// Modules left for data and error correction once the function patterns are drawn, remainder
// bits included.
int numRawDataModules(int version);
// Data codewords a symbol of this version and level holds.
int numDataCodewords(int version, ErrorCorrection level);
// Width of the byte-mode character count field.
int characterCountBits(int version);

// A growable list of bits, packed most significant bit first.
class BitBuffer {
public:
  void append(std::uint32_t value, int bitCount);
  std::size_t size() const { return bits_.size(); }
  // Requires a whole number of bytes.
  std::vector<std::uint8_t> bytes() const;

private:
  std::vector<bool> bits_;
};

// Mode, count, data, terminator, byte alignment and pad bytes up to the version's capacity.
std::vector<std::uint8_t> dataCodewords(std::span<const std::uint8_t> bytes, int version,
                                        ErrorCorrection level);

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
std::uint8_t gfMultiply(std::uint8_t x, std::uint8_t y);
// Generator polynomial of the given degree with roots α^0 … α^(degree−1), leading 1 omitted,
// highest power first.
std::vector<std::uint8_t> reedSolomonDivisor(int degree);
// Remainder of data × x^degree divided by the generator: the error-correction codewords.
std::vector<std::uint8_t> reedSolomonRemainder(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> divisor);
// Splits the data codewords into blocks, adds each block's error correction and interleaves.
std::vector<std::uint8_t> addEccAndInterleave(std::span<const std::uint8_t> data, int version,
                                              ErrorCorrection level);

// Centre coordinates of the alignment patterns along one axis, ascending (empty for version 1).
std::vector<int> alignmentPatternPositions(int version);
// The 15 format bits (after the 0x5412 mask) for a level and mask pattern.
int formatBits(ErrorCorrection level, int mask);
// The 18 version information bits (versions 7 and up).
int versionBits(int version);

// A symbol under construction: module colours plus the flags of function modules, which data
// placement and masking leave alone.
class Matrix {
public:
  explicit Matrix(int version);

  int version() const { return version_; }
  int size() const { return size_; }
  bool module(int x, int y) const { return modules_[index(x, y)] != 0; }
  bool isFunction(int x, int y) const { return isFunction_[index(x, y)] != 0; }
  void setModule(int x, int y, bool dark) { modules_[index(x, y)] = dark ? 1 : 0; }
  const std::vector<std::uint8_t> &modules() const { return modules_; }
  // 1 for each function module, in the order of modules().
  const std::vector<std::uint8_t> &functionModules() const { return isFunction_; }

  // Finders with separators, timing, alignment, provisional format bits, the dark module and,
  // from version 7, the version blocks.
  void drawFunctionPatterns();
  // Places the codewords in the two-column zigzag from the bottom-right corner.
  void drawCodewords(std::span<const std::uint8_t> codewords);
  void drawFormatBits(ErrorCorrection level, int mask);
  // Inverts every non-function module where the mask's condition holds (self-inverse).
  void applyMask(int mask);

  // Positions in rows and columns reading dark-light-dark-dark-dark-light-dark, counted once
  // per side with four light modules next to it.
  int finderLikeCount() const;
  // Runs, 2 × 2 blocks, finder-like patterns and balance, read module by module.
  int penaltyScore() const;

private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) +
           static_cast<std::size_t>(x);
  }
  void setFunction(int x, int y, bool dark);
  void drawFinderPattern(int cx, int cy);
  void drawAlignmentPattern(int cx, int cy);
  void drawVersion();

  int version_;
  int size_;
  std::vector<std::uint8_t> modules_;
  std::vector<std::uint8_t> isFunction_;
};

// The penalty score of each mask for a matrix that holds its function patterns and codewords,
// unmasked: element m is the penaltyScore of the matrix once mask m is applied and its format
// bits for `level` are drawn. Computed on the modules packed 64 to a word by rows and by
// columns, so that a whole line is scored with a few word operations.
std::array<int, 8> maskPenaltyScores(const Matrix &matrix, ErrorCorrection level);

// The mask of lowest score in maskPenaltyScores, the lower one on ties.
int chooseMask(const Matrix &matrix, ErrorCorrection level);

} // namespace kestro::qr_internal
