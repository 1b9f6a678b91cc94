#pragma once

// The encoder of a live screen stream. This system has none: starting always fails with
// `displayUnavailable` and no packet is ever produced.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "async/Async.hpp"
#include "util/Base64URL.hpp"
#include "util/Error.hpp"

namespace kestro {

class ScreenStreamEncoder {
public:
  struct Configuration {
    std::uint32_t displayId = 0;
    std::int64_t width = 0;
    std::int64_t framesPerSecond = 0;
    std::int64_t bitrate = 0;
  };

  struct ParameterSets {
    Bytes bytes;
    std::string codec;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  struct Frame {
    Bytes bytes;
    bool isKeyframe = false;
  };
  using Packet = std::variant<ParameterSets, Frame>;

  class Failure : public Error {
  public:
    enum class Case { encoderUnavailable, displayUnavailable };
    static Failure encoderUnavailable(std::int32_t status);
    static Failure displayUnavailable();
    Case which;
    std::int32_t status = 0;

  private:
    Failure(Case which, std::int32_t status, const std::string &text);
  };

  // Always fails with displayUnavailable; `onPacket` is never called.
  Awaitable<void> start(Configuration configuration, std::function<void(Packet)> onPacket);
  Awaitable<void> stop();
  void requestKeyframe() {}
  std::optional<ParameterSets> currentParameterSets() const { return std::nullopt; }
};

} // namespace kestro
