// The phone's folder listing (ListFolder) of a folder of 5,000 or 50,000 files, beside what the
// disk calls alone cost: reading the names (ListingNamesCeiling) and reading the names and
// probing every entry (ListingProbeAllCeiling, what a listing that probes before its cut pays).
// The listing probes only the 5,000 entries it keeps, so at 50,000 it should sit well under the
// probe-all figure. The folders are made once in the temporary folder and removed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "platform/WorkspaceDisk.hpp"

namespace {

using namespace kestro;
namespace fs = std::filesystem;

class Folders {
public:
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string &of(std::int64_t files) {
    auto found = made_.find(files);
    if (found != made_.end()) {
      return found->second;
    }
    const fs::path folder = root_ / std::to_string(files);
    fs::create_directories(folder);
    for (std::int64_t i = 0; i < files; ++i) {
      std::ofstream(folder / ("file-" + std::to_string((i * 7919) % files) + ".txt")) << "x";
    }
    for (int i = 0; i < 20; ++i) {
      fs::create_directory(folder / ("folder-" + std::to_string(i)));
    }
    return made_.emplace(files, folder.string()).first->second;
  }

private:
  fs::path root_ = fs::temp_directory_path() /
                   ("kestro-bench-listing-" + std::to_string(::getpid()));
  std::map<std::int64_t, std::string> made_;
};

Folders &folders() {
  static Folders made;
  return made;
}

void ListFolder(benchmark::State &state) {
  const std::string &folder = folders().of(state.range(0));
  WorkspaceFiles files;
  for (auto _ : state) {
    auto listing = files.list(folder, false);
    benchmark::DoNotOptimize(listing);
  }
}

void ListingNamesCeiling(benchmark::State &state) {
  const std::string &folder = folders().of(state.range(0));
  for (auto _ : state) {
    auto names = WorkspaceDisk::readFolderNames(folder);
    benchmark::DoNotOptimize(names);
  }
}

void ListingProbeAllCeiling(benchmark::State &state) {
  const std::string &folder = folders().of(state.range(0));
  for (auto _ : state) {
    auto read = WorkspaceDisk::readFolderNames(folder);
    for (auto &entry : read.names) {
      auto item = WorkspaceDisk::describeEntry(read.folder, std::move(entry.name));
      benchmark::DoNotOptimize(item);
    }
  }
}

} // namespace

BENCHMARK(ListFolder)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingNamesCeiling)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingProbeAllCeiling)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
