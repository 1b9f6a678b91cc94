/*
 * Answers whether a newer release exists from a small file and refreshes that file out of process.
 * `availableUpdate` reads the file, and may stamp it and spawn the program; `refresh` fetches the
 * manifest and overwrites the file through `record` and `save`. The file is the only link between
 * the two, so a status query does not wait for the network.
 */
#include "host_kit/update/UpdateCheck.hpp"

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "host_kit/install/InstallFiles.hpp"
#include "host_kit/update/Updater.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

using namespace std::chrono_literals;

namespace {

UpdateCheck::Options optionsOn(std::shared_ptr<Clock> clock) {
  UpdateCheck::Options options;
  options.clock = std::move(clock);
  return options;
}

} // namespace

UpdateCheck::UpdateCheck(HostPaths paths, Environment environment, Options options)
    : paths_(std::move(paths)), environment_(std::move(environment)), options_(std::move(options)) {
  // Settled before the session, because the default client is built on this clock.
  options_.clock = Clock::required(std::move(options_.clock), "UpdateCheck");
  if (!options_.session) {
    options_.session = std::make_shared<BeastHTTPClient>(options_.clock);
  }
  if (!options_.spawn) {
    options_.spawn = DetachedSpawn::spawn;
  }
}

UpdateCheck::UpdateCheck(HostPaths paths, Environment environment, std::shared_ptr<Clock> clock)
    : UpdateCheck(std::move(paths), std::move(environment), optionsOn(std::move(clock))) {}

std::optional<UpdateCheck::Cache> UpdateCheck::load() const {
  auto content = InstallFiles::read(paths_.updateCheckURL());
  if (!content) {
    return std::nullopt;
  }
  try {
    const Json json = ProtocolJSON::parse(*content);
    const JSONReader reader(json);
    auto checkedAt = parseTimestamp(reader.required<std::string>("checkedAt"));
    if (!checkedAt) {
      return std::nullopt;
    }
    return Cache{*checkedAt, reader.optional<std::string>("latest")};
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

bool UpdateCheck::save(const Cache &cache) const {
  // Written by hand so that "checkedAt" comes first, as readers of the file expect.
  std::string text =
      "{\"checkedAt\":" + ProtocolJSON::encode(Json(ProtocolJSON::timestamp(cache.checkedAt)));
  if (cache.latest) {
    text += ",\"latest\":" + ProtocolJSON::encode(Json(*cache.latest));
  }
  text += "}";
  try {
    InstallFiles::write(paths_.updateCheckURL(), text);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

void UpdateCheck::record(std::optional<std::string> latest, WallTime now) const {
  save(Cache{now, std::move(latest)});
}

void UpdateCheck::record(std::optional<std::string> latest) const {
  record(std::move(latest), options_.clock->wallNow());
}

std::optional<std::string> UpdateCheck::availableUpdate(std::string_view current, WallTime now,
                                                        bool refresh,
                                                        const std::string &binary) const {
  const std::optional<Cache> cache = load();
  // A stamp from the future has a negative age and would not reach 24 hours until the clock had
  // passed it by a day, so it counts as due at once.
  const bool due = !cache || now - cache->checkedAt >= refreshInterval || cache->checkedAt > now;
  // `save` stands last in the condition, so the file is touched only when a refresh is both wanted
  // and due. The new stamp is on disk before the spawn, so a caller that loads it afterwards
  // starts no second refresh.
  if (refresh && due && save(Cache{now, cache ? cache->latest : std::nullopt})) {
    try {
      options_.spawn(binary, {"update", "--refresh-cache"}, {});
    } catch (const std::exception &) {
    }
  }
  // Compared again at each call: with "1.0.6" cached, 1.0.5 gets an answer and 1.0.6 gets none,
  // without the file having to change after an update.
  if (cache && cache->latest && Updater::isNewer(*cache->latest, current)) {
    return cache->latest;
  }
  return std::nullopt;
}

Awaitable<int> UpdateCheck::refresh() const {
  std::string base;
  try {
    base = Updater::downloadBase(environment_);
  } catch (const std::exception &) {
    co_return 0;
  }
  std::optional<LinuxRelease> release;
  try {
    release = co_await Updater::latestRelease(base, 15s, options_.session);
  } catch (const std::exception &) {
    co_return 0;
  }
  if (!release) {
    co_return 0;
  }
  // Recording nothing is deliberate here: it clears a version cached earlier once the manifest no
  // longer offers a release.
  record(release->available ? release->version : std::nullopt);
  co_return 0;
}

} // namespace kestro
