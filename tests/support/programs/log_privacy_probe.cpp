// Writes log lines whose values carry every privacy marker, so that tests can check what the
// logger hides under a given KESTRO_LOG_PRIVATE. With the argument "flip" it changes the
// variable after the first line and writes the lines again.

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/PlatformLogger.hpp"

namespace {

enum class Phase { ready, stopped };
enum class Bare { first, second };

} // namespace

template <> struct kestro::WireEnumTable<Phase> {
  static constexpr std::string_view name = "Phase";
  static constexpr std::array<std::pair<Phase, std::string_view>, 2> cases{
      {{Phase::ready, "ready"}, {Phase::stopped, "stopped"}}};
};

namespace {

void writeLines() {
  using namespace kestro;
  const auto log = PlatformLogger::agent("probe");
  const std::string path = "/home/someone/secret.txt";
  const std::variant<int, std::string> failure = std::string("denied");
  log.info(LogMessage() << "text " << logPrivate(path) << " " << logAuto(path) << " "
                        << logPublic(path) << " " << path);
  log.info(LogMessage() << "number " << logAuto(42) << " " << logPrivate(42) << " " << 7u);
  log.info(LogMessage() << "bool " << logAuto(true) << " " << logPrivate(false));
  log.info(LogMessage() << "enum " << logAuto(Phase::ready) << " " << Bare::second << " "
                        << logPrivate(Phase::stopped));
  log.info(LogMessage() << "payload " << logAuto(failure) << " " << logPublic(failure));
}

} // namespace

int main(int argc, char **argv) {
  writeLines();
  if (argc > 1 && std::string_view(argv[1]) == "flip") {
    const char *current = std::getenv("KESTRO_LOG_PRIVATE");
    const bool on = current != nullptr && std::string_view(current) == "1";
    ::setenv("KESTRO_LOG_PRIVATE", on ? "0" : "1", 1);
    writeLines();
  }
  return 0;
}
