#pragma once

// Starting the host's own background programs (the daemon, the tray, the background update
// check) so that they run on by themselves: standard input and output on /dev/null, a process
// group of their own (so the terminal's Ctrl-C does not reach them), and nothing waited for.
// The child's end is collected by a thread that waits for that one child only, so it never stays
// behind as a zombie in a long-lived parent.

#include <functional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro {

namespace DetachedSpawn {

// A program that could not be started: "起不来 " + path + "：" + the system's reason.
class Failure : public Error {
public:
  explicit Failure(std::string text) : Error("detached program did not start: " + text, text) {}
};

// Starts `program` (a path) with `arguments` (without the program) and returns at once, with
// this process's environment plus `settings` (which win over it): a value that must not show in
// the process list (a relay address with a password) goes there, never among the arguments. The
// child's output is discarded. Throws Failure.
void spawn(const std::string &program, const std::vector<std::string> &arguments,
           const Environment &settings = {});
// The same with the child's standard output and error appended to `log` (created 0600 when
// missing, never opened through a link); an empty path or "/dev/null" discards them, and so does
// a log that cannot be opened.
void spawnLogged(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &log, const Environment &settings = {});

} // namespace DetachedSpawn

// How a component starts a detached program; tests put their own in.
using DetachedSpawner =
    std::function<void(const std::string &program, const std::vector<std::string> &arguments,
                       const Environment &settings)>;

} // namespace kestro
