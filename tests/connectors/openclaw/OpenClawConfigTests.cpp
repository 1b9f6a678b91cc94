/*
 * Checks how configuration text in a JSON5 style and a map of environment variables combine into
 * port, secrets and workspace folder. Most cases go through `parsed`, which needs no file; the
 * last test writes one and goes through `load`. `normalizedJSON5` is compared character by
 * character, since it only rewrites text. Unreadable text is not an error here: it leaves the
 * defaults, and the environment still applies.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "connectors/openclaw/OpenClawConfig.hpp"
#include "support/TempDir.hpp"

namespace kestro::openclaw {
namespace {

const std::filesystem::path state = "/home/ana/.openclaw";

// Fixes the state folder and the home folder, so that a "~" and the default workspace expand to
// known paths.
OpenClawConfig parsed(std::string_view text, const Environment &environment = {}) {
  return OpenClawConfig::parse(text, state, environment, "/home/ana");
}

TEST(OpenClawConfig, ReadsPortFromFileAndEnvironment) {
  struct Case {
    std::string file;
    Environment environment;
    std::int64_t port;
  };
  // A usable port from the environment beats the file; 0, 70000, "x" and a value ending in a line
  // feed are passed over in favour of the file's 19001. Spaces, tabs and a plus sign are accepted.
  // In the file a number is cut to an integer, 18790.7 to 18790, but the text "12.5" is refused
  // and gives the default 18789.
  const std::vector<Case> cases = {
      {"{ gateway: { port: 19001, }, // local\n}", {}, 19001},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", "19002"}}, 19002},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", "0"}}, 19001},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", "70000"}}, 19001},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", "x"}}, 19001},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", "19002\n"}}, 19001},
      {"{gateway:{port:19001}}", {{"OPENCLAW_GATEWAY_PORT", " \t+19003 "}}, 19003},
      {"{gateway:{port:true}}", {}, 18789},
      {"{gateway:{port:'18790'}}", {}, 18790},
      {"{gateway:{port:18790.7}}", {}, 18790},
      {"{gateway:{port:\"-5\"}}", {}, 18789},
      {"{gateway:{port:\"12.5\"}}", {}, 18789},
      {"not json at all", {}, 18789},
      {"[1, 2]", {}, 18789},
      {"", {{"OPENCLAW_GATEWAY_PORT", "19004"}}, 19004},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parsed(c.file, c.environment).port, c.port) << c.file;
  }
}

TEST(OpenClawConfig, ReadsSecretsWithReferencesAndPrecedence) {
  struct Case {
    std::string file;
    Environment environment;
    std::optional<std::string> token;
    std::optional<std::string> password;
  };
  // Precedence is the reverse of the port's: a token in the file beats the environment. `${TOK}`
  // takes the trimmed variable, and when TOK is not set the gateway variable steps in. `${}` names
  // no variable and stays literal text. A number is not accepted as a token.
  const std::vector<Case> cases = {
      {"{gateway:{auth:{token:'file'}}}", {{"OPENCLAW_GATEWAY_TOKEN", "env"}}, "file", {}},
      {"{gateway:{auth:{token:'${TOK}'}}}", {{"TOK", "  from-var \n"}}, "from-var", {}},
      {"{gateway:{auth:{token:'${TOK}'}}}", {{"OPENCLAW_GATEWAY_TOKEN", " env "}}, "env", {}},
      {"{gateway:{auth:{token:'${TOK}'}}}", {{"TOK", "  "}}, std::nullopt, {}},
      {"{gateway:{auth:{token:'${}'}}}", {}, "${}", {}},
      {"{gateway:{auth:{token:'  '}}}", {{"OPENCLAW_GATEWAY_TOKEN", ""}}, std::nullopt, {}},
      {"{gateway:{auth:{password:'${PW}'}}}",
       {{"PW", "pw"}, {"OPENCLAW_GATEWAY_PASSWORD", "other"}},
       std::nullopt,
       "pw"},
      {"{}", {{"OPENCLAW_GATEWAY_PASSWORD", "envpw"}}, std::nullopt, "envpw"},
      {"{gateway:{auth:{token:42}}}", {}, std::nullopt, {}},
  };
  for (const auto &c : cases) {
    const auto config = parsed(c.file, c.environment);
    EXPECT_EQ(config.token, c.token) << c.file;
    EXPECT_EQ(config.password, c.password) << c.file;
  }
}

TEST(OpenClawConfig, WorkspaceExpandsHomeAndFallsBack) {
  EXPECT_EQ(parsed("{agents:{defaults:{workspace:'~/ocws'}}}").workspaceDirectory,
            "/home/ana/ocws");
  EXPECT_EQ(parsed("{agents:{defaults:{workspace:' /srv/ws '}}}").workspaceDirectory, "/srv/ws");
  EXPECT_EQ(parsed("{agents:{defaults:{workspace:'  '}}}").workspaceDirectory,
            "/home/ana/.openclaw/workspace");
  // Text where an object belongs is treated like a missing setting.
  EXPECT_EQ(parsed("{agents:{defaults:'x'}}").workspaceDirectory, "/home/ana/.openclaw/workspace");
}

TEST(OpenClawConfig, NormalisesJSON5) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The output need not be valid JSON: `1 / 2` passes through, and an unclosed quote is closed but
  // its brace is not. Commas and slashes inside strings are left alone. Dropping a comment or a
  // trailing comma keeps the white space around it, so line breaks survive.
  const std::vector<Case> cases = {
      {"{ a: 1, }", "{ \"a\": 1 }"},
      {"[1, 2, ]", "[1, 2 ]"},
      {"{s: 'it\\'s \"q\"'}", "{\"s\": \"it's \\\"q\\\"\"}"},
      {"{s: \"a, // b ]\"}", "{\"s\": \"a, // b ]\"}"},
      {"{a: true, b: null}", "{\"a\": true, \"b\": null}"},
      // A comment between a bare key and its colon leaves the key bare (the file stays unreadable).
      {"{/* c */ a /* d */ : 1}", "{ a  : 1}"},
      {"{a: 1} // end", "{\"a\": 1} "},
      {"{a: 1} /* open", "{\"a\": 1} "},
      {"{a: 'open", "{\"a\": \"open\""},
      {"{a: 1 / 2}", "{\"a\": 1 / 2}"},
      {"{$x_1: 1,\r\n// c\r\nb: 2}", "{\"$x_1\": 1,\r\n\r\n\"b\": 2}"},
      // Letters beyond ASCII and a combined character form one key.
      {"{größe: 1, e\u0301t\u00e9: 2}", "{\"größe\": 1, \"e\u0301t\u00e9\": 2}"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(OpenClawConfig::normalizedJSON5(c.in), c.out) << c.in;
  }
}

TEST(OpenClawConfig, LoadsTheFileAndNeverShowsSecrets) {
  // Inside this namespace `testing` finds `kestro::testing` before gtest's own, where `TempDir` is
  // a function and not a type.
  testing::TempDir temp;
  const auto folder = temp.path() / ".openclaw";
  std::filesystem::create_directories(folder);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before `load` reads it.
  std::ofstream(folder / "openclaw.json") << "{\n  // gateway\n  gateway: {port: 19005, auth: "
                                             "{token: '${GW}', password: 'hunter2',},},\n}\n";
  const auto config =
      OpenClawConfig::load(OpenClawPaths{folder}, {{"GW", "tok-123"}}, temp.path().string());
  EXPECT_EQ(config.port, 19005);
  EXPECT_EQ(config.token, "tok-123");
  EXPECT_EQ(config.gatewayURL(), "ws://127.0.0.1:19005");
  EXPECT_EQ(config.displayAddress(), "127.0.0.1:19005");
  // Set secrets appear only as a placeholder; unset ones appear as nil further down, so the
  // description still tells whether a secret exists.
  EXPECT_EQ(config.description(), "OpenClawConfig(port: 19005, token: <redacted>, password: "
                                  "<redacted>, workspace: " +
                                      (folder / "workspace").string() + ")");

  // A folder that does not exist gives the defaults and does not throw.
  const auto missing = OpenClawConfig::load(OpenClawPaths{temp.path() / "none"}, {}, "/h");
  EXPECT_EQ(missing.port, 18789);
  EXPECT_EQ(missing.token, std::nullopt);
  EXPECT_EQ(missing.description(),
            "OpenClawConfig(port: 18789, token: nil, password: nil, workspace: " +
                (temp.path() / "none" / "workspace").string() + ")");
}

} // namespace
} // namespace kestro::openclaw
