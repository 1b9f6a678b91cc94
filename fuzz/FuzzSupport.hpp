#pragma once

// What the harnesses share: the entry each harness defines, views of the input, the check that
// whatever a decoder accepts writes and reads back to the same text, and a scratch folder for
// decoders that read files.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "async/Clock.hpp"
#include "protocol/codec/DecodingError.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

// A harness's entry, `KESTRO_FUZZ_TARGET(name) { ... }` with the parameters `data` and `size`.
// In a libFuzzer program (KESTRO_LIBFUZZER) it is the fuzzer's LLVMFuzzerTestOneInput. In the
// replay program, which holds every harness, it is a function of the harness's own that adds
// itself to kestro::fuzz::targets() under `name` before main runs.
#ifdef KESTRO_LIBFUZZER
#define KESTRO_FUZZ_TARGET(name)                                                                 \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
#else
#define KESTRO_FUZZ_TARGET(name)                                                                 \
  static int kestroFuzzTarget_##name(const std::uint8_t *data, std::size_t size);               \
  [[maybe_unused]] static const bool kestroFuzzTargetAdded_##name =                              \
      ::kestro::fuzz::addTarget(#name, &kestroFuzzTarget_##name);                                \
  static int kestroFuzzTarget_##name(const std::uint8_t *data, std::size_t size)
#endif

namespace kestro::fuzz {

#ifndef KESTRO_LIBFUZZER
using Target = int (*)(const std::uint8_t *data, std::size_t size);

// The replay program's harnesses by name. Filled during static initialisation, so it is made on
// first use whichever harness comes first.
inline std::map<std::string, Target, std::less<>> &targets() {
  static std::map<std::string, Target, std::less<>> byName;
  return byName;
}

// Adds a harness; two of one name would leave one of them never replayed, so that stops here.
inline bool addTarget(const char *name, Target target) {
  if (!targets().emplace(name, target).second) {
    std::cerr << "two fuzz targets are named " << name << "\n";
    std::abort();
  }
  return true;
}
#endif

// The input split into a selector byte (0 when empty) and the rest.
struct Input {
  Input(const std::uint8_t *data, std::size_t size)
      : selector(size > 0 ? data[0] : 0),
        rest(reinterpret_cast<const char *>(data) + (size > 0), size > 0 ? size - 1 : 0) {}
  std::uint8_t selector;
  std::string_view rest;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t *>(rest.data()), rest.size()};
  }
};

// A failed property: stop here so that the fuzzer keeps the input.
[[noreturn]] inline void fail() { std::abort(); }

// A clock standing at one wall time (in milliseconds since 1970) whose sleeps end at once.
class FixedClock : public Clock {
public:
  explicit FixedClock(std::int64_t wallMs) : wallMs_(wallMs) {}
  SteadyTime now() const override { return SteadyTime{}; }
  WallTime wallNow() const override { return WallTime{std::chrono::milliseconds(wallMs_)}; }
  Awaitable<void> sleepUntil(SteadyTime) override { co_return; }

private:
  std::int64_t wallMs_;
};

// A clock standing at one wall time whose sleeps end only when cancelled: every time limit is
// far off, so that what ends a session is its script.
class StillClock : public Clock {
public:
  explicit StillClock(std::int64_t wallMs) : wallMs_(wallMs) {}
  SteadyTime now() const override { return SteadyTime{}; }
  WallTime wallNow() const override { return WallTime{std::chrono::milliseconds(wallMs_)}; }
  Awaitable<void> sleepUntil(SteadyTime) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

private:
  std::int64_t wallMs_;
};

// A folder of this process's own, removed at exit.
inline const std::filesystem::path &scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() /
                ("kestro-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  (void)removal;
  return folder;
}

// Replaces the file's contents with `bytes`, making its folders first.
inline void writeFile(const std::filesystem::path &path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    fail();
  }
}

// Reads `text` as T; when it reads, writing it must work and reading the written text back must
// write the same text again.
template <typename T> void decodesAndRoundTrips(std::string_view text) {
  std::optional<T> value;
  try {
    value.emplace(ProtocolJSON::decode<T>(text));
  } catch (const DecodingError &) {
    return;
  }
  const std::string written = ProtocolJSON::encode(*value);
  const std::string again = ProtocolJSON::encode(ProtocolJSON::decode<T>(written));
  if (again != written) {
    fail();
  }
}

} // namespace kestro::fuzz
