#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(TranscriptFileRefsTest, CandidatesInAgentText) {
  struct Case {
    std::string text;
    Strings expected;
  };
  std::string longName;
  for (int i = 0; i < 1020; ++i) {
    longName += "é";
  }
  const Case cases[] = {
      {"", {}},
      {"Nothing to share, see notes.txt and README.md", {}},
      // Markdown images: the bare word in the brackets comes first; the same target is dropped.
      {"![shots/a.png](shots/a.png)", {"shots/a.png"}},
      {"![a.png](shots/a.png)", {"a.png", "shots/a.png"}},
      // Angle brackets allow spaces; the words inside a link target are not looked at again.
      {"See [the report](<docs/my report.pdf>).", {"docs/my report.pdf"}},
      {"[chart](out/chart.png \"The chart\") and [x](out/x.gif 'x.png')",
       {"out/chart.png", "out/x.gif"}},
      // A code span with spaces stays open to the bare words inside it.
      {"Saved to `out/my shot.png`.", {"out/my shot.png", "shot.png"}},
      {"`a.png:` was rejected as a span", {"a.png"}},
      // Sentence punctuation after a bare path.
      {"I wrote out/report.pdf.", {"out/report.pdf"}},
      {"(see out/a.png!) or b.jpeg?: done", {"out/a.png", "b.jpeg"}},
      // CJK text: Han letters and CJK punctuation end a bare word, so a Chinese file name is
      // found only in a code span or a link target.
      {"截图保存在 截图/结果.png 里", {}},
      {"截图保存在`截图/结果.png`里，另见[图](图/二.jpg)", {"截图/结果.png", "图/二.jpg"}},
      {"文件在out/a.png。再看（out/b.webp）", {"out/a.png", "out/b.webp"}},
      {"「docs/c.pdf」和“d.mov”", {"docs/c.pdf", "d.mov"}},
      // URLs, schemes and drive paths never.
      {"https://example.com/a.png file:///tmp/b.png mailto:c.png C:\\shots\\d.png C:/e.png", {}},
      {"[shot](https://example.com/a.png)", {}},
      // Paths of this host: absolute and home-relative.
      {"Saved /home/me/proj/out.png and ~/shots/b.jpg", {"/home/me/proj/out.png", "~/shots/b.jpg"}},
      // Extensions in any case; bare extensions and repeats once.
      {"SHOT.PNG .png shot.png shot.png", {"SHOT.PNG", "shot.png"}},
      // The length limit counts characters, not bytes.
      {"`" + longName + ".png`", {longName + ".png"}},
      {"`" + longName + "ab.png`", {}},
      // A code span never spans lines.
      {"`out/\nshot.png`", {"shot.png"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TranscriptFileRefs::candidates(c.text), c.expected) << c.text;
  }
}

TEST(TranscriptFileRefsTest, AtMost32CandidatesByPosition) {
  std::string text;
  Strings first32;
  for (int i = 0; i < 40; ++i) {
    std::string name = "shot" + std::to_string(i) + ".png";
    text += name + " ";
    if (i < 32) {
      first32.push_back(name);
    }
  }
  EXPECT_EQ(TranscriptFileRefs::candidates(text), first32);
}

// A long agent message full of links and code spans: every later match is checked against the
// ranges covered before it, which must not cost a walk of all of them (this took minutes).
TEST(TranscriptFileRefsTest, ALongMessageOfManyLinksAndSpansIsReadInOnePass) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text += "[a](a) `b.png` ";
  }
  text += "and out/last.png";
  EXPECT_EQ(TranscriptFileRefs::candidates(text), (Strings{"b.png", "out/last.png"}));
}

// home/proj holds the files; home/outside lies next to it.
class TranscriptFileRefsDiskTest : public ::testing::Test {
protected:
  TranscriptFileRefsDiskTest() {
    dir.write("home/proj/shots/a.png", "aaaa");
    dir.write("home/proj/shots/b.JPG", "bb");
    dir.write("home/proj/docs/report.pdf", "pdf");
    dir.write("home/proj/c.gif", "c");
    dir.write("home/proj/d.webp", "d");
    dir.write("home/proj/e.mp4", "e");
    dir.write("home/proj/noext", "x");
    dir.write("home/proj/notes.txt", "x");
    dir.write("home/proj/.cache/hidden.png", "h");
    dir.write("home/proj/sub/.png", "h");
    dir.write("home/outside/secret.png", "s");
    fs::create_directories(project / "folder.png");
    fs::create_symlink("../outside/secret.png", project / "escape.png");
    fs::create_symlink("shots/a.png", project / "alias.png");
    fs::create_symlink(home / "outside", project / "linked");
    EXPECT_EQ(::mkfifo((project / "pipe.png").c_str(), 0600), 0);
  }

  testing::TempDir dir{"file-refs"};
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path project = home / "proj";
  TranscriptFileRefs::Places places{home.string(), TranscriptFileRefs::broadRoots()};
};

TEST_F(TranscriptFileRefsDiskTest, ValidateKeepsRegularMediaFilesInsideTheProject) {
  const std::string a = (project / "shots/a.png").string();
  struct Case {
    std::string candidate;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"shots/a.png", a},
      {" shots/a.png\n", a},
      {"~/proj/shots/a.png", a},
      {a, a},
      {"shots/../shots/a.png", a},
      {"alias.png", a}, // a link inside the project gives its target
      {"shots/b.JPG", (project / "shots/b.JPG").string()},
      {"", std::nullopt},
      {"missing.png", std::nullopt},
      {"notes.txt", std::nullopt},
      {"noext", std::nullopt},
      {"folder.png", std::nullopt},        // not a regular file
      {"pipe.png", std::nullopt},          // a FIFO is refused without blocking
      {".cache/hidden.png", std::nullopt}, // hidden folder
      {"sub/.png", std::nullopt},          // hidden name
      {"escape.png", std::nullopt},        // a link out of the project
      {"linked/secret.png", std::nullopt}, // through a linked folder out of the project
      {"../outside/secret.png", std::nullopt},
      {(home / "outside/secret.png").string(), std::nullopt},
      {"~/outside/secret.png", std::nullopt},
      {"~other/proj/shots/a.png", std::nullopt},
      {std::string("shots/a.png\0x", 13), std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TranscriptFileRefs::validate(c.candidate, project.string(), places), c.expected)
        << c.candidate;
  }
  EXPECT_EQ(TranscriptFileRefs::validate("shots/a.png", home.string(), places), std::nullopt)
      << "the home folder is no project root";
}

TEST_F(TranscriptFileRefsDiskTest, ResolveDescribesAtMostFourFilesOncePerFile) {
  const Strings six = {"shots/a.png",     "~/proj/shots/a.png",
                       "shots/b.JPG",     "missing.png",
                       "docs/report.pdf", "c.gif",
                       "d.webp",          "e.mp4"};
  auto references = TranscriptFileRefs::resolve(six, project.string(), places);
  ASSERT_EQ(references.size(), 4u);
  EXPECT_EQ(references[0],
            (MessageFileRef{(project / "shots/a.png").string(), "a.png", "image/png", 4, {}}));
  EXPECT_EQ(references[1],
            (MessageFileRef{(project / "shots/b.JPG").string(), "b.JPG", "image/jpeg", 2, {}}));
  EXPECT_EQ(references[2].name, "report.pdf");
  EXPECT_EQ(references[2].contentType, "application/pdf");
  EXPECT_EQ(references[3].name, "c.gif");

  EXPECT_TRUE(TranscriptFileRefs::resolve({}, project.string(), places).empty());
  EXPECT_TRUE(TranscriptFileRefs::resolve({"shots/a.png"}, "proj", places).empty());
  EXPECT_TRUE(TranscriptFileRefs::resolve({"proj/shots/a.png"}, home.string(), places).empty());
}

TEST_F(TranscriptFileRefsDiskTest, ProjectRootsAreExistingFoldersThatAreNotTooBroad) {
  fs::create_symlink(project, dir.path() / "project-link");
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {project.string(), project.string()},
      {" " + project.string() + "/\n", project.string()},
      {(dir.path() / "project-link").string(), project.string()},
      {(project / "shots").string(), (project / "shots").string()},
      {"", std::nullopt},
      {"home/proj", std::nullopt},
      {"/", std::nullopt},
      {home.string(), std::nullopt},
      {home.string() + "/", std::nullopt},
      {dir.path().string(), std::nullopt}, // contains the home folder
      {(project / "shots/a.png").string(), std::nullopt},
      {(project / "gone").string(), std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TranscriptFileRefs::projectRoot(c.path, places), c.expected) << c.path;
  }

  // A broad root itself is refused, a project inside it accepted.
  TranscriptFileRefs::Places elsewhere{"/nonexistent-home", {home.string()}};
  EXPECT_EQ(TranscriptFileRefs::projectRoot(home.string(), elsewhere), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::projectRoot(project.string(), elsewhere), project.string());
}

TEST_F(TranscriptFileRefsDiskTest, RegularFileSizeNeverFollowsTheLastLinkNorOpensSpecialFiles) {
  EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / "shots/a.png").string()), 4);
  for (const char *name : {"alias.png", "pipe.png", "folder.png", "missing.png"}) {
    EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / name).string()), std::nullopt) << name;
  }
  EXPECT_EQ(TranscriptFileRefs::regularFileSize("/dev/null"), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::realPath((project / "alias.png").string()),
            (project / "shots/a.png").string());
  EXPECT_EQ(TranscriptFileRefs::realPath((project / "gone").string()), std::nullopt);
}

TEST(TranscriptFileRefsTest, BroadRootsOfThisHostAndOfWindows) {
  auto posix = TranscriptFileRefs::broadRoots(
      PathStyle::posix, {{"HOME", "/home/me"}, {"TMPDIR", "/run/t"}, {"XDG_DATA_HOME", "/data"}});
  EXPECT_EQ(posix, (Strings{"/home", "/root", "/usr", "/etc", "/var", "/opt", "/srv", "/mnt",
                            "/media", "/tmp", "/var/tmp", "/run/t", "/home/me/.config", "/data"}));

  auto windows = TranscriptFileRefs::broadRoots(
      PathStyle::windows, {{"TEMP", "C:\\Users\\me\\AppData\\Local\\Temp"}, {"TMP", ""}});
  EXPECT_EQ(windows,
            (Strings{"C:\\Users", "C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)",
                     "C:\\ProgramData", "C:\\Users\\me\\AppData\\Local\\Temp"}));
  EXPECT_EQ(TranscriptFileRefs::broadRoots(PathStyle::windows, {{"SystemDrive", "D:"}}).front(),
            "D:\\Users");

  struct Case {
    const char *path;
    bool acceptable;
  };
  for (const Case &c :
       {Case{"C:\\", false}, Case{"c:", false}, Case{"c:\\users\\ME\\", false},
        Case{"C:/Users", false}, Case{"C:\\Users\\me\\proj", true},
        Case{"C:\\Users\\me\\AppData\\Local\\Temp", false},
        Case{"C:\\Users\\me\\AppData\\Local\\Temp\\proj", true}, Case{"C:\\Program Files", false},
        Case{"C:\\code\\app", true}, Case{"\\\\server\\share", false},
        Case{"\\\\server\\share\\proj", true}, Case{"code\\app", false}}) {
    EXPECT_EQ(TranscriptFileRefs::isAcceptableProjectRoot(c.path, "C:\\Users\\me", windows,
                                                          PathStyle::windows),
              c.acceptable)
        << c.path;
  }
  for (const Case &c :
       {Case{"/", false}, Case{"/home", false}, Case{"/home/me", false},
        Case{"/home/me/proj", true}, Case{"/tmp", false}, Case{"/tmp/proj", true},
        Case{"/home/me/.config", false}, Case{"/srv/app", true}, Case{"relative", false}}) {
    EXPECT_EQ(TranscriptFileRefs::isAcceptableProjectRoot(c.path, "/home/me", posix), c.acceptable)
        << c.path;
  }
}

} // namespace
} // namespace kestro
