#pragma once

// The durable copy of the relay credentials: load, save and remove. The platform layer supplies
// the store; `UnconfiguredCredentialStore` stands in where it supplies none and stores nothing,
// and `InMemoryCredentialStore` keeps them for the life of the process.
//
// `load` may block (a store reads a file); callers run it away from the main context.

#include <mutex>
#include <optional>
#include <string>

#include "agent_core/relay/RelayCredentials.hpp"
#include "util/Error.hpp"

namespace kestro {

// The result of loading the stored credentials.
class CredentialLoad {
public:
  enum class Kind {
    // Stored credentials were read.
    credentials,
    // Stored credentials exist but cannot be read; `failure()` says why, in the user's language.
    failed,
    // Nothing is stored: this computer has not paired.
    unpaired,
    // The stored credentials belong to an older protocol and cannot be used.
    protocolUpgraded
  };

  static CredentialLoad loaded(RelayCredentials credentials) {
    return CredentialLoad(Kind::credentials, std::move(credentials), {});
  }
  static CredentialLoad failed(std::string reason) {
    return CredentialLoad(Kind::failed, std::nullopt, std::move(reason));
  }
  static CredentialLoad unpaired() { return CredentialLoad(Kind::unpaired, std::nullopt, {}); }
  static CredentialLoad protocolUpgraded() {
    return CredentialLoad(Kind::protocolUpgraded, std::nullopt, {});
  }

  Kind kind() const { return kind_; }
  // Present for `credentials` only.
  const std::optional<RelayCredentials> &credentials() const { return credentials_; }
  // Non-empty for `failed` only.
  const std::string &failure() const { return failure_; }

  bool operator==(const CredentialLoad &) const = default;

private:
  CredentialLoad(Kind kind, std::optional<RelayCredentials> credentials, std::string failure)
      : kind_(kind), credentials_(std::move(credentials)), failure_(std::move(failure)) {}

  Kind kind_;
  std::optional<RelayCredentials> credentials_;
  std::string failure_;
};

class CredentialStore {
public:
  virtual ~CredentialStore() = default;

  virtual CredentialLoad load() = 0;
  // Throws when the credentials cannot be stored.
  virtual void save(const RelayCredentials &credentials) = 0;
  // Forgets the stored credentials; throws when they stay stored.
  virtual void remove() = 0;
};

// What `UnconfiguredCredentialStore::save` throws: "没有配置凭据存储".
class UnconfiguredCredentialStoreError : public Error {
public:
  static constexpr std::string_view text = "没有配置凭据存储";
  UnconfiguredCredentialStoreError();
};

// Stands in when the platform supplies no store: loading fails, saving throws, removing does
// nothing.
class UnconfiguredCredentialStore final : public CredentialStore {
public:
  CredentialLoad load() override;
  void save(const RelayCredentials &credentials) override;
  void remove() override;
};

// Keeps the credentials in memory only; any thread.
class InMemoryCredentialStore final : public CredentialStore {
public:
  InMemoryCredentialStore() = default;
  explicit InMemoryCredentialStore(RelayCredentials credentials);

  CredentialLoad load() override;
  void save(const RelayCredentials &credentials) override;
  void remove() override;

private:
  std::mutex mutex_;
  std::optional<RelayCredentials> stored_;
};

} // namespace kestro
