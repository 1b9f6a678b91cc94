#pragma once

// How the services that send bytes to the phone upload them to the relay.

#include <functional>
#include <string>

#include "async/Async.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

// Uploads plaintext bytes as the artifact with the id; the relay's answer. Throws.
using RelayUploader = std::function<Awaitable<ArtifactUploadResponse>(std::string id, Bytes data,
                                                                      std::string contentType)>;

} // namespace kestro
