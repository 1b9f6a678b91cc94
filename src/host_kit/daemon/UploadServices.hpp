#pragma once

// The daemon's wiring of the services that move files between this computer and the phone into
// the host's dependencies: the artifact service, the uploader of transcript images, the inbox of phone images and
// the file fetches, all uploading through the host's one relay uploader. Each exists only when
// the dependencies name its file or folder.

#include "agent_core/host/AgentHostDependencies.hpp"
#include "async/Async.hpp"

namespace kestro {

// `executor` is the host's main context, where the services live; they run on the dependencies'
// clock, which is set before.
void installUploadServices(AgentHostDependencies &dependencies, const Executor &executor);

} // namespace kestro
