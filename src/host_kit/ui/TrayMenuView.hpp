#pragma once

// The tray icon's context menu in Qt: a QMenu made from the menu model's entries, rebuilt from
// the controller each time it is about to show, whose actions carry the entries' ids and run
// the model's command for the chosen one. The notification area's host shows this menu itself
// (a busy tray cannot refuse to open it), so while a command waits for the daemon the model
// greys every command instead.

#include <QMenu>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_kit/desktop/agents/AgentLauncher.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"

namespace kestro {

class TrayController;

// Adds the entries to `menu`: the text as it is (a tab starts the right column, "&&" shows one
// "&"), separators, submenus (children of `menu`), greyed and checked items, the default item
// in bold. Each action carries its id (see `menuActionId`); `chosen` gets the id of a
// triggered one.
void fillMenu(QMenu &menu, const std::vector<MenuEntry> &entries,
              const std::function<void(std::uint64_t id)> &chosen);
// The id an action of `fillMenu` carries; 0 for information lines and other actions.
std::uint64_t menuActionId(const QAction &action);

// The commands of the menu for a tray controller: windows through its window opener, admin
// requests on a worker with `busy` set meanwhile (failures in a warning box, the success text
// as a balloon, then a refresh), terminals and resumes on workers.
struct TrayMenuHooks {
  std::function<void()> openPairing;
  std::function<void()> quit;
  // A failed resume, in a warning box titled "无法在电脑上继续".
  std::function<void(const std::string &text)> resumeFailed;
  // Blocking, on a worker: opens a file or a web page with the desktop; false when nothing could.
  std::function<bool(const std::string &target)> open = AgentLauncher::open;
  // Blocking, on a worker: starts `kestro update` in a terminal; the failure's text when no
  // terminal could be opened (shown in the warning box).
  std::function<std::optional<std::string>()> runUpdate;
  // Empty: the installed programs, on the controller's clock.
  TrayCommands::Terminal terminal;
};
TrayMenuActions trayMenuActions(const std::shared_ptr<TrayController> &controller,
                                TrayMenuHooks hooks, std::string logPath);

class TrayMenuView : public QObject {
public:
  TrayMenuView(std::shared_ptr<TrayController> controller, TrayMenuActions actions);
  ~TrayMenuView() override;

  QMenu &menu() { return *menu_; }
  // What the menu shows now (as last rebuilt).
  const TrayMenu &model() const { return model_; }
  // Builds the menu from the controller (also on every aboutToShow): starts the daemon when
  // none runs, and reloads the phone list of a paired daemon for the next opening.
  void rebuild();
  // Runs the command of an id as if its item was chosen.
  void choose(std::uint64_t id);

private:
  // Only the entries, from the controller as it is.
  void fill();

  std::weak_ptr<TrayController> controller_;
  TrayMenuActions actions_;
  TrayMenu model_;
  std::unique_ptr<QMenu> menu_;
  // Between the menu's aboutToShow and aboutToHide. A notification area that draws the menu
  // itself (over D-Bus) never shows the widget, so `isVisible` says nothing there.
  bool open_ = false;
};

} // namespace kestro
