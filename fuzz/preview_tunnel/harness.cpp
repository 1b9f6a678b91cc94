// What reaches a preview from the relay's side: the tunnel's binary frames and the targets and
// headers they carry to the preview's origin. The first byte picks the mode:
//   0  the input is one tunnel message: it decodes or is refused with a frame error, and a frame
//      that decodes and fits the encoder's limits encodes to a message decoding to it again;
//   1  the input is the target of a request to a folder preview: whatever it names lies beneath
//      the folder, with no empty, ".", ".." or hidden piece, and leaves nothing that could split
//      a redirect's header line;
//   2  the input is a "req" frame's header, for a port preview: a request the forwarder lets go
//      to the local server has a visible-ASCII origin-form target, a token method and token
//      names with values that cannot split a line, and exactly one Host naming the port;
//   3  the input is a local server's answer head, a field per line "name:value": what travels
//      back to the phone is as clean, and a location never names another host.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/StaticDirectoryOrigin.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "protocol/relay/PreviewTunnelFrame.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;

constexpr int port = 5173;

bool splitsLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The pieces between the separator, empty ones kept.
std::vector<std::string> pieces(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    const auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(at + 1);
  }
}

bool isVisibleASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void codec(std::string_view bytes) {
  const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
  PreviewTunnelFrame frame;
  try {
    frame = PreviewTunnelFrame::decode(message);
  } catch (const PreviewTunnelFrameError &) {
    return;
  }
  std::vector<std::uint8_t> encoded;
  try {
    encoded = frame.encoded();
  } catch (const PreviewTunnelFrameError &error) {
    using Kind = PreviewTunnelFrameError::Kind;
    if (error.kind() != Kind::headerTooLarge && error.kind() != Kind::payloadTooLarge) {
      kestro::fuzz::fail();
    }
    return;
  }
  if (!(PreviewTunnelFrame::decode(encoded) == frame)) {
    kestro::fuzz::fail();
  }
}

void folderTarget(std::string_view target) {
  const auto lexical = StaticDirectoryOrigin::lexical(target);
  if (!lexical) {
    return;
  }
  if (lexical->rawPath.empty() || lexical->rawPath.front() != '/' ||
      !isVisibleASCII(lexical->rawPath) || !isVisibleASCII(lexical->query)) {
    kestro::fuzz::fail();
  }
  const std::string &relative = lexical->relative;
  if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) {
    kestro::fuzz::fail();
  }
  if (relative.empty()) {
    return;
  }
  for (const auto &piece : pieces(relative, '/')) {
    if (piece.empty() || piece.front() == '.') {
      kestro::fuzz::fail();
    }
  }
}

void forwardedRequest(std::string_view header) {
  std::vector<std::uint8_t> message{0, 0, 0, 0};
  const auto length = static_cast<std::uint32_t>(header.size());
  for (int at = 0; at < 4; ++at) {
    message[at] = static_cast<std::uint8_t>(length >> (24 - 8 * at));
  }
  message.insert(message.end(), header.begin(), header.end());
  PreviewTunnelFrame frame;
  try {
    frame = PreviewTunnelFrame::decode(message);
  } catch (const PreviewTunnelFrameError &) {
    return;
  }
  if (frame.kind != PreviewTunnelFrame::Kind::request) {
    return;
  }
  const auto request =
      LocalHTTPForwarder::makeURLRequest(frame.method, frame.path, frame.headers, {}, port);
  if (!request || LocalHTTPForwarder::requestProblem(frame.headers, *request)) {
    return;
  }
  if (request->target.empty() || request->target.front() != '/' ||
      !isVisibleASCII(request->target) || !LocalHTTPForwarder::isToken(request->method)) {
    kestro::fuzz::fail();
  }
  std::size_t hosts = 0;
  for (const auto &field : request->headers) {
    if (!LocalHTTPForwarder::isToken(field.name) || splitsLine(field.value)) {
      kestro::fuzz::fail();
    }
    if (text::asciiLowercased(field.name) == "host") {
      ++hosts;
      if (field.value != "localhost:" + std::to_string(port)) {
        kestro::fuzz::fail();
      }
    }
  }
  if (hosts != 1) {
    kestro::fuzz::fail();
  }
}

void answerHead(std::string_view head) {
  std::vector<PreviewHeader> fields;
  for (const auto &line : pieces(head, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    fields.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  for (const auto &field : LocalHTTPForwarder::responseHeadersFromFields(fields, port)) {
    if (!LocalHTTPForwarder::isToken(field.name) || splitsLine(field.value)) {
      kestro::fuzz::fail();
    }
    if (field.name == "location" &&
        (field.value.starts_with("//") || field.value.starts_with("/\\"))) {
      // Only a location the server gave as such may name another host; one rewritten from
      // the local address stays on the preview.
      const bool given = std::any_of(fields.begin(), fields.end(), [&](const PreviewHeader &f) {
        return f.value == field.value;
      });
      if (!given) {
        kestro::fuzz::fail();
      }
    }
  }
}

} // namespace

KESTRO_FUZZ_TARGET(preview_tunnel) {
  const kestro::fuzz::Input input(data, size);
  switch (input.selector % 4) {
  case 0:
    codec(input.rest);
    break;
  case 1:
    folderTarget(input.rest);
    break;
  case 2:
    forwardedRequest(input.rest);
    break;
  default:
    answerHead(input.rest);
    break;
  }
  return 0;
}
