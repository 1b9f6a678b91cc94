#pragma once

// A key-value store kept in one JSON file: an object whose members are the keys, pretty-printed
// with sorted keys, dates as their "@date:" texts (KeyValue.hpp). The file is private (0600,
// written atomically) in an owner-only folder (0700).
//
// The file is read once, when the store is made: a missing file gives an empty store; so does
// one that is there but cannot be read, which is left alone: every `set` then fails as a failed
// write does, since a write would replace settings this store never saw. A file that is not one
// JSON object (an empty one included) is moved aside to "<name>.corrupt", replacing an earlier
// one, and logged, and the store starts empty.
// Every `set` rewrites the whole file; a write that fails prints "kestro: cannot write <path>:
// <error>" on standard error, leaves the key as it was (in the file and in this process) and
// throws SettingsSaveError, so that no caller reports a change that was not stored. Changes
// another process makes to the file later are not seen and are overwritten by the next `set`.

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent_core/settings/KeyValueStore.hpp"

namespace kestro {

class JSONFileKeyValueStore final : public KeyValueStore {
public:
  static constexpr std::string_view corruptExtension = ".corrupt";

  explicit JSONFileKeyValueStore(std::filesystem::path url);

  const std::filesystem::path &url() const { return url_; }

  std::optional<KeyValue> object(const std::string &key) const override;
  void set(std::optional<KeyValue> value, const std::string &key) override;

private:
  // Writes `values_`; called under the lock. A failure is printed on standard error and thrown
  // as SettingsSaveError.
  void write() const;

  std::filesystem::path url_;
  mutable std::mutex lock_;
  // Every key with its value in file form.
  nlohmann::json values_ = nlohmann::json::object();
  // The file was there but could not be read: nothing is written over it.
  bool unreadable_ = false;
};

} // namespace kestro
