#pragma once

// Where settings are kept: a text-keyed store of loosely typed values. Every store may be called
// from any thread; each serialises its own operations with a lock.
//
//   auto store = std::make_shared<JSONFileKeyValueStore>(paths.settingsURL());
//   store->set(KeyValue(true), "developerMode");
//   bool on = store->boolean("developerMode").value_or(false);
//
// `InMemoryKeyValueStore` keeps the values for the life of the process only; it is what a host
// built without settings uses.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent_core/settings/KeyValue.hpp"
#include "util/Error.hpp"

namespace kestro {

// A value that could not be stored: the store keeps what it held before. The user text names
// the file and, where the cause is one a user can act on (a full disk…), that cause.
class SettingsSaveError : public Error {
public:
  SettingsSaveError(const std::string &file, std::exception_ptr cause);
};

class KeyValueStore {
public:
  virtual ~KeyValueStore() = default;

  // The value stored under the key, or nothing.
  virtual std::optional<KeyValue> object(const std::string &key) const = 0;
  // Stores the value under the key; nothing removes the key. Throws SettingsSaveError when the
  // value cannot be kept, which then leaves the key as it was.
  virtual void set(std::optional<KeyValue> value, const std::string &key) = 0;

  // Typed readers, built on `object`. Each answers nothing for a value of another type.
  std::optional<std::string> string(const std::string &key) const;
  std::optional<bool> boolean(const std::string &key) const;
  std::optional<KeyValue::Dictionary> dictionary(const std::string &key) const;
  std::optional<KeyValue::Array> array(const std::string &key) const;
  // A floating-point value as it is, a whole number converted, anything else 0.
  double doubleValue(const std::string &key) const;
  // A stored date, or a text that reads as a date ("@date:" and a number); nothing for one that a
  // wall time cannot hold (not finite, or beyond its reach of 1970).
  std::optional<KeyValueDate> date(const std::string &key) const;
};

class InMemoryKeyValueStore final : public KeyValueStore {
public:
  std::optional<KeyValue> object(const std::string &key) const override;
  void set(std::optional<KeyValue> value, const std::string &key) override;

private:
  mutable std::mutex lock_;
  std::map<std::string, KeyValue> values_;
};

} // namespace kestro
