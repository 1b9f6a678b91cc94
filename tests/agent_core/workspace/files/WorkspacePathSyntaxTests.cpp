#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_core/workspace/files/PosixPathSyntax.hpp"
#include "agent_core/workspace/files/WindowsPathSyntax.hpp"
#include "agent_core/workspace/files/WorkspaceFiles.hpp"

namespace kestro {
namespace {

// The canonical form, or nothing when the path is refused with `invalid`.
template <typename F> std::optional<std::string> canonicalOrNothing(F canonical, std::string path) {
  try {
    return canonical(path);
  } catch (const WorkspaceFailure &failure) {
    EXPECT_EQ(failure.code, WorkspaceFailure::Code::invalid) << path;
    EXPECT_FALSE(failure.detail) << path;
    return std::nullopt;
  }
}

TEST(WindowsPathSyntax, CanonicalFormsAndRefusals) {
  auto canonical = [](const std::string &path) { return WindowsPathSyntax::canonical(path); };
  const std::string component255(255, 'a');
  // U+1F600 counts two UTF-16 units: 127 of them and one ASCII letter make 255 units.
  std::string astral;
  for (int i = 0; i < 127; ++i) {
    astral += "\xF0\x9F\x98\x80";
  }
  struct Case {
    std::string path;
    std::optional<std::string> canonical;
  } cases[] = {
      {"c:/Users//me/./src/../notes", R"(C:\Users\me\notes)"},
      {"C:/", R"(C:\)"},
      {R"(c:\)", R"(C:\)"},
      {R"(C:\..\..\x)", R"(C:\x)"},
      {"//server/share/dir/", R"(\\server\share\dir)"},
      {R"(\\server\share\..)", R"(\\server\share)"},
      {R"(\\server)", std::nullopt},
      {R"(\\?\C:\x)", std::nullopt},
      {R"(\\.\pipe\x)", std::nullopt},
      {R"(\??\C:\x)", std::nullopt},
      {"C:", std::nullopt},
      {"C:x", std::nullopt},
      {R"(\dir)", std::nullopt},
      {R"(dir\file)", std::nullopt},
      {"", std::nullopt},
      {std::string("C:\\a\0b", 6), std::nullopt},
      {R"(C:\dir\con.txt)", std::nullopt},
      {R"(C:\dir\name.)", std::nullopt},
      {R"(C:\dir\name )", std::nullopt},
      {R"(C:\dir\con10.txt)", R"(C:\dir\con10.txt)"},
      {R"(C:\dir\a|b)", std::nullopt},
      {"C:\\dir\\a\x01", std::nullopt},
      {R"(C:\)" + component255, R"(C:\)" + component255},
      {R"(C:\)" + component255 + "a", std::nullopt},
      {R"(C:\)" + astral + "a", R"(C:\)" + astral + "a"},
      {R"(C:\)" + astral + "ab", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(canonicalOrNothing(canonical, c.path), c.canonical) << c.path;
  }
}

TEST(WindowsPathSyntax, ComponentNamesAndReservedStems) {
  for (const char *good : {".gitignore", "COM10", "console", "a.b.c"}) {
    EXPECT_TRUE(WindowsPathSyntax::isValidComponent(good)) << good;
  }
  for (const char *bad : {"con.txt", "Aux", "nul .log", "lpt¹.x", "COM0", "CONOUT$", "a?", ""}) {
    EXPECT_FALSE(WindowsPathSyntax::isValidComponent(bad)) << bad;
  }
}

TEST(WindowsPathSyntax, RootsParentsJoinsAndExtendedForms) {
  EXPECT_EQ(WindowsPathSyntax::parent(R"(C:\a\b)"), R"(C:\a)");
  EXPECT_EQ(WindowsPathSyntax::parent(R"(C:\a)"), R"(C:\)");
  EXPECT_EQ(WindowsPathSyntax::parent(R"(C:\)"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::parent(R"(\\s\sh\d)"), R"(\\s\sh)");
  EXPECT_EQ(WindowsPathSyntax::parent(R"(\\s\sh)"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::extended(R"(C:\x)"), R"(\\?\C:\x)");
  EXPECT_EQ(WindowsPathSyntax::extended(R"(\\s\sh\x)"), R"(\\?\UNC\s\sh\x)");
  EXPECT_TRUE(WindowsPathSyntax::isRoot(R"(C:\)"));
  EXPECT_TRUE(WindowsPathSyntax::isRoot(R"(\\server\share)"));
  EXPECT_FALSE(WindowsPathSyntax::isRoot(R"(\\server\share\dir)"));
  EXPECT_EQ(WindowsPathSyntax::driveLetter("c:/x"), "C");
  EXPECT_EQ(WindowsPathSyntax::driveLetter("C:x"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::join(R"(C:\)", "a"), R"(C:\a)");
  EXPECT_EQ(WindowsPathSyntax::join(R"(C:\d)", "a"), R"(C:\d\a)");
}

TEST(PosixPathSyntax, PhonePathsBecomeCanonicalOrInvalid) {
  auto checked = [](const std::string &path) { return WorkspaceFiles::checked(path); };
  const std::string component255(255, 'x');
  struct Case {
    std::string path;
    std::optional<std::string> canonical;
  } cases[] = {
      {"/a//b/./c/../d", "/a/b/d"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/Home/ME/", "/Home/ME"},
      {"/caf\xC3\xA9/\xFF", "/caf\xC3\xA9/\xFF"}, // bytes are kept, never normalised
      {"/" + component255, "/" + component255},
      {"/" + component255 + "x", std::nullopt},
      {"relative/path", std::nullopt},
      {"./x", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a/b\x01", std::nullopt},
      {"/a/\x7F", std::nullopt},
      {"/a\nb", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(canonicalOrNothing(checked, c.path), c.canonical) << c.path;
  }
  EXPECT_EQ(PosixPathSyntax::parent("/a/b"), "/a");
  EXPECT_EQ(PosixPathSyntax::parent("/a"), "/");
  EXPECT_EQ(PosixPathSyntax::parent("/"), std::nullopt);
  EXPECT_EQ(PosixPathSyntax::join("/", "a"), "/a");
  EXPECT_EQ(PosixPathSyntax::join("/d", "a"), "/d/a");
}

} // namespace
} // namespace kestro
