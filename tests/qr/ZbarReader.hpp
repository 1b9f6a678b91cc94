#pragma once

// Reads QR symbols the way a phone would: the modules become a grey-scale image that the
// independent decoder `zbarimg` (zbar-tools) scans in a child process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qr/QRCode.hpp"

namespace kestro::testing {

// Rows of dark flags, top row first.
using ModuleGrid = std::vector<std::vector<bool>>;

ModuleGrid moduleGrid(const QRCode &code);

// Writes `grid` as a binary PGM inside `folder`, with `border` light modules around it and
// `scale` pixels per module, and returns the bytes zbarimg decodes from it (exactly, without
// charset conversion), or nothing when it finds no symbol.
std::optional<std::string> readWithZbar(const ModuleGrid &grid, const std::filesystem::path &folder,
                                        int border = 4, int scale = 4);

// Reads several symbols, a few zbarimg processes at a time; results in the order of `grids`.
std::vector<std::optional<std::string>> readAllWithZbar(const std::vector<ModuleGrid> &grids,
                                                        const std::filesystem::path &folder);

} // namespace kestro::testing
