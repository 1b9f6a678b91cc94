#include "agent_core/settings/JSONFileKeyValueStore.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {
namespace {

const PlatformLogger &settingsLog() {
  static const PlatformLogger log = PlatformLogger::agent("settings");
  return log;
}

// JSON has no form for them: a number that is not finite fails the write.
void requireFiniteNumbers(const nlohmann::json &json) {
  if (json.is_number_float() && !std::isfinite(json.get<double>())) {
    throw std::invalid_argument("a number that is not finite has no JSON form");
  }
  if (json.is_structured()) {
    for (const auto &element : json) {
      requireFiniteNumbers(element);
    }
  }
}

} // namespace

JSONFileKeyValueStore::JSONFileKeyValueStore(std::filesystem::path url) : url_(std::move(url)) {
  std::error_code ignored;
  if (std::filesystem::is_directory(url_, ignored)) {
    return;
  }
  auto bytes = System::readFile(url_);
  if (!bytes) {
    // Something is there that cannot be read (no right to it, a loop of links): its settings
    // are unknown, so no write may replace it; they come back once it can be read again.
    std::error_code looked;
    if (std::filesystem::exists(url_, looked) || looked) {
      unreadable_ = true;
      settingsLog().error(LogMessage() << logPublic(url_.filename().string())
                                       << " cannot be read; every setting is at its default and "
                                          "none is stored until it can be read again");
    }
    return;
  }
  nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    values_ = std::move(parsed);
    return;
  }
  std::filesystem::path aside = url_;
  aside += corruptExtension;
  std::filesystem::remove(aside, ignored);
  std::filesystem::rename(url_, aside, ignored);
  settingsLog().error(LogMessage() << logPublic(url_.filename().string())
                                   << " is not one JSON object; it was moved aside to "
                                   << logPublic(aside.filename().string())
                                   << " and every setting it held is back at its default");
}

std::optional<KeyValue> JSONFileKeyValueStore::object(const std::string &key) const {
  std::lock_guard guard(lock_);
  auto found = values_.find(key);
  if (found == values_.end()) {
    return std::nullopt;
  }
  return KeyValue::fromJSON(*found);
}

void JSONFileKeyValueStore::set(std::optional<KeyValue> value, const std::string &key) {
  std::lock_guard guard(lock_);
  std::optional<nlohmann::json> before;
  if (auto found = values_.find(key); found != values_.end()) {
    before = *found;
  }
  if (value) {
    values_[key] = value->toJSON();
  } else {
    values_.erase(key);
  }
  try {
    write();
  } catch (...) {
    // What could not be stored is not kept: the store goes on answering what the file holds.
    if (before) {
      values_[key] = std::move(*before);
    } else {
      values_.erase(key);
    }
    throw;
  }
}

void JSONFileKeyValueStore::write() const {
  try {
    if (unreadable_) {
      throw std::runtime_error("the file could not be read when the settings were loaded; it is "
                               "kept as it is");
    }
    requireFiniteNumbers(values_);
    // Sorted keys come with the object type; ill-formed UTF-8 fails the write.
    std::string bytes = values_.dump(2);
    bytes += '\n';
    if (url_.has_parent_path()) {
      System::makePrivateDirectory(url_.parent_path());
    }
    System::writePrivateFile(bytes, url_);
  } catch (const std::exception &failure) {
    const std::string line = "kestro: cannot write " + url_.string() + ": " + failure.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    throw SettingsSaveError(url_.string(), std::current_exception());
  }
}

} // namespace kestro
