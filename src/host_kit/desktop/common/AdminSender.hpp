#pragma once

// How the window models reach the daemon: one admin request with a time-out, as
// `AdminClient::send` does over the user's admin socket. Throws what the client throws (its
// description is the user text). Tests put a scripted daemon in.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"

namespace kestro {

// The user text of a failed request (what `describeForUser` gives). A cancellation of the
// calling coroutine is not a failure to show: it is thrown again.
std::string adminFailureText(std::exception_ptr failure);

using AdminSender = std::function<Awaitable<AdminResponse>(AdminRequest request, Duration timeout)>;

// The live sender: the admin client on the user's admin socket, tried at each of the places
// the daemon may listen (`HostPaths::adminSocketCandidates`), as the tray and the command line
// try them.
AdminSender adminSocketSender(std::vector<std::filesystem::path> sockets,
                              std::shared_ptr<Clock> clock);

} // namespace kestro
