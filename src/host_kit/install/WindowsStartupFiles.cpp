#include "host_kit/install/WindowsStartupFiles.hpp"

#include <unicode/unistr.h>

#include "platform/WindowsCommandLine.hpp"
#include "platform/WindowsPath.hpp"
#include "util/Text.hpp"

namespace kestro::WindowsStartupFiles {

namespace {

std::string environmentText(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  return found != environment.end() ? found->second : std::string();
}

// Builds the indented lines of the definition: two blanks per level below the root.
class TaskLines {
public:
  void open(std::string_view tag, std::string_view attributes = {}) {
    line("<" + std::string(tag) + std::string(attributes) + ">");
    ++depth_;
  }
  void close(std::string_view tag) {
    --depth_;
    line("</" + std::string(tag) + ">");
  }
  void value(std::string_view tag, std::string_view escapedText) {
    line("<" + std::string(tag) + ">" + std::string(escapedText) + "</" + std::string(tag) + ">");
  }
  void line(const std::string &text) {
    if (!text_.empty()) {
      text_ += '\n';
    }
    text_ += std::string(static_cast<std::size_t>(depth_) * 2, ' ') + text;
  }
  std::string text() const { return text_; }

private:
  std::string text_;
  int depth_ = 0;
};

} // namespace

std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

std::string taskAuthor(const Environment &environment) {
  const std::string domain = environmentText(environment, "USERDOMAIN");
  const std::string user = environmentText(environment, "USERNAME");
  return domain.empty() ? user : domain + "\\" + user;
}

std::string taskXML(std::string_view command, const std::vector<std::string> &arguments,
                    std::string_view userId, std::string_view author, std::string_view homePage) {
  std::string joined;
  for (const auto &argument : arguments) {
    joined += (joined.empty() ? "" : " ") + WindowsCommandLine::quote(argument);
  }
  TaskLines xml;
  xml.line(R"(<?xml version="1.0" encoding="UTF-16"?>)");
  xml.open("Task",
           R"( version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task")");
  xml.open("RegistrationInfo");
  xml.value("Author", xmlEscaped(author));
  xml.value("Description",
            xmlEscaped("Kestro: phone access to Codex / Claude Code on this computer (" +
                       std::string(homePage) + ")"));
  xml.close("RegistrationInfo");
  xml.open("Triggers");
  xml.open("LogonTrigger");
  xml.value("Enabled", "true");
  xml.value("UserId", xmlEscaped(author));
  xml.close("LogonTrigger");
  xml.close("Triggers");
  xml.open("Principals");
  xml.open("Principal", R"( id="Author")");
  xml.value("UserId", xmlEscaped(userId));
  xml.value("LogonType", "InteractiveToken");
  xml.value("RunLevel", "LeastPrivilege");
  xml.close("Principal");
  xml.close("Principals");
  xml.open("Settings");
  xml.value("MultipleInstancesPolicy", "IgnoreNew");
  xml.value("DisallowStartIfOnBatteries", "false");
  xml.value("StopIfGoingOnBatteries", "false");
  xml.value("AllowHardTerminate", "true");
  xml.value("StartWhenAvailable", "true");
  xml.value("RunOnlyIfNetworkAvailable", "false");
  xml.open("IdleSettings");
  xml.value("StopOnIdleEnd", "false");
  xml.value("RestartOnIdle", "false");
  xml.close("IdleSettings");
  xml.value("AllowStartOnDemand", "true");
  xml.value("Enabled", "true");
  xml.value("Hidden", "false");
  xml.value("RunOnlyIfIdle", "false");
  xml.value("WakeToRun", "false");
  xml.value("ExecutionTimeLimit", "PT0S");
  xml.value("Priority", "7");
  xml.open("RestartOnFailure");
  xml.value("Interval", "PT1M");
  xml.value("Count", "999");
  xml.close("RestartOnFailure");
  xml.close("Settings");
  xml.open("Actions", R"( Context="Author")");
  xml.open("Exec");
  xml.value("Command", xmlEscaped(command));
  xml.value("Arguments", xmlEscaped(joined));
  xml.close("Exec");
  xml.close("Actions");
  xml.close("Task");
  return xml.text();
}

std::string taskFileBytes(std::string_view definition) {
  std::string crlf;
  for (char c : definition) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(crlf.data(), static_cast<int32_t>(crlf.size())));
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + static_cast<std::size_t>(text.length()) * 2);
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string startMenuShortcut(const Environment &environment, std::string_view home) {
  std::optional<std::string> roaming;
  for (const auto &[name, value] : environment) {
    if (text::asciiLowercased(name) == "appdata") {
      roaming = value;
      break;
    }
  }
  if (!roaming) {
    roaming = WindowsPath::join(WindowsPath::join(home, "AppData"), "Roaming");
  }
  return WindowsPath::join(*roaming, "Microsoft\\Windows\\Start Menu\\Programs\\Kestro.lnk");
}

std::string powerShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') {
      quoted += '\'';
    }
  }
  return quoted + "'";
}

std::string shortcutCommand(std::string_view shortcut, std::string_view target,
                            std::string_view arguments, std::string_view directory) {
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + powerShellQuoted(shortcut) +
         "); " + "$s.TargetPath = " + powerShellQuoted(target) +
         "; $s.Arguments = " + powerShellQuoted(arguments) + "; " +
         "$s.WorkingDirectory = " + powerShellQuoted(directory) +
         "; $s.IconLocation = " + powerShellQuoted(std::string(target) + ",0") + "; " +
         "$s.Description = 'Kestro'; $s.Save()";
}

std::vector<std::string> shortcutInvocation(const Environment &environment,
                                            std::string_view command) {
  std::string systemRoot = environmentText(environment, "SystemRoot");
  if (systemRoot.empty()) {
    systemRoot = "C:\\Windows";
  }
  return {WindowsPath::join(systemRoot, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"),
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          std::string(command)};
}

} // namespace kestro::WindowsStartupFiles
