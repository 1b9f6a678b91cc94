// The protocol JSON encoder and decoder on a 1,000-task snapshot and on one command, beside the
// JSON library's own dump and parse of the same document (the ceilings).

#include <benchmark/benchmark.h>

#include "BenchFixtures.hpp"

namespace {

using namespace kestro;

// The function-local static is built on the first call and shared by the four snapshot benchmarks.
// The wrappers evaluate it as an argument, before any timing loop starts, so building 1,000 tasks
// is never part of a measurement.
const Snapshot &bigSnapshot() {
  static const Snapshot value = bench::snapshot(1000);
  return value;
}

template <typename T> void Encode(benchmark::State &state, const T &value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ProtocolJSON::encode(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Every iteration produces the same document, so the total is one text's size times the
  // iterations: 2,000 runs of a 300-byte text count 600,000 bytes. The cast keeps the product
  // signed, as the iteration count is.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

template <typename T> void LibraryDump(benchmark::State &state, const T &value) {
  // Converted once outside the loop, so the ceiling covers writing the text but not turning the
  // value into a tree.
  const Json tree = toJSONValue(value);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // -1 gives compact output without indentation, and false leaves non-ASCII characters
    // unescaped. With replace, invalid UTF-8 becomes U+FFFD instead of throwing out of the loop.
    std::string text = tree.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

template <typename T> void Decode(benchmark::State &state, const T &value) {
  const std::string text = ProtocolJSON::encode(value);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProtocolJSON::decode<T>(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

template <typename T> void LibraryParse(benchmark::State &state, const T &value) {
  const std::string text = ProtocolJSON::encode(value);
  for (auto _ : state) {
    // Stops at the generic tree and builds no T, which is the work Decode adds on the same text.
    benchmark::DoNotOptimize(Json::parse(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void SnapshotEncode(benchmark::State &state) { Encode(state, bigSnapshot()); }
void SnapshotLibraryDump(benchmark::State &state) { LibraryDump(state, bigSnapshot()); }
void SnapshotDecode(benchmark::State &state) { Decode(state, bigSnapshot()); }
void SnapshotLibraryParse(benchmark::State &state) { LibraryParse(state, bigSnapshot()); }
void CommandEncode(benchmark::State &state) { Encode(state, bench::command()); }
void CommandLibraryDump(benchmark::State &state) { LibraryDump(state, bench::command()); }
void CommandDecode(benchmark::State &state) { Decode(state, bench::command()); }
void CommandLibraryParse(benchmark::State &state) { LibraryParse(state, bench::command()); }

} // namespace

// Without UseRealTime, the byte rates are computed from CPU time.
BENCHMARK(SnapshotEncode);
BENCHMARK(SnapshotLibraryDump);
BENCHMARK(SnapshotDecode);
BENCHMARK(SnapshotLibraryParse);
BENCHMARK(CommandEncode);
BENCHMARK(CommandLibraryDump);
BENCHMARK(CommandDecode);
BENCHMARK(CommandLibraryParse);
