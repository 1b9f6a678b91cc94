#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "support/TempDir.hpp"

namespace {

std::string runAndCapture(const std::string &command, int &status) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
    output += buffer.data();
  }
  status = ::pclose(pipe.release());
  return output;
}

TEST(KestroProgram, PrintsItsVersion) {
  int status = 0;
  auto out = runAndCapture(kestro::testing::builtProgram("kestro").string() + " --version", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "kestro 1.0.5\n");
}

} // namespace
