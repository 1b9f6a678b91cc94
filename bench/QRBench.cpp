// The QR symbol of a pairing link with the mask chosen by the penalty rule, beside the same
// symbol with a forced mask (the ceiling: everything but the mask choice).

#include <benchmark/benchmark.h>

#include <string>

#include "qr/QRCode.hpp"

namespace {

using namespace kestro;

// A pairing link of the usual length: relay URL, code, agent id and an X25519 public key.
const std::string link = "kestro://pair?relay=https%3A%2F%2Frelay.kestro.example&code=K7Q2-M9XD"
                         "&agent=agent-7f3e2a9c-41d0-4b8e-9a77-0c6f5d2e8b13"
                         "&pk=q3Jx0W2nP8vB5sT1yU4eR6iO9aZ7cX2mN5bV8gH1jK4";

// The level by its letter in the benchmark's name: 0 L, 1 M, 2 Q, 3 H.
ErrorCorrection levelOf(const benchmark::State &state) {
  return allErrorCorrections[static_cast<std::size_t>(state.range(0))];
}

void QRPairingLink(benchmark::State &state) {
  const ErrorCorrection level = levelOf(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(QRCode::encode(link, level));
  }
}

void QRForcedMask(benchmark::State &state) {
  const ErrorCorrection level = levelOf(state);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(link.data()),
                                            link.size());
  const int mask = QRCode::encode(link, level).mask;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QRCode::encode(bytes, level, mask));
  }
}

} // namespace

// Every level, L to H: the symbol grows with the level (versions 8, 9, 11 and 13 here).
BENCHMARK(QRPairingLink)->ArgName("level")->DenseRange(0, 3);
BENCHMARK(QRForcedMask)->ArgName("level")->DenseRange(0, 3);
