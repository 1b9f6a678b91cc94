/*
 * Builds the texts of the systemd unit, its environment file and the two desktop entries from
 * plain strings, with no shared state and no file access. Each format has its own quoting helpers,
 * and they are not interchangeable. Unit lines go through `unitProgram` and `unitCommandWord`;
 * Exec lines go through `desktopExecArgument` for each word and then `desktopString` for the whole
 * line.
 */
#include "host_kit/install/StartupFiles.hpp"

#include "util/Hex.hpp"

namespace kestro::StartupFiles {

namespace {

// "%" and "$" are not in the set, so a word holding either is put in quotes as well as having it
// doubled where that applies.
bool plainUnitCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,:=@").find(c) != std::string_view::npos;
}

// "%" doubled: the one rule of every unit setting value (specifiers).
std::string unitValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return out;
}

// Applies two layers in the reverse of the order a reader undoes them: words are quoted first,
// then the joined line is escaped as a string. The argument a\b becomes "a\\b" and then "a\\\\b"
// in the file.
std::string desktopExec(const std::vector<std::string> &words) {
  std::string line;
  for (const auto &word : words) {
    if (!line.empty()) {
      line += ' ';
    }
    line += desktopExecArgument(word);
  }
  return desktopString(line);
}

constexpr std::string_view summary = "在手机上查看、审批这台电脑上的 Codex / Claude Code 任务";

} // namespace

bool unitProgramIsValid(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  for (char c : path) {
    // `char` may be signed. Without the cast, the bytes of a non-ASCII UTF-8 path would be
    // negative, fall below 0x20 and be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return true;
}

// Adds quotes but escapes none inside, which is why the path must have passed
// `unitProgramIsValid`. "/opt/50% off/kestrow" becomes "/opt/50%% off/kestrow" within double
// quotes.
std::string unitProgram(std::string_view path) {
  bool plain = true;
  for (char c : path) {
    plain = plain && plainUnitCharacter(c);
  }
  const std::string escaped = unitValue(path);
  return plain ? escaped : "\"" + escaped + "\"";
}

std::string unitCommandWord(std::string_view word) {
  // An empty word counts as not plain and is written as a pair of quotes; otherwise the argument
  // would vanish from the command line.
  bool plain = !word.empty();
  for (char c : word) {
    plain = plain && plainUnitCharacter(c);
  }
  if (plain) {
    return std::string(word);
  }
  std::string out = "\"";
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '%':
      out += "%%";
      break;
    case '$':
      // systemd replaces variables in arguments, though not in the program path, so the doubling
      // is done here and not in `unitProgram`.
      out += "$$";
      break;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        out += hexDigit(byte >> 4);
        out += hexDigit(byte);
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

std::string desktopExecArgument(std::string_view argument) {
  constexpr std::string_view reserved = " \t\n\"'\\<>~|&;$*?#()`";
  // Settled before any output, because the opening quote comes first and backslash escapes are
  // used only inside quotes. "a$b" becomes "a\$b" in quotes, while 50% becomes 50%% without them.
  bool quote = argument.empty();
  for (char c : argument) {
    quote = quote || reserved.find(c) != std::string_view::npos;
  }
  std::string out = quote ? "\"" : "";
  for (char c : argument) {
    if (quote && std::string_view("\"`$\\").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return quote ? out + "\"" : out;
}

std::string desktopString(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string serviceUnit(std::string_view command, const std::vector<std::string> &arguments,
                        std::string_view homePage, std::string_view environmentFile) {
  std::string exec = unitProgram(command);
  for (const auto &argument : arguments) {
    exec += ' ';
    exec += unitCommandWord(argument);
  }
  const std::string page = unitValue(homePage);
  // The "-" before the environment file's path lets the unit start when that file is missing.
  // "Restart=on-failure" leaves a daemon that exits cleanly or is stopped through systemctl at
  // rest.
  return "[Unit]\n"
         "Description=Kestro: phone access to Codex / Claude Code on this computer (" +
         page +
         ")\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         (environmentFile.empty() ? std::string()
                                  : "EnvironmentFile=-" + unitValue(environmentFile) + "\n") +
         "ExecStart=" + exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string environmentFile(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::string out;
  for (const auto &[name, value] : entries) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    // Only the value is escaped, so the name must already be a valid variable name. The value p$1
    // under the name A gives A="p\$1".
    out += name + "=\"";
    for (char c : value) {
      if (std::string_view("\\\"$`").find(c) != std::string_view::npos) {
        out += '\\';
      }
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

// `installTrayAutostart` compares this text with the file, so the result must depend on the
// argument alone; a changed line here makes it rewrite existing entries.
std::string trayAutostartEntry(std::string_view windowedBinary) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestro\n"
         "Comment=Kestro 托盘图标：" +
         std::string(summary) +
         "\n"
         "Exec=" +
         desktopExec({std::string(windowedBinary), "tray"}) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// "Path" is the working directory and a plain string value, so it gets `desktopString` without the
// Exec quoting. `installAppEntry` rewrites an existing entry only when the version changes, so an
// edit to this text reaches installed hosts with a new version.
std::string applicationEntry(std::string_view windowedBinary, std::string_view folder) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestro\n"
         "Comment=" +
         std::string(summary) +
         "\n"
         "Exec=" +
         desktopExec({std::string(windowedBinary), "tray", "--home"}) +
         "\n"
         "Path=" +
         desktopString(folder) +
         "\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

} // namespace kestro::StartupFiles
