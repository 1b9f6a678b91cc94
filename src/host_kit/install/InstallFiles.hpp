#pragma once

// Reading and writing the small files the installer and the updater keep, with failures turned
// into user texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::InstallFiles {

// The whole file; nothing when it is missing, empty or cannot be read.
std::optional<std::string> read(const std::filesystem::path &file);

// Writes the file atomically with mode 0600, creating missing parent folders. Throws
// ServiceError "写不了 " + path + "：" + the system's reason.
void write(const std::filesystem::path &file, std::string_view bytes);

// "<verb> <path>：<the system's text for the error code>".
std::string failureText(std::string_view verb, const std::filesystem::path &path, int code);

} // namespace kestro::InstallFiles
