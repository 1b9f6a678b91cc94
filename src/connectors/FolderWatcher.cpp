#include "connectors/FolderWatcher.hpp"

#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/DirectoryChanges.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

const PlatformLogger &folderWatchLog() {
  static const PlatformLogger log = PlatformLogger::agent("folderwatch");
  return log;
}

} // namespace

// One inotify watch and the descriptor the main context waits on.
struct FolderWatcher::NotificationWatch {
  explicit NotificationWatch(const Executor &executor, FileDescriptor fd)
      : descriptor(executor, fd.release()) {}
  boost::asio::posix::stream_descriptor descriptor;
};

std::shared_ptr<FolderWatcher>
FolderWatcher::make(Executor executor, std::filesystem::path directory, Duration debounce,
                    std::function<void()> onChange, Options options) {
  return std::make_shared<FolderWatcher>(std::move(executor), std::move(directory), debounce,
                                         std::move(onChange), std::move(options));
}

FolderWatcher::FolderWatcher(Executor executor, std::filesystem::path directory, Duration debounce,
                             std::function<void()> onChange, Options options)
    : executor_(std::move(executor)), directory_(std::move(directory)), debounce_(debounce),
      onChange_(std::move(onChange)),
      clock_(Clock::required(std::move(options.clock), "FolderWatcher")),
      forcePolling_(options.forcePolling), createFolder_(options.createFolder) {}

FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::createDirectory() const {
  if (!createFolder_) {
    return;
  }
  try {
    System::makePrivateDirectory(directory_);
  } catch (...) {
    // Without the folder, polling finds it empty and tries again at each tick.
  }
}

void FolderWatcher::start() {
  if (running_) {
    return;
  }
  running_ = true;
  ++serial_;
  createDirectory();
  if (forcePolling_ || !startNotifications()) {
    startPolling();
  }
}

void FolderWatcher::stop() {
  running_ = false;
  ++serial_;
  ++pendingSerial_;
  if (pending_) {
    pending_.cancel();
    pending_ = {};
  }
  if (watch_) {
    boost::system::error_code ignored;
    watch_->descriptor.close(ignored);
    watch_.reset();
  }
  if (readTask_) {
    readTask_.cancel();
    readTask_ = {};
  }
  if (pollTask_) {
    pollTask_.cancel();
    pollTask_ = {};
  }
  if (appearanceWatch_) {
    boost::system::error_code ignored;
    appearanceWatch_->descriptor.close(ignored);
    appearanceWatch_.reset();
  }
  if (appearanceTask_) {
    appearanceTask_.cancel();
    appearanceTask_ = {};
  }
  snapshot_.clear();
}

bool FolderWatcher::startNotifications() {
  FileDescriptor fd;
  try {
    fd = DirectoryChanges::watch(directory_);
  } catch (const System::Failure &failure) {
    folderWatchLog().notice(LogMessage()
                            << failure.call() << " failed (" << logPublic(failure.code())
                            << "); polling " << logPrivate(directory_.string()));
    return false;
  }
  watch_ = std::make_shared<NotificationWatch>(executor_, std::move(fd));
  readTask_ =
      spawnTask(executor_, readLoop(weak_from_this(), watch_, serial_), "folder notifications");
  return true;
}

Awaitable<void> FolderWatcher::readLoop(std::weak_ptr<FolderWatcher> weak,
                                        std::shared_ptr<NotificationWatch> watch,
                                        std::uint64_t serial) {
  std::string buffer(DirectoryChanges::readBufferSize(), '\0');
  for (;;) {
    std::size_t received = 0;
    std::exception_ptr failed;
    try {
      received = co_await watch->descriptor.async_read_some(
          boost::asio::buffer(buffer.data(), buffer.size()), boost::asio::use_awaitable);
    } catch (...) {
      failed = std::current_exception();
    }
    auto self = weak.lock();
    if (!self || !self->running_ || self->serial_ != serial || self->watch_ != watch) {
      co_return; // stopped, or a newer watch took over
    }
    DirectoryChangeSummary summary;
    if (failed || received == 0) {
      // The watch no longer works: poll instead, and count it as a change, since what happened
      // meanwhile is unknown.
      summary = {true, true};
    } else {
      summary = DirectoryChanges::summarize(std::string_view(buffer.data(), received));
    }
    if (summary.changed) {
      self->scheduleChange();
    }
    if (summary.watchEnded) {
      boost::system::error_code ignored;
      watch->descriptor.close(ignored);
      self->watch_.reset();
      self->readTask_ = {};
      self->startPolling();
      co_return;
    }
  }
}

void FolderWatcher::startPolling() {
  if (pollTask_ || appearanceTask_) {
    return;
  }
  // The folder is not made here but at the first tick: when a watched folder was just deleted,
  // its owner is often about to put another in its place (rm -rf and mv, a link from a dotfiles
  // folder), and a folder made at once would take that place and catch what is moved in.
  snapshot_ = takeSnapshot(false);
  if (folderMissing_ && !createFolder_ && !forcePolling_ && awaitFolder()) {
    return;
  }
  pollTask_ = spawnTask(executor_, pollLoop(weak_from_this(), clock_, serial_), "folder polling");
}

bool FolderWatcher::awaitFolder() {
  // The first piece of the path that is missing, and the folder it would appear in.
  std::filesystem::path awaited = directory_;
  std::filesystem::path above = awaited.parent_path();
  std::error_code error;
  while (!above.empty() && above != awaited && !std::filesystem::is_directory(above, error)) {
    awaited = above;
    above = above.parent_path();
  }
  // A folder that is there but cannot be listed (no permission) is polled: nothing would appear.
  if (above.empty() || above == awaited || std::filesystem::is_directory(awaited, error)) {
    return false;
  }
  FileDescriptor fd;
  try {
    fd = DirectoryChanges::watchForNewEntries(above);
  } catch (const System::Failure &) {
    return false;
  }
  appearanceWatch_ = std::make_shared<NotificationWatch>(executor_, std::move(fd));
  appearanceTask_ =
      spawnTask(executor_, appearanceLoop(weak_from_this(), appearanceWatch_, serial_, awaited),
                "folder appearance");
  return true;
}

Awaitable<void> FolderWatcher::appearanceLoop(std::weak_ptr<FolderWatcher> weak,
                                              std::shared_ptr<NotificationWatch> watch,
                                              std::uint64_t serial,
                                              std::filesystem::path awaited) {
  const std::string name = awaited.filename().string();
  std::string buffer(DirectoryChanges::readBufferSize(), '\0');
  // What appeared between the look that found it missing and the watch's start is seen here.
  std::error_code error;
  bool appeared = std::filesystem::is_directory(awaited, error);
  while (!appeared) {
    std::size_t received = 0;
    bool failed = false;
    try {
      received = co_await watch->descriptor.async_read_some(
          boost::asio::buffer(buffer.data(), buffer.size()), boost::asio::use_awaitable);
    } catch (...) {
      failed = true;
    }
    auto self = weak.lock();
    if (!self || !self->running_ || self->serial_ != serial || self->appearanceWatch_ != watch) {
      co_return;
    }
    const DirectoryChangeSummary summary =
        failed || received == 0
            ? DirectoryChangeSummary{true, true}
            : DirectoryChanges::summarizeEntry(std::string_view(buffer.data(), received), name);
    appeared = summary.changed || summary.watchEnded;
  }
  auto self = weak.lock();
  if (!self || !self->running_ || self->serial_ != serial || self->appearanceWatch_ != watch) {
    co_return;
  }
  boost::system::error_code ignored;
  watch->descriptor.close(ignored);
  self->appearanceWatch_.reset();
  self->appearanceTask_ = {};
  self->folderMayHaveAppeared();
}

void FolderWatcher::folderMayHaveAppeared() {
  Snapshot now = takeSnapshot(false);
  if (folderMissing_) {
    // A piece above it appeared, or the folder watched above it went away: wait again from the
    // nearest folder that is there now.
    startPolling();
    return;
  }
  // The folder is there: what it holds is a change, and notifications watch it from now on.
  snapshot_ = std::move(now);
  scheduleChange();
  if (!startNotifications()) {
    pollTask_ =
        spawnTask(executor_, pollLoop(weak_from_this(), clock_, serial_), "folder polling");
  }
}

Awaitable<void> FolderWatcher::pollLoop(std::weak_ptr<FolderWatcher> weak,
                                        std::shared_ptr<Clock> clock, std::uint64_t serial) {
  for (;;) {
    co_await clock->sleepFor(pollInterval);
    auto self = weak.lock();
    if (!self || !self->running_ || self->serial_ != serial) {
      co_return;
    }
    const bool wasMissing = self->folderMissing_;
    Snapshot now = self->takeSnapshot(true);
    if (now != self->snapshot_ || wasMissing != self->folderMissing_) {
      self->snapshot_ = std::move(now);
      self->scheduleChange();
    }
    // A folder that has appeared is watched by notifications again; the change scheduled above
    // covers what happened before the watch began.
    if (wasMissing && !self->folderMissing_ && !self->forcePolling_ && self->startNotifications()) {
      self->pollTask_ = {};
      co_return;
    }
  }
}

FolderWatcher::Snapshot FolderWatcher::takeSnapshot(bool makeMissing) {
  Snapshot out;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_, error);
  folderMissing_ = static_cast<bool>(error);
  if (error) {
    if (makeMissing) {
      createDirectory();
    }
    return out;
  }
  for (const auto &entry : entries) {
    FileStamp stamp;
    if (auto read = DirectoryChanges::stamp(entry.path())) {
      stamp = {read->modified, read->size, read->inode};
    }
    out[entry.path().filename().string()] = stamp;
  }
  return out;
}

void FolderWatcher::scheduleChange() {
  if (!running_) {
    return;
  }
  ++changesNoticed_;
  if (pending_) {
    pending_.cancel();
  }
  const std::uint64_t mine = ++pendingSerial_;
  std::weak_ptr<FolderWatcher> weak = weak_from_this();
  auto clock = clock_;
  const Duration quiet = debounce_;
  auto later = [weak, clock, quiet, mine]() -> Awaitable<void> {
    co_await clock->sleepFor(quiet);
    auto self = weak.lock();
    // A cancelled wait may still resume: the serial decides.
    if (!self || !self->running_ || self->pendingSerial_ != mine) {
      co_return;
    }
    self->pending_ = {};
    if (self->onChange_) {
      self->onChange_();
    }
  };
  pending_ = spawnTask(executor_, std::move(later), "folder change");
}

} // namespace kestro
