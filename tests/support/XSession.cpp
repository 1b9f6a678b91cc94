/*
 * Starts a private X server and drives it through short-lived command-line tools. Every tool run
 * goes through capture with the session's environment, and the query methods parse the text it
 * returns, giving an empty optional when the tool fails. The server, the tray or panel and the
 * window manager are long-running processes kept as members and ended by the destructor. Starting
 * one of them is not enough to use it, so the start methods poll with waitUntil for a visible sign
 * on the screen. The X server has to be up first, since the display number it reports goes into
 * the environment of all the others.
 */
#include "support/XSession.hpp"

#include <csignal>
#include <sstream>
#include <thread>

#include "platform/LocalSocket.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

namespace {

// Runs a program to its end with the environment; standard output, or nothing on failure.
std::optional<std::string> capture(const std::vector<std::string> &arguments,
                                   const Environment &environment) {
  SpawnOptions options;
  options.arguments = arguments;
  options.environment = environment;
  options.standardInput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::null;
  SpawnedProcess process;
  try {
    process = System::spawnProcess(options);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  std::string output;
  // Reads the output to its end before collecting the status, so the program cannot stall on a
  // full pipe. Each line gets a newline appended, which is why callers wanting a bare value use
  // trimmed.
  while (auto line = System::readLine(process.standardOutput.get(), 1 << 20, 60000)) {
    output += *line + "\n";
  }
  const auto status = System::collectExitStatus(process.processId, true);
  if (!status || !status->success()) {
    return std::nullopt;
  }
  return output;
}

// Signals the whole process group so that helpers go too, such as the window manager under
// dbus-run-session. Zeroing the id makes a second call do nothing, as when stopTrayArea is
// followed by the destructor; an id of 0 also marks a process that never started.
void end(SpawnedProcess &process) {
  if (process.processId > 0) {
    System::signalProcessGroup(process.processId, SIGTERM);
    System::collectExitStatus(process.processId, true);
    process.processId = 0;
  }
}

// Strips the end only: "#303030\n" becomes "#303030", and leading spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

} // namespace

// With the default size the screen argument reads "1024x768x24". The -noreset option matters
// because the tools connect and leave one after another: without it the server would reset when
// its last client left and lose root properties such as the work area.
XSession::XSession(int width, int height) : width_(width), height_(height) {
  SpawnOptions options;
  // The server writes its display number to standard output once it accepts clients.
  options.arguments = {
      "/usr/bin/Xvfb", "-displayfd", "1",
      "-screen",       "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten",     "tcp",        "-noreset"};
  options.standardInput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::null;
  try {
    server_ = System::spawnProcess(options);
  } catch (const std::exception &) {
    return;
  }
  // Waits for the number, so the server accepts clients once the constructor returns with a
  // display. "99" becomes ":99"; if nothing arrives, display_ stays empty and ok() is false.
  if (const auto number = System::readLine(server_.standardOutput.get(), 16, 60000)) {
    display_ = ":" + *number;
  }
}

XSession::~XSession() {
  // The window manager goes before its home folder, which it may still be using, and the X server
  // goes last because the others are its clients.
  end(windowManager_);
  managerHome_.reset();
  end(trayArea_);
  end(server_);
}

Environment XSession::environment(Environment base) const {
  base["DISPLAY"] = display_;
  base["LANG"] = "C.UTF-8";
  base["QT_STYLE_OVERRIDE"] = "Fusion";
  base["QT_QPA_PLATFORMTHEME"] = "";
  base["QT_QPA_PLATFORM"] = "xcb";
  // Removing these two keeps programs off the desktop session that runs the tests: they can reach
  // neither its message bus nor its Wayland display.
  base.erase("DBUS_SESSION_BUS_ADDRESS");
  base.erase("WAYLAND_DISPLAY");
  return base;
}

// The new process takes the place of trayArea_, so a tray or panel that is already running must be
// stopped first.
bool XSession::startTrayer(const std::vector<std::string> &options) {
  SpawnOptions spawn;
  spawn.arguments = {"/usr/bin/trayer"};
  spawn.arguments.insert(spawn.arguments.end(), options.begin(), options.end());
  spawn.environment = environment(System::currentEnvironment());
  spawn.standardInput = SpawnOptions::Stream::null;
  spawn.standardOutput = SpawnOptions::Stream::null;
  spawn.standardError = SpawnOptions::Stream::null;
  try {
    trayArea_ = System::spawnProcess(spawn);
  } catch (const std::exception &) {
    return false;
  }
  // A successful spawn says nothing about the window, so this waits until one named exactly
  // "panel" is visible.
  return waitForWindow("^panel$", "--name").has_value();
}

// A 96 by 32 pixel strip that, unlike startPanel, reserves no screen edge and leaves the work area
// alone.
bool XSession::startTrayArea() {
  return startTrayer({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
                      "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint",
                      "0xffffff", "--SetDockType", "true"});
}

void XSession::stopTrayArea() { end(trayArea_); }

bool XSession::startPanel(PanelEdge edge, int height) {
  if (!startTrayer({"--edge",
                    edge == PanelEdge::top ? "top" : "bottom",
                    "--align",
                    "left",
                    "--widthtype",
                    "percent",
                    "--width",
                    "100",
                    "--heighttype",
                    "pixel",
                    "--height",
                    std::to_string(height),
                    "--transparent",
                    "false",
                    "--tint",
                    "0x303030",
                    "--SetDockType",
                    "true",
                    "--SetPartialStrut",
                    "true"})) {
    return false;
  }
  // What a window manager makes of the panel's strut: the work area beside it.
  const WindowGeometry area = workAreaBeside(edge, height);
  // Done only once the panel is visible, so a failed start leaves the work area untouched.
  return setWorkArea(area.x, area.y, area.width, area.height);
}

WindowGeometry XSession::workAreaBeside(PanelEdge edge, int height) const {
  // On a 1024 by 768 screen a panel of 40 leaves 0, 0, 1024, 728 at the bottom edge and 0, 40,
  // 1024, 728 at the top. The height is not checked against the screen.
  return WindowGeometry{0, edge == PanelEdge::top ? height : 0, width_, height_ - height};
}

bool XSession::setWorkArea(int x, int y, int width, int height) const {
  const std::string area = std::to_string(x) + ", " + std::to_string(y) + ", " +
                           std::to_string(width) + ", " + std::to_string(height);
  // The format 32c stores the list as 32-bit cardinals, the type this property has by convention.
  // Only one group of four is written, which describes a single desktop.
  return capture({"/usr/bin/xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                  area},
                 environment(System::currentEnvironment()))
      .has_value();
}

namespace {

// The numbers of an xprop line "NAME(TYPE) = 1, 2, 3"; none when the property is not set.
std::vector<int> propertyNumbers(const std::optional<std::string> &output) {
  // For "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5" this yields 1, 1, 20, 5. An unset property is
  // reported without " = " and yields an empty list, so callers check the count before indexing.
  std::vector<int> numbers;
  if (!output) {
    return numbers;
  }
  const auto equals = output->find(" = ");
  if (equals == std::string::npos) {
    return numbers;
  }
  std::istringstream values(output->substr(equals + 3));
  std::string value;
  while (std::getline(values, value, ',')) {
    // atoi skips the space after each comma and turns text that is not a number into 0.
    numbers.push_back(std::atoi(value.c_str()));
  }
  return numbers;
}

} // namespace

bool XSession::startWindowManager(WindowManager manager) {
  SpawnOptions spawn;
  // Set before the branch, because the xfwm4 case adds its own variables to this environment.
  spawn.environment = environment(System::currentEnvironment());
  if (manager == WindowManager::openbox) {
    spawn.arguments = {"/usr/bin/openbox", "--sm-disable"};
  } else {
    // xfwm4 reads its settings from xfconfd, which its own bus starts; no accessibility bus.
    managerHome_ = std::make_unique<TempDir>("kestro-xfwm4");
    (*spawn.environment)["HOME"] = managerHome_->path().string();
    (*spawn.environment)["XDG_CONFIG_HOME"] = (managerHome_->path() / "config").string();
    (*spawn.environment)["XDG_CACHE_HOME"] = (managerHome_->path() / "cache").string();
    (*spawn.environment)["NO_AT_BRIDGE"] = "1";
    spawn.arguments = {"/usr/bin/dbus-run-session", "--", "/usr/bin/xfwm4", "--compositor=off",
                       "--sm-client-disable"};
  }
  spawn.standardInput = SpawnOptions::Stream::null;
  spawn.standardOutput = SpawnOptions::Stream::null;
  spawn.standardError = SpawnOptions::Stream::null;
  try {
    windowManager_ = System::spawnProcess(spawn);
  } catch (const std::exception &) {
    return false;
  }
  // A window manager that has taken the screen names itself on the root window.
  return waitUntil([&] {
    const auto check = capture({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                               environment(System::currentEnvironment()));
    // Until the property is set xprop prints no window id, though the run itself may succeed, so
    // the text is checked as well as the result.
    return check && check->find("window id #") != std::string::npos;
  });
}

std::optional<std::array<int, 4>> XSession::frameExtents(const std::string &window) const {
  const auto numbers =
      propertyNumbers(capture({"/usr/bin/xprop", "-id", window, "_NET_FRAME_EXTENTS"},
                              environment(System::currentEnvironment())));
  // The property is exactly one group of four; anything else counts as no frame.
  if (numbers.size() != 4) {
    return std::nullopt;
  }
  return std::array<int, 4>{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<WindowGeometry> XSession::workArea() const {
  const auto numbers = propertyNumbers(capture({"/usr/bin/xprop", "-root", "_NET_WORKAREA"},
                                               environment(System::currentEnvironment())));
  // The property holds four numbers per desktop, so with two desktops there are eight; the first
  // four belong to the first desktop.
  if (numbers.size() < 4) {
    return std::nullopt;
  }
  return WindowGeometry{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<std::string> XSession::xdotool(const std::vector<std::string> &words) const {
  std::vector<std::string> arguments = {"/usr/bin/xdotool"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return capture(arguments, environment(System::currentEnvironment()));
}

// Each poll runs xdotool again and counts a failed run and blank output alike as not there yet.
// Only visible windows match, so a returned id belongs to a window that was mapped at that moment.
// It is empty when the default bound of waitUntil passes.
std::optional<std::string> XSession::waitForWindow(const std::string &pattern,
                                                   const std::string &how) const {
  std::optional<std::string> found;
  waitUntil([&] {
    const auto output = xdotool({"search", "--onlyvisible", how, pattern});
    if (output && !trimmed(*output).empty()) {
      std::istringstream lines(*output);
      std::string first;
      // Several windows may match, one id per line; extraction stops at the first whitespace and
      // so keeps the first id.
      lines >> first;
      found = first;
    }
    return found.has_value();
  });
  return found;
}

std::optional<WindowGeometry> XSession::geometry(const std::string &window) const {
  // xwininfo, not xdotool: under a reparenting window manager xdotool adds the client's offset
  // in its frame twice.
  const auto output =
      capture({"/usr/bin/xwininfo", "-id", window}, environment(System::currentEnvironment()));
  if (!output) {
    return std::nullopt;
  }
  // Fields that do not appear in the output keep their 0.
  WindowGeometry geometry;
  std::istringstream lines(*output);
  std::string line;
  const std::pair<std::string_view, int *> fields[] = {{"Absolute upper-left X:", &geometry.x},
                                                       {"Absolute upper-left Y:", &geometry.y},
                                                       {"Width:", &geometry.width},
                                                       {"Height:", &geometry.height}};
  while (std::getline(lines, line)) {
    for (const auto &[name, field] : fields) {
      // The match is case-sensitive, so "Width:" does not pick up the "Border width:" line. For "
      // Width: 300" parsing starts right after the colon and gives 300.
      if (const auto at = line.find(name); at != std::string::npos) {
        *field = std::atoi(line.c_str() + at + name.size());
      }
    }
  }
  return geometry;
}

std::optional<std::string> XSession::windowName(const std::string &window) const {
  const auto output = xdotool({"getwindowname", window});
  // An empty title comes back as an empty string, distinct from the empty optional of a failed
  // lookup. Trailing spaces in a title are lost.
  return output ? std::optional<std::string>(trimmed(*output)) : std::nullopt;
}

std::optional<std::string> XSession::pixel(int x, int y) const {
  const auto output =
      capture({builtProgram("x_probe").string(), "pixel", std::to_string(x), std::to_string(y)},
              environment(System::currentEnvironment()));
  return output ? std::optional<std::string>(trimmed(*output)) : std::nullopt;
}

bool XSession::saveScreen(const std::filesystem::path &file) const {
  // Creates missing parent folders first, so a caller can name a file in a folder that does not
  // exist yet.
  std::filesystem::create_directories(file.parent_path());
  return capture({builtProgram("x_probe").string(), "grab", file.string()},
                 environment(System::currentEnvironment()))
      .has_value();
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping, even with a bound of zero. The bound is checked only between calls, so a slow
// condition can overrun it. The steady clock keeps the wait independent of changes to the system
// time.
bool XSession::waitUntil(const std::function<bool()> &done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::filesystem::path screenshotFolder() {
  // Sits beside the binary folder: "/b/bin" gives "/b/ui-shots". KESTRO_BIN_DIR must have no
  // trailing slash, or parent_path would strip only that and the folder would land inside bin.
  return std::filesystem::path(KESTRO_BIN_DIR).parent_path() / "ui-shots";
}

} // namespace kestro::testing
