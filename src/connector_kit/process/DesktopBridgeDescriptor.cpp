/*
 * Hands a bridge's port, token and process ids from one process to another through a small JSON
 * file guarded by file modes. Reading goes from the folder check to the opened file, its bytes,
 * the JSON and the value checks; a failure at any of these gives nothing, so a caller can't tell a
 * missing descriptor from a rejected one. Publishing applies the same folder check before it
 * writes, and removal reads first to learn whose descriptor is there.
 */
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"

#include <cerrno>
#include <system_error>

#include "platform/RegularFile.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

constexpr std::size_t minimumTokenCharacters = 32;
// A descriptor is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t maximumFileBytes = 64 * 1024;

constexpr std::uint32_t groupAndOthers = 0077;

// The folder itself (a link is not followed) gives nothing to group or others.
bool ownerOnlyFolder(const std::filesystem::path &path) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(path, error);
  if (error || status.type() != std::filesystem::file_type::directory) {
    return false;
  }
  // Mode 0700 leaves 0 under the mask and passes; 0750 leaves 0050 and is refused.
  return (static_cast<std::uint32_t>(status.permissions()) & groupAndOthers) == 0;
}

} // namespace

std::optional<DesktopBridgeDescriptor>
DesktopBridgeDescriptor::read(const std::filesystem::path &directory) {
  if (!ownerOnlyFolder(directory)) {
    return std::nullopt;
  }
  // Opened without following a link; the mode checked is the opened file's own.
  auto opened = System::openRegularFile((directory / fileName).string());
  if (!opened || (opened->permissions & groupAndOthers) != 0) {
    return std::nullopt;
  }
  auto bytes = System::readToEnd(*opened, maximumFileBytes);
  if (!bytes) {
    return std::nullopt;
  }
  DesktopBridgeDescriptor descriptor;
  try {
    // A missing key makes fromJSON throw; caught here, it counts as no descriptor.
    descriptor = ProtocolJSON::decode<DesktopBridgeDescriptor>(*bytes);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  // The port is decoded as 64 bits, so 70000 arrives unchanged and is refused here instead of
  // wrapping into range.
  if (descriptor.port < 1 || descriptor.port > 65535 ||
      text::characterCount(descriptor.token) < minimumTokenCharacters) {
    return std::nullopt;
  }
  return descriptor;
}

void DesktopBridgeDescriptor::publish(const std::filesystem::path &directory) const {
  System::makePrivateDirectory(directory);
  // The folder may have existed already with a wider mode, so it is checked before the token is
  // written.
  if (!ownerOnlyFolder(directory)) {
    throw System::Failure("chmod", EPERM);
  }
  System::writePrivateFile(ProtocolJSON::encode(toJSON()), directory / fileName);
}

void DesktopBridgeDescriptor::removeIfOwned(const std::filesystem::path &directory,
                                            const std::string &instance) {
  auto current = read(directory);
  if (!current || current->instance != instance) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(directory / fileName, ignored);
}

// The keys must match those fromJSON requires, or read rejects what publish wrote.
Json DesktopBridgeDescriptor::toJSON() const {
  return JSONObjectWriter()
      .set("port", port)
      .set("token", token)
      .set("pid", pid)
      .set("parentPID", parentPID)
      .set("instance", instance)
      .take();
}

DesktopBridgeDescriptor DesktopBridgeDescriptor::fromJSON(const JSONReader &reader) {
  DesktopBridgeDescriptor descriptor;
  descriptor.port = reader.required<std::int64_t>("port");
  descriptor.token = reader.required<std::string>("token");
  descriptor.pid = reader.required<std::int32_t>("pid");
  descriptor.parentPID = reader.required<std::int32_t>("parentPID");
  descriptor.instance = reader.required<std::string>("instance");
  return descriptor;
}

} // namespace kestro
