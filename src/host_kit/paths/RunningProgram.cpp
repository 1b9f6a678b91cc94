#include "host_kit/paths/RunningProgram.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/Console.hpp"

namespace kestro::RunningProgram {

namespace {

std::string &programArgument() {
  static std::string argument;
  return argument;
}

} // namespace

void rememberProgramArgument(std::string argument) { programArgument() = std::move(argument); }

std::string executablePath() {
  if (auto path = System::runningProgramPath()) {
    return *path;
  }
  std::string argument = programArgument().empty() ? "kestro" : programArgument();
  std::filesystem::path path(argument);
  if (!argument.starts_with("/")) {
    std::error_code ec;
    path = std::filesystem::current_path(ec) / path;
  }
  return path.lexically_normal().string();
}

std::string consoleProgramPath() {
  return (std::filesystem::path(executablePath()).parent_path() / "kestro").string();
}

} // namespace kestro::RunningProgram
