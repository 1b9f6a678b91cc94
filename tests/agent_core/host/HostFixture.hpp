#pragma once

// A host built from a dependency record whose files all lie in a temporary folder, run on the
// test's own context. The clock is virtual unless a test asks for the real one; the credential
// store is kept in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {

class HostFixture : public ::testing::Test {
protected:
  void TearDown() override {
    if (host) {
      awaitHere(context, host->shutdown());
      // What shutdown cancelled (the store's delayed saves, say) ends before the context goes.
      runReady(context);
    }
  }

  AgentHost::Dependencies makeDependencies(std::shared_ptr<Clock> clock) {
    auto made = AgentHost::Dependencies::defaults(support, home.string());
    made.clock = std::move(clock);
    made.saveCredentials = [store = credentialStore](const RelayCredentials &credentials) {
      store->save(credentials);
    };
    made.deleteCredentials = [store = credentialStore] { store->remove(); };
    return made;
  }

  std::shared_ptr<AgentHost> make(AgentHost::CredentialLoader loader,
                                  std::shared_ptr<AgentSettings> settings = nullptr) {
    host = AgentHost::make(context.get_executor(), std::move(settings), std::move(loader),
                           dependencies);
    return host;
  }

  // A loader that answers what the in-memory credential store holds.
  AgentHost::CredentialLoader storedCredentials() {
    return [store = credentialStore] { return store->load(); };
  }

  // Lists the ACP agent "alpha", so that the store keeps and reports its tasks.
  void enableAgentTasks() { host->registry()->setAcpEntries({{"alpha", "Alpha"}}); }

  // A task of the ACP agent "alpha" ("acp:alpha:<session>").
  static TaskRecord agentTask(const std::string &session, TaskStatus status) {
    TaskRecord task;
    task.id = "acp:alpha:" + session;
    task.source = TaskSource::acp;
    task.connectorId = "alpha";
    task.title = "Deploy";
    task.status = status;
    task.updatedAt = "2024-05-01T09:30:00Z";
    return task;
  }

  void startAndSettle() {
    awaitHere(context, host->start());
    runReady(context);
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  TempDir dir{"kestro-host"};
  std::filesystem::path support = dir / "support" / "Kestro";
  std::filesystem::path home = dir / "home";
  std::shared_ptr<InMemoryCredentialStore> credentialStore =
      std::make_shared<InMemoryCredentialStore>();
  AgentHost::Dependencies dependencies = makeDependencies(clock);
  std::shared_ptr<AgentHost> host;
};

// Credentials of a registered and paired computer at a relay that is never reached.
inline RelayCredentials sampleCredentials(std::string agentId = "agent-1") {
  RelayCredentials credentials;
  credentials.relayURL = "http://127.0.0.1:9";
  credentials.agentId = std::move(agentId);
  credentials.agentToken = "token-1";
  credentials.pairId = "pair-1";
  credentials.pairKey = PairKey::random().base64url();
  return credentials;
}

} // namespace kestro::testing
