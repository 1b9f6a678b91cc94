// Stands in for the console program of a release archive: `--version` prints "kestro " and the
// version written in the file "release-version" beside the program, and fails without it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--version") != 0) {
    return 64;
  }
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    return 70;
  }
  std::string folder(self, static_cast<std::size_t>(length));
  folder.erase(folder.rfind('/'));
  std::ifstream file(folder + "/release-version");
  std::string version;
  if (!std::getline(file, version)) {
    std::fprintf(stderr, "no release-version beside %s\n", self);
    return 3;
  }
  std::printf("kestro %s\n", version.c_str());
  return 0;
}
