#pragma once

// The tray icon's four states, in the order their icons are numbered; the settings and home
// windows draw the same icons as status pictures.

namespace kestro {

enum class TrayState { connected, connecting, attention, stopped };

} // namespace kestro
