#include <cstring>
#include <iostream>

#include "util/BuildConfig.hpp"

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "kestro " << kestro::build::version << "\n";
    return 0;
  }
  std::cerr << "usage: kestro --version\n";
  return 2;
}
