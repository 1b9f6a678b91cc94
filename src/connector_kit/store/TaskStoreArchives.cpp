/*
 * Turns the store's saved state into versioned JSON files and back: artifacts, phone-started
 * tasks, task ends with open turns, hidden tasks and auto-approved projects. Loading goes through
 * `loadRecord`, which gives nothing for a missing file and moves a damaged one aside, so the
 * callers start from empty state instead of failing. Writing ends in `ArchiveFile::writePrivate`,
 * and its errors reach the caller. The loaders also filter what they read, dropping entries
 * without an id and artifacts that have expired. Nothing here keeps state between calls.
 */
#include "connector_kit/store/TaskStoreArchives.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>

#include "async/Clock.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

Json StoredArtifact::toJSON() const {
  return JSONObjectWriter().set("artifact", artifact).set("origin", origin).take();
}

// The artifact is required and the origin is not. The artifact loader decodes through `Lossy`, so
// one bad element costs only itself.
StoredArtifact StoredArtifact::fromJSON(const JSONReader &in) {
  return StoredArtifact{in.required<Artifact>("artifact"), in.optional<std::string>("origin")};
}

namespace {

using WallClock = std::chrono::system_clock;

// Reads exactly `count` digits from `at`, and refuses when the text is too short. `out` may hold a
// partial value after a refusal, so use it only on success. The callers ask for two or four
// digits, which an int holds easily.
bool digits(std::string_view text, std::size_t at, std::size_t count, int &out) {
  if (at + count > text.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // The cast is needed because `std::isdigit` is undefined for negative char values, which bytes
    // outside ASCII can be.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// One archive file: where its messages go and what they say.
struct ArchiveKind {
  std::string_view category;
  // Used in log messages only; the path to read or write comes from the caller.
  std::string_view fileName;
};

constexpr ArchiveKind artifactsKind{"artifacts", "artifacts.json"};
constexpr ArchiveKind phoneTasksKind{"phone-tasks", "phone-tasks.json"};
constexpr ArchiveKind taskEndsKind{"task-ends", "task-ends.json"};
constexpr ArchiveKind hiddenTasksKind{"hidden-tasks", "hidden-tasks.json"};
constexpr ArchiveKind autoApproveKind{"auto-approve", "auto-approve.json"};

void logFailure(const ArchiveKind &kind, std::string message) {
  PlatformLogger::agent(kind.category).error(LogMessage() << logPublic(message));
}

// Reads and decodes the file's top-level record; nothing for a missing or unreadable file and
// for a damaged one, which is logged once and moved aside.
template <typename Decode>
auto loadRecord(const ArchiveKind &kind, const std::filesystem::path &file, Decode decode)
    -> std::optional<std::invoke_result_t<Decode &, const JSONReader &>> {
  // A file that cannot be read returns here without a log entry and stays where it is; only
  // content that fails to decode is moved aside.
  auto bytes = ArchiveFile::read(file);
  if (!bytes) {
    return std::nullopt;
  }
  try {
    Json document = ProtocolJSON::parse(*bytes);
    JSONReader reader(document);
    reader.object();
    // The version must be present and an integer, otherwise the file counts as damaged. Its value
    // is not compared with anything.
    reader.required<std::int64_t>("version");
    return decode(reader);
  } catch (const std::exception &error) {
    // A decoder error, or anything else the content made go wrong: the file is damaged.
    std::string message = std::string(kind.fileName) + " 解析失败，忽略：" + error.what();
    // A failed rename changes only the wording of the message; the load still gives nothing.
    if (auto kept = ArchiveFile::moveAside(file)) {
      message += "（原文件已保留为 " + kept->filename().string() + "）";
    } else {
      message += "（原文件无法改名保留）";
    }
    logFailure(kind, std::move(message));
    return std::nullopt;
  }
}

// Logs a failed write and throws it on: the caller decides whether its work may go on.
void saveRecord(const ArchiveKind &kind, const std::filesystem::path &file, const Json &record) {
  try {
    ArchiveFile::writePrivate(file, ProtocolJSON::encode(record));
  } catch (...) {
    logFailure(kind, "写 " + std::string(kind.fileName) + " 失败：" +
                         describeForLog(std::current_exception()));
    throw;
  }
}

// Entries with a task id and a timestamp under `timeKey`, every field required.
std::map<std::string, std::string>
loadTimes(const ArchiveKind &kind, const std::filesystem::path &file, const std::string &timeKey) {
  // Unlike the artifact list, these entries are not decoded one by one leniently: a single entry
  // without its id or time makes the whole file count as damaged.
  auto entries = loadRecord(kind, file, [&](const JSONReader &reader) {
    std::vector<std::pair<std::string, std::string>> out;
    JSONReader tasks = reader.member("tasks");
    const auto &array = tasks.array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      JSONReader entry = tasks.child(i, array[i]);
      entry.object();
      out.emplace_back(entry.required<std::string>("taskId"), entry.required<std::string>(timeKey));
    }
    return out;
  });
  std::map<std::string, std::string> result;
  for (auto &[taskId, time] : entries.value_or(decltype(entries)::value_type{})) {
    if (!taskId.empty()) {
      // When an id occurs twice, the later entry in the file wins.
      result[taskId] = std::move(time);
    }
  }
  return result;
}

void saveTimes(const ArchiveKind &kind, const std::map<std::string, std::string> &times,
               const std::filesystem::path &file, const std::string &timeKey) {
  Json tasks = Json::array();
  for (const auto &[taskId, time] : times) {
    tasks.push_back(Json{{"taskId", taskId}, {timeKey, time}});
  }
  saveRecord(kind, file, Json{{"version", 1}, {"tasks", std::move(tasks)}});
}

// Keeps the `limit` newest entries. Ages are compared as text, which follows time only while the
// timestamps share one format and offset.
std::map<std::string, std::string> trimTimes(std::map<std::string, std::string> times,
                                             std::size_t limit) {
  if (times.size() <= limit) {
    return times;
  }
  std::vector<std::pair<std::string, std::string>> byAge; // (time, id)
  for (const auto &[taskId, time] : times) {
    byAge.emplace_back(time, taskId);
  }
  // Sorting pairs puts the oldest time first, and equal times in order of id, so the choice is
  // repeatable. With limit 2 and times ending in 01, 03 and 02, the excess is 1 and the entry with
  // 01 goes.
  std::sort(byAge.begin(), byAge.end());
  std::size_t excess = times.size() - limit;
  for (std::size_t i = 0; i < excess; ++i) {
    times.erase(byAge[i].second);
  }
  return times;
}

} // namespace

// Accepts a date, a time, an optional fraction and a required zone: "2024-05-06T08:00:00+08:00"
// gives midnight UTC of that day. Anything else, including text after the zone, gives nothing.
std::optional<WallClock::time_point> parseTimestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length check stands before the first indexed character, so the separators can be read
  // without further bounds checks.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000 ns, or 250 ms. From the tenth digit on the scale is 0, so
    // extra digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot with no digit after it is refused.
    if (at == start) {
      return std::nullopt;
    }
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    int offsetHours = 0, offsetMinutes = 0;
    ++at;
    if (!digits(text, at, 2, offsetHours)) {
      return std::nullopt;
    }
    at += 2;
    // The colon is optional, so "+08:00" and "+0800" mean the same.
    if (at < text.size() && text[at] == ':') {
      ++at;
    }
    if (!digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    at += 2;
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330 minutes. The
    // offset is subtracted below, which moves such a time forward to UTC.
    offset = std::chrono::minutes(sign * (offsetHours * 60 + offsetMinutes));
  } else {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (at != text.size() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Catches dates whose parts look plausible but do not exist, such as 30 February.
  if (!date.ok()) {
    return std::nullopt;
  }
  // Whole seconds first: a year the clock's nanoseconds cannot reach (beyond 2262) is no time.
  const auto seconds = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                       std::chrono::minutes(minute) + std::chrono::seconds(second) - offset;
  constexpr auto reach = wallTimeReach<std::chrono::seconds>();
  if (seconds.time_since_epoch() > reach || seconds.time_since_epoch() < -reach) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<WallClock::duration>(seconds) + fraction;
}

namespace ArchiveFile {

std::optional<std::string> read(const std::filesystem::path &file) {
  std::error_code error;
  // The overload with an error code does not throw for a missing or inaccessible path; a folder
  // gives nothing too.
  if (!std::filesystem::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return System::readFile(file);
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path &file) {
  std::string stamp = ProtocolJSON::timestamp(WallClock::now());
  // Leaves the stamp without dashes and colons, so "2024-05-06T07:08:09Z" becomes
  // "20240506T070809Z" in the file name.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string prefix = file.filename().string() + ".damaged-";
  std::filesystem::path target = file;
  target += ".damaged-" + stamp;
  // The newest damaged copy is the one kept: older ones of this file go, so a file that keeps
  // being damaged does not fill the folder.
  std::vector<std::filesystem::path> older;
  std::error_code error;
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in for it.
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::filesystem::path &path = entries->path();
    if (path.filename().string().starts_with(prefix) && path != target) {
      // Only collected here. The older copies are removed after the rename has succeeded, so a
      // failed rename leaves them in place.
      older.push_back(path);
    }
  }
  // A folder that cannot be listed only means that no older copies were found; the rename is tried
  // regardless.
  error.clear();
  // Replaces a copy made earlier in the same second.
  std::filesystem::rename(file, target, error);
  if (error) {
    return std::nullopt;
  }
  for (const auto &path : older) {
    // A copy that cannot be removed is left behind; the move itself has already succeeded.
    std::filesystem::remove(path, error);
  }
  return target;
}

void writePrivate(const std::filesystem::path &file, std::string_view bytes) {
  // The folder is created first, so the first save works before the support folder exists.
  if (file.has_parent_path()) {
    System::makePrivateDirectory(file.parent_path());
  }
  System::writePrivateFile(bytes, file);
}

} // namespace ArchiveFile

namespace ArtifactArchive {

// An artifact expires at the very moment of `expiresAt`, not after it. One without an expiry, or
// with a text that does not parse, never expires here.
bool isExpired(const Artifact &artifact, WallClock::time_point now) {
  if (!artifact.expiresAt) {
    return false;
  }
  auto expiry = parseTimestamp(*artifact.expiresAt);
  return expiry && now >= *expiry;
}

Contents load(const std::filesystem::path &from, WallClock::time_point now) {
  using Entry = std::pair<std::string, std::vector<StoredArtifact>>;
  auto entries = loadRecord(artifactsKind, from, [](const JSONReader &reader) {
    std::vector<Entry> out;
    JSONReader tasks = reader.member("tasks");
    const auto &array = tasks.array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      JSONReader entry = tasks.child(i, array[i]);
      entry.object();
      std::string taskId = entry.required<std::string>("taskId");
      JSONReader list = entry.member("artifacts");
      const auto &elements = list.array();
      std::vector<StoredArtifact> artifacts;
      for (std::size_t j = 0; j < elements.size(); ++j) {
        // A bad artifact is skipped alone, while a missing task id or a list that is not an array
        // fails the whole file.
        if (auto element = Lossy<StoredArtifact>::decode(list.child(j, elements[j])).value) {
          artifacts.push_back(std::move(*element));
        }
      }
      out.emplace_back(std::move(taskId), std::move(artifacts));
    }
    return out;
  });
  Contents result;
  for (auto &[taskId, artifacts] : entries.value_or(std::vector<Entry>{})) {
    if (taskId.empty()) {
      continue;
    }
    std::vector<StoredArtifact> kept;
    for (auto &stored : artifacts) {
      // Previews are not brought back by a load, whatever their expiry.
      if (stored.artifact.kind == ArtifactKind::preview || isExpired(stored.artifact, now)) {
        continue;
      }
      // Counted after the filter, so skipped elements use up no room: with a limit of 10, twelve
      // elements of which three are previews leave nine. The elements nearest the front of the
      // list are the ones kept.
      if (kept.size() == maxArtifactsPerTask) {
        break;
      }
      kept.push_back(std::move(stored));
    }
    if (kept.empty()) {
      continue;
    }
    auto &list = result[taskId];
    // Entries that repeat a task id are joined in file order.
    list.insert(list.end(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
  }
  return result;
}

void save(const Contents &artifacts, const std::filesystem::path &to) {
  Json tasks = Json::array();
  for (const auto &[taskId, list] : artifacts) {
    // A task without artifacts gets no entry. Previews are written like the rest; it is `load`
    // that leaves them out.
    if (list.empty()) {
      continue;
    }
    tasks.push_back(Json{{"taskId", taskId}, {"artifacts", toJSONValue(list)}});
  }
  saveRecord(artifactsKind, to, Json{{"version", currentVersion}, {"tasks", std::move(tasks)}});
}

} // namespace ArtifactArchive

namespace PhoneTaskArchive {
Contents load(const std::filesystem::path &from) {
  // The key must match the one in `save`, since a file without it would be treated as damaged.
  return loadTimes(phoneTasksKind, from, "firstSeenAt");
}
void save(const Contents &tasks, const std::filesystem::path &to) {
  saveTimes(phoneTasksKind, tasks, to, "firstSeenAt");
}
Contents trimmed(Contents tasks, std::size_t limit) { return trimTimes(std::move(tasks), limit); }
} // namespace PhoneTaskArchive

namespace TaskEndArchive {

File load(const std::filesystem::path &from) {
  using Entries = std::vector<std::pair<std::string, End>>;
  using Starts = std::vector<std::pair<std::string, std::string>>;
  auto entries = loadRecord(taskEndsKind, from, [](const JSONReader &reader) {
    std::pair<Entries, Starts> out;
    JSONReader tasks = reader.member("tasks");
    const auto &array = tasks.array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      JSONReader entry = tasks.child(i, array[i]);
      entry.object();
      // "cut" is written only when true, so its absence reads as false.
      out.first.emplace_back(entry.required<std::string>("taskId"),
                             End{entry.required<TaskStatus>("status"),
                                 entry.required<std::string>("endedAt"),
                                 entry.optional<bool>("cut").value_or(false)});
    }
    // The open turns are optional because `save` leaves the member out when there are none;
    // "tasks" is required even when empty.
    if (reader.object().contains("openTurns")) {
      JSONReader open = reader.member("openTurns");
      const auto &turns = open.array();
      for (std::size_t i = 0; i < turns.size(); ++i) {
        JSONReader entry = open.child(i, turns[i]);
        entry.object();
        out.second.emplace_back(entry.required<std::string>("taskId"),
                                entry.required<std::string>("startedAt"));
      }
    }
    return out;
  });
  File result;
  if (!entries) {
    return result;
  }
  for (auto &[taskId, end] : entries->first) {
    // Only a final status is an end. An entry with another status is dropped without making the
    // file count as damaged.
    const bool isEnd = end.status == TaskStatus::completed || end.status == TaskStatus::failed ||
                       end.status == TaskStatus::interrupted;
    if (!taskId.empty() && isEnd) {
      result.ends[taskId] = std::move(end);
    }
  }
  for (auto &[taskId, startedAt] : entries->second) {
    // An end outweighs an open turn of the same task, so the ends must be filled in first. A task
    // listed in both places appears only in `ends`.
    if (!taskId.empty() && !result.ends.contains(taskId)) {
      result.open[taskId] = std::move(startedAt);
    }
  }
  return result;
}

void save(const File &file, const std::filesystem::path &to) {
  Json tasks = Json::array();
  for (const auto &[taskId, end] : file.ends) {
    Json entry{
        {"taskId", taskId}, {"status", std::string(toWire(end.status))}, {"endedAt", end.endedAt}};
    if (end.cut) {
      entry["cut"] = true;
    }
    tasks.push_back(std::move(entry));
  }
  Json record{{"version", currentVersion}, {"tasks", std::move(tasks)}};
  if (!file.open.empty()) {
    Json open = Json::array();
    for (const auto &[taskId, startedAt] : file.open) {
      open.push_back(Json{{"taskId", taskId}, {"startedAt", startedAt}});
    }
    record["openTurns"] = std::move(open);
  }
  saveRecord(taskEndsKind, to, record);
}

} // namespace TaskEndArchive

namespace HiddenTaskArchive {
Contents load(const std::filesystem::path &from) {
  // Entries without a task id are dropped by `loadTimes`; the rest map the id to the time it was
  // hidden.
  return loadTimes(hiddenTasksKind, from, "hiddenAt");
}
void save(const Contents &tasks, const std::filesystem::path &to) {
  saveTimes(hiddenTasksKind, tasks, to, "hiddenAt");
}
Contents trimmed(Contents tasks, std::size_t limit) { return trimTimes(std::move(tasks), limit); }
} // namespace HiddenTaskArchive

namespace AutoApproveArchive {

std::set<std::string> load(const std::filesystem::path &from) {
  auto projects = loadRecord(autoApproveKind, from, [](const JSONReader &reader) {
    return reader.required<std::vector<std::string>>("projects");
  });
  // The set merges repeated paths, and blank ones are dropped. A missing or damaged file therefore
  // leaves no project approved automatically.
  std::set<std::string> result;
  for (auto &path : projects.value_or(std::vector<std::string>{})) {
    if (!path.empty()) {
      result.insert(std::move(path));
    }
  }
  return result;
}

void save(const std::set<std::string> &projects, const std::filesystem::path &to) {
  Json list = Json::array();
  for (const auto &path : projects) {
    list.push_back(path);
  }
  const Json record{{"version", currentVersion}, {"projects", std::move(list)}};
  // Writes without `saveRecord`, so a failure is thrown to the caller but not logged here.
  ArchiveFile::writePrivate(to, ProtocolJSON::encode(record));
}

} // namespace AutoApproveArchive

} // namespace kestro
