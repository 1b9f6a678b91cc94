// OpenClaw's own configuration file "openclaw.json", JSON5, as the host reads the gateway's
// port, token, password and workspace from it. The first byte picks what the environment holds
// (bit 0 a token variable, bit 1 a port variable, bit 2 a variable a file token may name); the
// rest is the file. Whatever the file holds, the reading gives a port in 1 to 65535 and a
// workspace, and its text form never shows a secret. A file of plain ASCII JSON reads as the
// values a strict JSON reader finds in it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connectors/openclaw/OpenClawConfig.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;
using openclaw::OpenClawConfig;
using Json = nlohmann::json;

const std::filesystem::path stateDirectory = "/state/openclaw";
const std::string home = "/home/fuzz";

const Json *objectMember(const Json *object, const char *key) {
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  auto found = object->find(key);
  return found != object->end() ? &*found : nullptr;
}

// The text a strict reader finds at `value`, when it is one.
std::optional<std::string> strictText(const Json *value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// What the strict reading of a plain JSON object says the port, token and workspace are,
// where the file alone decides them.
void agreesWithStrictJSON(std::string_view text, const Environment &environment,
                          const OpenClawConfig &config) {
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    return;
  }
  const Json *gateway = objectMember(&root, "gateway");
  const Json *port = objectMember(gateway, "port");
  if (!environment.contains("OPENCLAW_GATEWAY_PORT") && port != nullptr &&
      port->is_number_integer() && port->get<std::int64_t>() >= 1 &&
      port->get<std::int64_t>() <= 65535 && config.port != port->get<std::int64_t>()) {
    kestro::fuzz::fail();
  }
  const auto token = strictText(objectMember(objectMember(gateway, "auth"), "token"));
  if (token && !text::trimmed(*token).empty() && !text::trimmed(*token).starts_with("${") &&
      config.token != text::trimmed(*token)) {
    kestro::fuzz::fail();
  }
  const auto workspace = strictText(
      objectMember(objectMember(objectMember(&root, "agents"), "defaults"), "workspace"));
  if (workspace && !text::trimmed(*workspace).empty() &&
      !text::trimmed(*workspace).starts_with("~") &&
      config.workspaceDirectory != text::trimmed(*workspace)) {
    kestro::fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(openclaw_config) {
  const fuzz::Input input(data, size);
  Environment environment;
  if (input.selector & 1) {
    environment["OPENCLAW_GATEWAY_TOKEN"] = "environment-token";
  }
  if (input.selector & 2) {
    environment["OPENCLAW_GATEWAY_PORT"] = "19002";
  }
  if (input.selector & 4) {
    environment["NAMED"] = " named-secret ";
  }
  const std::string_view text = input.rest;
  const auto config = OpenClawConfig::parse(text, stateDirectory, environment, home);
  if (config.port < 1 || config.port > 65535 || config.workspaceDirectory.empty()) {
    kestro::fuzz::fail();
  }
  const std::string expected = "OpenClawConfig(port: " + std::to_string(config.port) +
                               ", token: " + (config.token ? "<redacted>" : "nil") +
                               ", password: " + (config.password ? "<redacted>" : "nil") +
                               ", workspace: " + config.workspaceDirectory + ")";
  if (config.description() != expected) {
    kestro::fuzz::fail(); // the secrets are never shown
  }
  if (isASCII(text)) {
    agreesWithStrictJSON(text, environment, config);
  }
  return 0;
}
