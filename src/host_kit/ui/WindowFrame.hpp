#pragma once

// What every window of the tray does with its frame: its size and where it opens (centred in
// the available area of the pointer's screen, never under a panel, cut to that area where the
// screen is smaller than the window) and the keys that close it.

#include <QSize>

class QWidget;

namespace kestro {

// How large a window wants to be: `natural` is its designed client size and its largest; its
// height may be cut down to `smallestHeight` (the page scrolls). A window with a scroll bar that
// shows only when the height is cut grows by `widenWhenCut` then, so the bar takes no room from
// the page.
struct WindowSizing {
  QSize natural;
  int smallestHeight = 0;
  int widenWhenCut = 0;
};

// Sizes and places a top-level window when it first shows: its client at its natural size, cut
// to the available area of the screen under the pointer (the primary screen when the pointer
// is on none) less the frame, and the frame centred in that area. Before the window manager has
// framed the window its frame is assumed; once the window manager reports the real frame, the
// window is fitted and placed again with it. After that it stays where the user puts it.
void fitOnScreen(QWidget &window, WindowSizing sizing);

// Ctrl+W and Esc close the window; Esc first closes an open popup (a dropdown's list) instead.
void addCloseKeys(QWidget &window);

} // namespace kestro
