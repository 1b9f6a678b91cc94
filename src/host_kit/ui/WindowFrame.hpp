#pragma once

// What every window of the tray does with its frame: where it opens (centred in the available
// area of the pointer's screen, never under a panel) and the keys that close it.

class QWidget;

namespace kestro {

// Moves a top-level window that is about to show into the available area of the screen under
// the pointer (the primary screen when the pointer is on none).
void placeOnScreen(QWidget &window);

// Ctrl+W and Esc close the window.
void addCloseKeys(QWidget &window);

} // namespace kestro
