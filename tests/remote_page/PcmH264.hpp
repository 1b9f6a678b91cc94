#pragma once

// A tiny H.264 source for tests: one baseline-profile IDR picture of a flat colour, coded with
// uncompressed (I_PCM) macroblocks, so that a real video decoder shows it.

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::testing {

struct PcmH264 {
  int width = 64;  // multiple of 16
  int height = 64; // multiple of 16

  // WebCodecs codec text of the stream.
  std::string codec() const { return "avc1.42C01E"; }
  // AVC decoder configuration record (the decoder's description).
  std::vector<std::uint8_t> description() const;
  // One key frame in AVC form: a 4-byte length, then the IDR slice NAL unit.
  std::vector<std::uint8_t> keyFrame(std::uint8_t luma, std::uint8_t cb, std::uint8_t cr) const;

  std::vector<std::uint8_t> sequenceParameterSet() const;
  std::vector<std::uint8_t> pictureParameterSet() const;
};

} // namespace kestro::testing
