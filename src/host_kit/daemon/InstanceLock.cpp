#include "host_kit/daemon/InstanceLock.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "platform/DaemonSupport.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {

std::string alreadyRunningText(std::optional<std::int32_t> pid) {
  std::string text = "kestro 后台已经在运行";
  if (pid) {
    text += "（PID " + std::to_string(*pid) + "）";
  }
  return text;
}

std::optional<std::int32_t> readPID(int fd) {
  auto text = System::readFileStart(fd, 32);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return InstanceLock::parsePID(*text);
}

} // namespace

InstanceLock::Failure::Failure(Kind kind, std::string text, std::optional<std::int32_t> pid)
    : Error((kind == Kind::alreadyRunning ? "daemon already running: "
                                          : "daemon instance lock failed: ") +
                text,
            text),
      kind_(kind), pid_(pid) {}

InstanceLock::Failure InstanceLock::Failure::alreadyRunning(std::optional<std::int32_t> pid) {
  return Failure(Kind::alreadyRunning, alreadyRunningText(pid), pid);
}

InstanceLock::Failure InstanceLock::Failure::io(std::string message) {
  return Failure(Kind::io, std::move(message), std::nullopt);
}

InstanceLock::InstanceLock(const std::filesystem::path &file, Duration patience) {
  System::makePrivateDirectory(file.parent_path());
  // The folder is the user's alone from here on, but a link planted while others could write to
  // it would have the pid text below cut short whatever file it names.
  std::error_code linkError;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, linkError))) {
    throw Failure::io("打不开 " + file.string() + "：" + System::errorMessage(ELOOP));
  }
  int error = 0;
  FileDescriptor fd = System::openLockFile(file, true, error);
  if (!fd) {
    throw Failure::io("打不开 " + file.string() + "：" + System::errorMessage(error));
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool locked = System::tryLockExclusive(fd.get());
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(retryInterval);
    locked = System::tryLockExclusive(fd.get());
  }
  if (!locked) {
    throw Failure::alreadyRunning(readPID(fd.get()));
  }
  System::replaceFileText(fd.get(), std::to_string(PlatformProcess::currentPID()) + "\n");
  descriptor_ = std::move(fd);
}

void InstanceLock::release() {
  if (descriptor_) {
    System::unlockFile(descriptor_.get());
    descriptor_.reset();
  }
}

InstanceLock::State InstanceLock::probe(const std::filesystem::path &file) {
  int error = 0;
  FileDescriptor fd = System::openLockFile(file, false, error);
  if (!fd) {
    return {};
  }
  if (System::tryLockExclusive(fd.get())) {
    System::unlockFile(fd.get());
    return {};
  }
  return State{true, readPID(fd.get())};
}

std::optional<std::int32_t> InstanceLock::parsePID(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace kestro
