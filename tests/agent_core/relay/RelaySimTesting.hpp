#pragma once

// Driving relay code on the test's own context against kestro-relay-sim: wait for a coroutine
// or a condition while everything else on the context keeps running, and play the phone.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_core/relay/RelayAPI.hpp"
#include "common/HttpClient.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "support/ContextRun.hpp"
#include "support/SimHarness.hpp"

namespace kestro::testing {

// The relay simulator's /_sim/state, and a POST to its /_sim/control.
inline nlohmann::json simState(boost::asio::io_context &context, const std::string &relayURL) {
  sim::HttpCall call;
  call.url = sim::appendingPath(relayURL, {"_sim", "state"});
  auto response = awaitHere(context, sim::httpExchange(std::move(call)));
  return nlohmann::json::parse(response.body);
}

inline void simControl(boost::asio::io_context &context, const std::string &relayURL,
                       const nlohmann::json &control) {
  sim::HttpCall call;
  call.method = "POST";
  call.url = sim::appendingPath(relayURL, {"_sim", "control"});
  call.body = control.dump();
  auto response = awaitHere(context, sim::httpExchange(std::move(call)));
  if (response.status != 200) {
    throw std::runtime_error("the relay refused a control request: " + response.body);
  }
}

// A computer registered through `api` and claimed by a phone that sealed `pairKey` to its
// offer; the credentials hold the pair id and key as the client would have adopted them.
struct PairedComputer {
  RelayCredentials credentials;
  // Registered only: the offer key, no pair key yet.
  RelayCredentials offered;
  std::string code;
  sim::ClientCredentials phone;
};

inline RelayCredentials registered(boost::asio::io_context &context, const RelayAPI &api,
                                   std::string *code = nullptr) {
  auto registration = awaitHere(context, api.registerAgent());
  if (code) {
    *code = registration.code;
  }
  RelayCredentials credentials{api.baseURL(), registration.agentId, registration.agentToken,
                               std::nullopt,  std::nullopt,         std::nullopt};
  return credentials.withNewOfferKey();
}

inline sim::ClientCredentials claim(boost::asio::io_context &context, const std::string &relayURL,
                                    const std::string &code, const RelayCredentials &offered,
                                    const PairKey &pairKey) {
  sim::PhoneRelayAPI phone(relayURL);
  PairClaimRequest request;
  request.code = code;
  request.keyEnvelope =
      KeyEnvelope::seal(pairKey, offered.offerPrivateKey()->publicKey(), offered.agentId);
  auto claimed = awaitHere(context, phone.claim(request));
  return sim::ClientCredentials{claimed.pairId, claimed.clientToken};
}

inline PairedComputer pairedComputer(boost::asio::io_context &context, const RelayAPI &api,
                                     const PairKey &pairKey) {
  PairedComputer computer;
  computer.offered = registered(context, api, &computer.code);
  computer.phone = claim(context, api.baseURL(), computer.code, computer.offered, pairKey);
  computer.credentials = computer.offered.adopting(pairKey);
  computer.credentials.pairId = computer.phone.pairId;
  return computer;
}

} // namespace kestro::testing
