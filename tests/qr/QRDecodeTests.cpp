// Symbols from the encoder, scanned by an independent decoder.

#include "qr/QRCode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qr/ByteCapacity.hpp"
#include "qr/ZbarReader.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::capacity;
using testing::moduleGrid;
using testing::readAllWithZbar;

// Printable text of the given length, varied so that every mask sees different data.
std::string textOfLength(std::size_t length, unsigned seed) {
  // Printable ASCII only, so one character is one byte and the length asked for is the byte count
  // the encoder sees.
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789-._~:/?#[]@!$&'()*+,;= ";
  std::string text(length, ' ');
  // Unsigned arithmetic wraps, so a seed gives the same text on each run. The added 1 makes seed 0
  // start from state 1.
  unsigned state = seed * 2654435761U + 1;
  for (char &c : text) {
    state = state * 1103515245U + 12345U;
    // The low bits of this kind of generator repeat after short cycles, so the index comes from
    // the bits above the lowest 16.
    c = alphabet[(state >> 16) % alphabet.size()];
  }
  return text;
}

// Keeps the source text beside its symbol, so a scan can be compared with what went in. The label
// names the case in a failure message.
struct Sample {
  std::string label;
  std::string text;
  QRCode code;
};

// Scans every sample and expects its own text back.
void expectAllDecode(const std::vector<Sample> &samples) {
  testing::TempDir folder("kestro-qr");
  // Grids are in sample order, and results come back in grid order, so index i means the same case
  // in all three lists.
  std::vector<testing::ModuleGrid> grids;
  for (const auto &sample : samples) {
    grids.push_back(moduleGrid(sample.code));
  }
  const auto decoded = readAllWithZbar(grids, folder.path());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The assertion leaves this helper before an empty optional is dereferenced. A wrong text, by
    // contrast, is reported and the loop goes on.
    ASSERT_TRUE(decoded[i].has_value()) << samples[i].label << ": zbarimg found no symbol";
    EXPECT_EQ(*decoded[i], samples[i].text) << samples[i].label;
  }
}

Sample sample(std::string label, std::string text, ErrorCorrection level,
              std::optional<int> mask = std::nullopt) {
  // The bytes are copied out before the text is moved into the sample below. Converting to uint8_t
  // maps negative char values to 128 to 255.
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  QRCode code = QRCode::encode(bytes, level, mask);
  return {std::move(label), std::move(text), std::move(code)};
}

// Text that exactly fills a version must stay in it, and one more byte must move up to the next.
// Version 40 has no next one, so there are 40 full samples and 39 overfull ones.
TEST(QRDecode, EveryVersionBoundaryAtLowLevel) {
  std::vector<Sample> samples;
  for (int version = 1; version <= 40; ++version) {
    const auto fits = static_cast<std::size_t>(capacity(ErrorCorrection::low, version));
    samples.push_back(sample("full version " + std::to_string(version),
                             textOfLength(fits, static_cast<unsigned>(version)),
                             ErrorCorrection::low));
    // A scan succeeds whatever size the symbol has, so the chosen version needs its own check.
    EXPECT_EQ(samples.back().code.version, version);
    if (version < 40) {
      samples.push_back(sample("one byte past version " + std::to_string(version),
                               textOfLength(fits + 1, static_cast<unsigned>(version + 100)),
                               ErrorCorrection::low));
      EXPECT_EQ(samples.back().code.version, version + 1);
    }
  }
  expectAllDecode(samples);
}

// Three levels at ten versions give 30 samples, each filled to capacity so that no spare room
// hides a wrong block layout.
TEST(QRDecode, HigherLevelsAcrossVersions) {
  std::vector<Sample> samples;
  for (const ErrorCorrection level :
       {ErrorCorrection::medium, ErrorCorrection::quartile, ErrorCorrection::high}) {
    for (int version : {1, 2, 5, 7, 10, 14, 21, 28, 35, 40}) {
      const auto fits = static_cast<std::size_t>(capacity(level, version));
      samples.push_back(sample("level " + std::to_string(static_cast<int>(level)) + " version " +
                                   std::to_string(version),
                               textOfLength(fits, static_cast<unsigned>(version * 7)), level));
      EXPECT_EQ(samples.back().code.version, version);
      EXPECT_EQ(samples.back().code.errorCorrection, level);
    }
  }
  expectAllDecode(samples);
}

TEST(QRDecode, EveryForcedMask) {
  std::vector<Sample> samples;
  for (int mask = 0; mask < 8; ++mask) {
    for (std::size_t length : {20U, 200U}) { // versions 2 and 8
      samples.push_back(
          sample("mask " + std::to_string(mask) + ", " + std::to_string(length) + " bytes",
                 textOfLength(length, static_cast<unsigned>(mask)), ErrorCorrection::low, mask));
      // The reader follows whichever mask the symbol names, so decoding alone would not show that
      // the forced one was ignored.
      EXPECT_EQ(samples.back().code.mask, mask);
    }
  }
  expectAllDecode(samples);
}

TEST(QRDecode, PairingLinksAndOtherPayloads) {
  std::string everyByte;
  // The counter is an int because an eight-bit one could never reach 256. The string starts with a
  // zero byte, so it has to be built and passed with its length, not as a C string.
  for (int b = 0; b < 256; ++b) {
    everyByte.push_back(static_cast<char>(b));
  }
  // These cover punctuation-heavy links, multi-byte characters, bytes that are not valid UTF-8,
  // and a payload far below capacity.
  std::vector<Sample> samples{
      sample("new pair link",
             "kestro://pair?relay=wss://relay.kestro.example/v1&code=7KQ2-M9XD"
             "&agent=0f8fad5b-d9cb-469f-a165-70867728950e"
             "&pk=q2v8Xh1NwRkzLZ0sYb3eUq7mC4pJtA9fVgGd6HiOE5s",
             ErrorCorrection::low),
      sample("join link",
             "kestro://pair?relay=ws://127.0.0.1:8787&code=ABCD-1234"
             "&key=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE",
             ErrorCorrection::low),
      sample("UTF-8 text", "配对这台电脑：打开 Kestro 扫描二维码", ErrorCorrection::low),
      sample("every byte value", everyByte, ErrorCorrection::low),
      sample("single byte", "k", ErrorCorrection::high),
  };
  expectAllDecode(samples);
}

} // namespace
} // namespace kestro
