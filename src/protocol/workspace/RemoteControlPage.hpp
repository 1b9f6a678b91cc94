#pragma once

// The browser client of a remote-control session: one self-contained HTML document (inline
// style and script, no outside resources) that a server of remote control delivers at its root
// and whose sealed requests it answers on the same origin. The phone app sets
// `window.__kestro = {key, agentId, embedded}` before the page's script runs.

#include <string_view>

namespace kestro::RemoteControlPage {

// The UTF-8 bytes of the document.
std::string_view html();

} // namespace kestro::RemoteControlPage
