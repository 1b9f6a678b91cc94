#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "util/Error.hpp"

namespace kestro {
namespace {

// The user sees an error's own user text, or a generic one; never an English description.
TEST(ErrorTest, DescribeForUserGivesTheUserTextOrAGenericOne) {
  const std::string generic = "操作失败，请稍后再试";
  struct Case {
    const char *name;
    std::exception_ptr failure;
    std::string user;
    std::string log;
  };
  const Case cases[] = {
      {"with a user text", std::make_exception_ptr(Error("cannot open /x/.token", "读取失败")),
       "读取失败", "cannot open /x/.token"},
      {"without one", std::make_exception_ptr(Error("cannot open /x/.token")), generic,
       "cannot open /x/.token"},
      {"not ours", std::make_exception_ptr(std::runtime_error("boom at /x")), generic,
       "boom at /x"},
      {"not an exception", std::make_exception_ptr(42), generic, "unknown exception"},
      {"none", nullptr, generic, "no error"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(describeForUser(c.failure), c.user) << c.name;
    EXPECT_EQ(describeForLog(c.failure), c.log) << c.name;
  }
}

// A failure is read back as its own type or one of its bases, and as nothing otherwise.
TEST(ErrorTest, ErrorAsReadsAFailureOnlyAsWhatItIs) {
  const std::exception_ptr own = std::make_exception_ptr(Error("cannot open /x", "读取失败"));
  const std::exception_ptr other = std::make_exception_ptr(std::runtime_error("boom"));
  ASSERT_TRUE(errorAs<Error>(own));
  EXPECT_EQ(errorAs<Error>(own)->userMessage(), "读取失败");
  EXPECT_EQ(std::string(errorAs<std::runtime_error>(own)->what()), "cannot open /x");
  EXPECT_FALSE(errorAs<Error>(other));
  EXPECT_FALSE(errorAs<Error>(std::make_exception_ptr(42)));
  EXPECT_FALSE(errorAs<Error>(nullptr));
}

} // namespace
} // namespace kestro
