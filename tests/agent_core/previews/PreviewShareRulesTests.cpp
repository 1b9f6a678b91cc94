/*
 * Checks the decisions made around sharing a preview: whether an origin is accepted, which target
 * it resolves to, what title it gets, and which text a relay failure becomes. Two helpers turn
 * thrown errors into strings, so tables of cases can compare refusals and passes alike. The
 * expected texts are the exact sentences, so rewording a message means changing it here too.
 * Validation runs against a real temporary folder because it looks at the disk, while the title
 * and key cases work on paths that this code never creates.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/PreviewShareRules.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace Rules = PreviewShareRules;

// The refusal text of validating the origin, or none when it passes.
std::optional<std::string> refusal(const PreviewOrigin &origin) {
  // Only PreviewError counts as a refusal; another exception type escapes and fails the test.
  try {
    Rules::validate(origin);
    return std::nullopt;
  } catch (const PreviewError &error) {
    return error.message();
  }
}

// Runs the error through relayError, rethrows the result and reduces it to a string. The
// "<cancelled>" marker keeps an aborted operation apart from a system error that carries a
// message; a type caught by neither clause escapes and fails the test.
std::string relayText(std::exception_ptr error) {
  try {
    std::rethrow_exception(Rules::relayError(error));
  } catch (const PreviewError &mapped) {
    return mapped.message();
  } catch (const boost::system::system_error &system) {
    return system.code() == boost::asio::error::operation_aborted ? "<cancelled>" : system.what();
  }
}

TEST(PreviewShareRules, ValidateRefusesWithTheRightText) {
  testing::TempDir dir;
  const std::string file = dir.write("a.txt", "x").string();
  const std::string folder = dir.path().string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    PreviewOrigin origin;
    std::optional<std::string> refused;
  };
  const std::string badPort = "端口必须在 1–65535 之间";
  // The port rows sit on both edges: 0 and 65536 are just outside, 1 and 65535 just inside. Apart
  // from the blank command, each refused row has a single fault, so the text can come from that
  // fault alone.
  const Case cases[] = {
      {PreviewOrigin::forPort(0), badPort},
      {PreviewOrigin::forPort(65536), badPort},
      {PreviewOrigin::forPort(1), std::nullopt},
      {PreviewOrigin::forPort(65535), std::nullopt},
      // A blank command is refused first, even with a bad port.
      {PreviewOrigin::forCommand(" \n\t", folder, 0), "托管命令不能为空"},
      {PreviewOrigin::forCommand("npm run dev", folder, 70000), badPort},
      {PreviewOrigin::forCommand("npm run dev", missing, 3000), "工作目录不存在：" + missing},
      {PreviewOrigin::forCommand("npm run dev", folder, 3000), std::nullopt},
      {PreviewOrigin::forDirectory(missing), "目录不存在：" + missing},
      {PreviewOrigin::forDirectory(file), "不是目录：" + file},
      {PreviewOrigin::forDirectory(folder), std::nullopt},
      {PreviewOrigin::inProcess(""), "进程内来源缺少 key"},
      {PreviewOrigin::inProcess("workspace"), std::nullopt},
  };
  for (const auto &c : cases) {
    // The streamed values identify the failing row: the kind as a number, the port or -1, then the
    // directory or else the working directory.
    EXPECT_EQ(refusal(c.origin), c.refused)
        << static_cast<int>(c.origin.kind) << " " << c.origin.port.value_or(-1) << " "
        << c.origin.directory.value_or(c.origin.cwd.value_or(""));
  }
}

TEST(PreviewShareRules, TargetsMatchWhatIsServed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "site");
  std::filesystem::create_symlink(dir / "site", dir / "via-link");

  // A command keeps its text untrimmed and has the target of its port.
  auto [command, commandTarget] =
      Rules::validate(PreviewOrigin::forCommand("  npm run dev ", dir.path().string(), 3000));
  EXPECT_EQ(command.command, "  npm run dev ");
  // The targets are equal because both origins are reached through port 3000; the command line
  // plays no part in the target.
  EXPECT_EQ(commandTarget, Rules::validate(PreviewOrigin::forPort(3000)).second);

  // A folder reached through a link is the folder itself.
  auto [direct, directTarget] =
      Rules::validate(PreviewOrigin::forDirectory((dir / "site").string()));
  // The added slash means that both the link and the trailing separator have to disappear from the
  // resolved folder.
  auto [linked, linkedTarget] =
      Rules::validate(PreviewOrigin::forDirectory((dir / "via-link").string() + "/"));
  // The temporary folder may itself lie behind a link, so the expectation is the canonical path
  // and not the one the test built.
  const std::string real = std::filesystem::canonical(dir / "site").string();
  EXPECT_EQ(linked.directory, real);
  EXPECT_EQ(linkedTarget, directTarget);
  EXPECT_EQ(directTarget.text, real);

  EXPECT_NE(Rules::validate(PreviewOrigin::inProcess("a")).second,
            Rules::validate(PreviewOrigin::inProcess("b")).second);
}

TEST(PreviewShareRules, TitlesAreTrimmedDefaultedAndCut) {
  const auto port = PreviewOrigin::forPort(3000);
  struct Case {
    std::optional<std::string> title;
    PreviewOrigin origin;
    std::string expected;
  };
  const std::string hundred(100, 'a');
  std::string wide;
  // 80 characters of three bytes each make 240 bytes and must survive whole, so the limit counts
  // characters, not bytes.
  for (int i = 0; i < 80; ++i) {
    wide += "预";
  }
  std::string family = "👨‍👩‍👧"; // one character of five code points
  std::string families;
  // 81 families are 405 code points. The expected cut keeps 80 whole families, whereas a cut at 80
  // code points would leave only 16.
  for (int i = 0; i < 81; ++i) {
    families += family;
  }
  // A title of blanks counts as no title, and the default then depends on the origin: host and
  // port, the last folder name even with a trailing slash, or a fixed word for the root, which has
  // no last name.
  const Case cases[] = {
      {std::nullopt, port, "localhost:3000"},
      {" \n ", port, "localhost:3000"},
      {" ", PreviewOrigin::forCommand("x", "/tmp", 3000), "localhost:3000"},
      {std::nullopt, PreviewOrigin::forDirectory("/home/u/site/"), "site"},
      {std::nullopt, PreviewOrigin::forDirectory("/"), "静态目录"},
      {std::nullopt, PreviewOrigin::inProcess("workspace"), "Kestro"},
      {"  My page  ", port, "My page"},
      {hundred, port, std::string(80, 'a')},
      {wide, port, wide},
      {families, port, families.substr(0, family.size() * 80)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Rules::resolveTitle(c.title, c.origin), c.expected) << c.title.value_or("<none>");
  }
}

TEST(PreviewShareRules, RelayFailuresBecomeTheirMessages) {
  // Taking the error by its own type matters: through a base-class parameter it would be sliced,
  // and the mapping would no longer see which error it was.
  auto thrown = [](auto error) { return std::make_exception_ptr(error); };
  EXPECT_EQ(relayText(thrown(RelayAPIError(429, "slow down"))),
            "创建预览太频繁（每小时最多 60 次），请稍后再试");
  EXPECT_EQ(relayText(thrown(RelayAPIError(401, ""))),
            "手机配对已失效，请在 Kestro 里重新配对后再分享");
  EXPECT_EQ(relayText(thrown(RelayAPIError(500, "boom"))), "Relay 创建预览失败（HTTP 500）");
  EXPECT_EQ(relayText(thrown(ProtocolIncompatibility::relayOutdated())),
            "Relay 版本太旧，低于这版 Kestro 的要求，请先升级 Relay");
  EXPECT_EQ(relayText(thrown(ProtocolIncompatibility::appOutdated())),
            "电脑上的 Kestro 版本太旧，Relay 已不再接受，请先升级 Kestro");
  EXPECT_EQ(relayText(thrown(
                HTTPClientError(HTTPClientError::Kind::network, "cannot connect to relay.test"))),
            "连不上 Relay：cannot connect to relay.test");
  // Cancellation has to stay a system error with its code, so that callers can still tell it from
  // a failure.
  EXPECT_EQ(relayText(thrown(boost::system::system_error(boost::asio::error::operation_aborted))),
            "<cancelled>");
  EXPECT_EQ(relayText(thrown(std::runtime_error("odd"))), "创建预览失败：odd");

  // A preview refusal passes through as the same error.
  auto own = thrown(PreviewError("尚未配对手机，无法分享预览"));
  // Two exception pointers are equal only when they refer to the same exception object, so a
  // rebuilt error with equal text would fail here.
  EXPECT_EQ(Rules::relayError(own), own);
}

TEST(PreviewOrigins, KeysAndEquality) {
  EXPECT_EQ(Rules::artifactOriginKey(PreviewOrigin::forCommand("x", "/tmp", 8080)), "port:8080");
  EXPECT_EQ(Rules::artifactOriginKey(PreviewOrigin::forPort(8080)), "port:8080");
  EXPECT_EQ(Rules::artifactOriginKey(PreviewOrigin::inProcess("workspace")), "inproc:workspace");

  // Spellings with dot segments have one key but stay different origins.
  const auto plain = PreviewOrigin::forDirectory("/srv/site");
  // The "." goes away and "docs/.." cancels out, which leaves /srv/site without its final slash.
  const auto dotted = PreviewOrigin::forDirectory("/srv/./docs/../site/");
  EXPECT_EQ(Rules::artifactOriginKey(plain), "dir:/srv/site");
  EXPECT_EQ(Rules::artifactOriginKey(dotted), "dir:/srv/site");
  EXPECT_NE(plain, dotted);

  // In-process origins are equal by key, whatever their factories.
  auto first = PreviewOrigin::inProcess("k", [](auto) { return nullptr; });
  auto second = PreviewOrigin::inProcess("k", {});
  EXPECT_EQ(first, second);

  // A command without a path differs from one with an empty path.
  EXPECT_NE(PreviewOrigin::forCommand("x", "/tmp", 1),
            PreviewOrigin::forCommand("x", "/tmp", 1, ""));

  ActivePreview a{"p", "t", "title", PreviewOrigin::forPort(1), {}, false};
  ActivePreview b = a;
  // Only this flag differs between the copies, so equality has to take the connection state into
  // account.
  b.connected = true;
  EXPECT_NE(a, b);
}

} // namespace
} // namespace kestro
