// Runs a harness over files instead of under the fuzzer: `fuzz_replay <target> <path>...` feeds
// the harness named <target> every file named, and every file in every folder named (a missing
// one holds nothing), once. The normal build links every harness into this one program so that
// each one's seed corpus and the crash inputs kept beside it run as an ordinary test. A name no
// harness has is an error, so that a test cannot pass having replayed nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.hpp"

int main(int argc, char **argv) {
  const auto &targets = kestro::fuzz::targets();
  const auto found = argc > 1 ? targets.find(std::string_view(argv[1])) : targets.end();
  if (found == targets.end()) {
    if (argc > 1) {
      std::cerr << "fuzz_replay: no fuzz target is named " << argv[1] << "\n";
    }
    std::cerr << "usage: fuzz_replay <target> [file or folder]...\ntargets:";
    for (const auto &[name, target] : targets) {
      std::cerr << " " << name;
    }
    std::cerr << "\n";
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto &entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else if (std::filesystem::exists(path)) {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    found->second(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  }
  std::cout << "replayed " << files.size() << " inputs\n";
  return 0;
}
