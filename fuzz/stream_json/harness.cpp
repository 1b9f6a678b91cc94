// The reader of the agent's stream-JSON output, fed the input in chunks whose sizes the input
// chooses.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector_kit/rpc/StreamJSONReader.hpp"
#include "fuzz/FuzzSupport.hpp"

KESTRO_FUZZ_TARGET(stream_json) {
  const kestro::fuzz::Input input(data, size);
  auto reader = kestro::StreamJSONReader::create(std::nullopt);
  std::size_t controls = 0;
  reader->setOnControl(
      [&](const std::string &, const std::optional<std::string> &) { ++controls; });
  reader->setOnSessionId([](const std::string &id) {
    if (id.empty()) {
      kestro::fuzz::fail();
    }
  });
  const std::size_t chunk = input.selector % 64 + 1;
  for (std::size_t at = 0; at < input.rest.size(); at += chunk) {
    reader->consume(input.rest.substr(at, chunk));
  }
  reader->finish();
  return 0;
}
