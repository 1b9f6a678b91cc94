/*
 * Turns module grids into text by running the zbarimg program on them. Each grid is written as a
 * greyscale image to a uniquely named file in the caller's folder, scanned in a child process
 * whose standard output is collected through a pipe, and then deleted. Batches of scans run on
 * parallel threads, and results are stored by index so that they keep the order of the input.
 */
#include "qr/ZbarReader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace kestro::testing {

namespace {

// The image is square with its side taken from the row count, and anything outside the grid is
// light. With border 4 and scale 3, 21 modules become 87 pixels a side, and pixel 12 is the first
// one of module 0.
void writePGM(const ModuleGrid &grid, const std::filesystem::path &file, int border, int scale) {
  const int modules = static_cast<int>(grid.size()) + 2 * border;
  const int pixels = modules * scale;
  std::string image = "P5\n" + std::to_string(pixels) + " " + std::to_string(pixels) + "\n255\n";
  for (int py = 0; py < pixels; ++py) {
    const int y = py / scale - border;
    for (int px = 0; px < pixels; ++px) {
      const int x = px / scale - border;
      const bool inside = y >= 0 && x >= 0 && y < static_cast<int>(grid.size()) &&
                          x < static_cast<int>(grid[static_cast<std::size_t>(y)].size());
      const bool dark = inside && grid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      image.push_back(dark ? '\0' : '\xff');
    }
  }
  std::ofstream out(file, std::ios::binary);
  out << image;
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

// Runs a program with the given arguments and returns its exit code and standard output.
std::pair<int, std::string> run(const std::vector<std::string> &args) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end must be duplicated onto standard output before the originals are closed, as the
  // actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char *> argv;
  for (const auto &arg : args) {
    // These pointers borrow from args, which therefore has to outlive the spawn call. The cast
    // only satisfies the C signature.
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // One thread per image loader: the tests already run several scans side by side.
  std::string threadLimit = "MAGICK_THREAD_LIMIT=1";
  std::vector<char *> env{threadLimit.data()};
  for (char **e = environ; *e != nullptr; ++e) {
    // An inherited setting is left out so that the child sees just the one placed first. The
    // compared prefix includes the equals sign, so longer names that start alike are kept.
    if (std::string_view(*e).substr(0, threadLimit.find('=') + 1) != "MAGICK_THREAD_LIMIT=") {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string output;
  char buffer[4096];
  // Reading ends only once every write end is closed, which is why the parent closed its own copy
  // first. Draining before waitpid also matters: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that did not exit normally, for example one killed by a signal, gives -1, which
  // callers see as a failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace

// Rows come first in the grid, while the symbol is addressed as (x, y).
ModuleGrid moduleGrid(const QRCode &code) {
  ModuleGrid grid(static_cast<std::size_t>(code.size),
                  std::vector<bool>(static_cast<std::size_t>(code.size)));
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      grid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = code(x, y);
    }
  }
  return grid;
}

std::optional<std::string> readWithZbar(const ModuleGrid &grid, const std::filesystem::path &folder,
                                        int border, int scale) {
  // Shared by the scanning threads; the atomic increment gives each its own file name.
  static std::atomic<int> counter{0};
  const auto file = folder / ("symbol-" + std::to_string(counter++) + ".pgm");
  writePGM(grid, file, border, scale);
  // The order of the last two options counts: all symbologies are switched off, then QR alone is
  // switched on. Raw binary output lets callers compare the payload byte for byte.
  auto [code, output] = run({"zbarimg", "--raw", "-q", "--nodbus", "-Sbinary", "-Sdisable",
                             "-Sqrcode.enable", file.string()});
  std::filesystem::remove(file);
  // Any nonzero code gives an empty result, not only the one for no symbol found.
  if (code != 0) {
    return std::nullopt;
  }
  return output;
}

std::vector<std::optional<std::string>> readAllWithZbar(const std::vector<ModuleGrid> &grids,
                                                        const std::filesystem::path &folder) {
  // hardware_concurrency may return 0, and a step of 0 would keep the loop below from advancing.
  // With 8 threads, 79 grids run as nine batches of 8 and one of 7.
  const std::size_t parallel = std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::optional<std::string>> results(grids.size());
  for (std::size_t start = 0; start < grids.size(); start += parallel) {
    std::vector<std::future<std::optional<std::string>>> running;
    const std::size_t end = std::min(grids.size(), start + parallel);
    for (std::size_t i = start; i < end; ++i) {
      // The index is captured by value because it changes while the threads run. The references
      // stay valid because futures from std::async wait for their thread on destruction, even when
      // get rethrows an error.
      running.push_back(std::async(
          std::launch::async, [&grids, &folder, i] { return readWithZbar(grids[i], folder); }));
    }
    for (std::size_t i = start; i < end; ++i) {
      results[i] = running[i - start].get();
    }
  }
  return results;
}

} // namespace kestro::testing
