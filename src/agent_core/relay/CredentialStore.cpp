/*
 * Backs two credential stores: one that holds nothing and reports that on load and save, and one
 * that keeps a single copy in memory under a mutex.
 */
#include "agent_core/relay/CredentialStore.hpp"

namespace kestro {

UnconfiguredCredentialStoreError::UnconfiguredCredentialStoreError()
    : Error("no credential store is configured", std::string(text)) {}

CredentialLoad UnconfiguredCredentialStore::load() {
  return CredentialLoad::failed(std::string(UnconfiguredCredentialStoreError::text));
}

void UnconfiguredCredentialStore::save(const RelayCredentials &) {
  throw UnconfiguredCredentialStoreError();
}

void UnconfiguredCredentialStore::remove() {}

InMemoryCredentialStore::InMemoryCredentialStore(RelayCredentials credentials)
    : stored_(std::move(credentials)) {}

CredentialLoad InMemoryCredentialStore::load() {
  std::lock_guard lock(mutex_);
  // The result carries a copy made while the lock is held, so a later save or remove leaves it as
  // it was.
  return stored_ ? CredentialLoad::loaded(*stored_) : CredentialLoad::unpaired();
}

void InMemoryCredentialStore::save(const RelayCredentials &credentials) {
  std::lock_guard lock(mutex_);
  stored_ = credentials;
}

void InMemoryCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  stored_.reset();
}

} // namespace kestro
