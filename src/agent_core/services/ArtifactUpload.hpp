#pragma once

// The one path on which every service that sends bytes to the phone uploads them: the relay
// uploader bound to the host's current credentials, and the upload step that turns every
// failure into an ArtifactServiceError with the relay's texts.

#include <functional>
#include <string>

#include "agent_core/relay/RelayAPI.hpp"
#include "agent_core/services/ArtifactServiceError.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "agent_core/services/RelayUploader.hpp"

namespace kestro::ArtifactUpload {

// Makes the relay HTTP client for a relay base URL.
using APIFactory = std::function<RelayAPI(const std::string &relayURL)>;

// An uploader that asks `credentials` at every upload (so a new pairing is used at once) and
// uploads through a client of their relay. Without credentials it throws
// ArtifactServiceError::notPaired() and contacts nobody; other errors pass through unchanged.
RelayUploader relayUploader(CredentialsProvider credentials, APIFactory api);

// Calls the uploader; every failure becomes an ArtifactServiceError (one thrown by the uploader
// passes unchanged, a relay refusal is written by `describe`, all with status 502). A
// cancellation passes through.
Awaitable<ArtifactUploadResponse> send(RelayUploader uploader, std::string id, Bytes data,
                                       std::string contentType);

// The user text of a relay refusal, by its HTTP status.
std::string describe(const RelayAPIError &error);

// A new random artifact id: 16 random bytes, base64url without padding (22 characters).
std::string makeArtifactId();

} // namespace kestro::ArtifactUpload
