/*
 * Wraps file access so that an empty file reads like a missing one and a failed write surfaces as
 * a ServiceError with a readable text.
 */
#include "host_kit/install/InstallFiles.hpp"

#include "host_kit/install/ServiceError.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::InstallFiles {

std::optional<std::string> read(const std::filesystem::path &file) {
  auto content = System::readFile(file);
  if (!content || content->empty()) {
    return std::nullopt;
  }
  return content;
}

void write(const std::filesystem::path &file, std::string_view bytes) {
  try {
    // Two exception types can leave this call with their codes stored differently; both are
    // reduced to an int for the same message.
    System::writePrivateFile(bytes, file);
  } catch (const System::Failure &failure) {
    throw ServiceError(failureText("写不了", file, failure.code()));
  } catch (const std::filesystem::filesystem_error &failure) {
    throw ServiceError(failureText("写不了", file, failure.code().value()));
  }
}

std::string failureText(std::string_view verb, const std::filesystem::path &path, int code) {
  return std::string(verb) + " " + path.string() + "：" + System::errorMessage(code);
}

} // namespace kestro::InstallFiles
