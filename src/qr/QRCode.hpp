#pragma once

// QR Code Model 2 symbols in byte mode: a text or byte payload becomes a square matrix of dark
// and light modules, as shown to the phone when pairing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/Error.hpp"

namespace kestro {

// Error-correction levels L, M, Q and H.
enum class ErrorCorrection : int { low = 0, medium = 1, quartile = 2, high = 3 };

inline constexpr std::array<ErrorCorrection, 4> allErrorCorrections{
    ErrorCorrection::low, ErrorCorrection::medium, ErrorCorrection::quartile,
    ErrorCorrection::high};

// The payload does not fit a version 40 symbol at the requested level.
class QRCodeError : public Error {
public:
  enum class Kind { dataTooLong };

  static QRCodeError dataTooLong(int bytes, int maxBytes);

  Kind kind() const { return kind_; }
  // Length of the refused payload in bytes.
  int bytes() const { return bytes_; }
  // Largest payload that version 40 holds at the requested level.
  int maxBytes() const { return maxBytes_; }

  bool operator==(const QRCodeError &other) const {
    return kind_ == other.kind_ && bytes_ == other.bytes_ && maxBytes_ == other.maxBytes_;
  }

private:
  QRCodeError(Kind kind, int bytes, int maxBytes, const std::string &message)
      : Error(message), kind_(kind), bytes_(bytes), maxBytes_(maxBytes) {}

  Kind kind_;
  int bytes_;
  int maxBytes_;
};

struct QRCode {
  int version = 1;                                        // 1 to 40
  int size = 21;                                          // modules per side: 4 × version + 17
  ErrorCorrection errorCorrection = ErrorCorrection::low; // level the symbol was encoded with
  int mask = 0;                                           // data mask pattern applied, 0 to 7
  // size × size flags in row-major order (index y × size + x), 1 for a dark module. One byte per
  // module: the mask evaluation works on whole copies and reads them often.
  std::vector<std::uint8_t> modules;

  // The text's UTF-8 bytes, with the mask chosen by the penalty rule.
  static QRCode encode(std::string_view text, ErrorCorrection errorCorrection);
  // Raw bytes; a given `forceMask` (0 to 7, else std::invalid_argument) skips the mask
  // evaluation. Throws QRCodeError when the payload is too long for version 40.
  static QRCode encode(std::span<const std::uint8_t> bytes, ErrorCorrection errorCorrection,
                       std::optional<int> forceMask = std::nullopt);

  // Whether the module at column x, row y is dark; false outside the symbol.
  bool operator()(int x, int y) const {
    if (x < 0 || y < 0 || x >= size || y >= size) {
      return false;
    }
    const std::size_t i =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x);
    return i < modules.size() && modules[i] != 0;
  }

  bool operator==(const QRCode &) const = default;
};

} // namespace kestro
