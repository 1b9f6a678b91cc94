/*
 * Maps a relay environment's kind to the words shown for it; the return after each switch serves
 * custom as well as a value that matches no case.
 */
#include "host_kit/settings/RelayChoice.hpp"

namespace kestro::RelayChoice {

std::string name(const RelayEnvironment &environment) {
  switch (environment.kind()) {
  case RelayEnvironment::Kind::production:
    return "正式";
  case RelayEnvironment::Kind::test:
    return "测试";
  case RelayEnvironment::Kind::custom:
    break;
  }
  return "自定义";
}

std::string menuSuffix(const std::optional<RelayEnvironment> &environment) {
  if (!environment) {
    return "";
  }
  // Reached only with a value present, so the optional may be dereferenced here.
  switch (environment->kind()) {
  case RelayEnvironment::Kind::production:
    return "";
  case RelayEnvironment::Kind::test:
    return " · 测试环境";
  case RelayEnvironment::Kind::custom:
    break;
  }
  return " · 自定义 Relay";
}

} // namespace kestro::RelayChoice
