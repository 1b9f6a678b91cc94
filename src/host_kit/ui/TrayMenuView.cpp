#include "host_kit/ui/TrayMenuView.hpp"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QProxyStyle>
#include <QTextDocument>

#include "host_kit/desktop/tray/TrayController.hpp"

namespace kestro {

namespace {

const char *const idProperty = "kestroMenuId";

// The widest a column of the menu may be, in pixels; a longer text ends in "…" and shows whole
// as the item's tooltip. Every value stands right of the widest name, so a long phone or agent
// name is cut short enough that the menu stays narrow and its values near their names.
constexpr int widestLine = 320; // a line without a value
constexpr int widestLeftColumn = 200;
constexpr int widestRightColumn = 180;

// An entry's text with each column fitted to its width ("&&" stays one "&").
QString fitted(const std::string &text, const QFontMetrics &metrics) {
  QStringList columns = QString::fromStdString(text).split(QLatin1Char('\t'));
  for (int i = 0; i < columns.size(); ++i) {
    QString plain = columns[i];
    plain.replace(QStringLiteral("&&"), QStringLiteral("&"));
    const int widest = columns.size() == 1 ? widestLine
                       : i == 0            ? widestLeftColumn
                                           : widestRightColumn;
    if (metrics.horizontalAdvance(plain) > widest) {
      plain = metrics.elidedText(plain, Qt::ElideRight, widest);
    }
    plain.replace(QStringLiteral("&"), QStringLiteral("&&"));
    columns[i] = plain;
  }
  return columns.join(QLatin1Char('\t'));
}

// The whole text of an entry, for its tooltip. A tooltip that looks like markup is shown as
// rich text, and entries carry outside text (session titles, phone and agent names, the relay's
// errors): such a text is escaped, so that "<div>" in a title shows instead of vanishing.
QString whole(const std::string &text) {
  QString plain = QString::fromStdString(text);
  plain.replace(QStringLiteral("&&"), QStringLiteral("&"));
  plain.replace(QLatin1Char('\t'), QStringLiteral("  "));
  if (Qt::mightBeRichText(plain)) {
    return Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal);
  }
  return plain;
}

// The application's style, except that a menu taller than the screen scrolls instead of
// standing in columns side by side (with many agents at a large scale, wider than the screen).
class ScrollingMenuStyle : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                QStyleHintReturn *returned) const override {
    if (hint == QStyle::SH_Menu_Scrollable) {
      return 1;
    }
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

QStyle *scrollingMenuStyle() {
  // One for the process, made on first use, when the application (and its style) exists.
  static QStyle *style = [] {
    auto *made = new ScrollingMenuStyle();
    made->setParent(qApp);
    return made;
  }();
  return style;
}

} // namespace

void fillMenu(QMenu &menu, const std::vector<MenuEntry> &entries,
              const std::function<void(std::uint64_t id)> &chosen) {
  const QFontMetrics metrics(menu.font());
  menu.setToolTipsVisible(true);
  for (const auto &entry : entries) {
    switch (entry.kind) {
    case MenuEntry::Kind::separator:
      menu.addSeparator();
      break;
    case MenuEntry::Kind::submenu: {
      QMenu *submenu = menu.addMenu(fitted(entry.text, metrics));
      submenu->setStyle(menu.style());
      submenu->menuAction()->setToolTip(whole(entry.text));
      submenu->setEnabled(entry.enabled);
      fillMenu(*submenu, entry.children, chosen);
      break;
    }
    case MenuEntry::Kind::item: {
      QAction *action = menu.addAction(fitted(entry.text, metrics));
      action->setToolTip(whole(entry.text));
      action->setProperty(idProperty, QVariant::fromValue<qulonglong>(entry.id));
      action->setEnabled(entry.enabled);
      // Only a checked item shows a mark; an unchecked one looks like any other.
      action->setCheckable(entry.checked);
      action->setChecked(entry.checked);
      if (entry.isDefault) {
        menu.setDefaultAction(action);
      }
      const std::uint64_t id = entry.id;
      QObject::connect(action, &QAction::triggered, &menu, [chosen, id] {
        if (chosen) {
          chosen(id);
        }
      });
      break;
    }
    }
  }
}

std::uint64_t menuActionId(const QAction &action) {
  const QVariant id = action.property(idProperty);
  return id.isValid() ? id.value<qulonglong>() : 0;
}

TrayMenuActions trayMenuActions(const std::shared_ptr<TrayController> &controller,
                                TrayMenuHooks hooks, std::string logPath) {
  std::weak_ptr<TrayController> weak = controller;
  if (!hooks.terminal.resolve) {
    hooks.terminal = TrayCommands::Terminal::live(controller->services().clock);
  }
  TrayMenuActions actions;
  actions.openPairing = hooks.openPairing;
  actions.quit = hooks.quit;
  actions.logPath = std::move(logPath);
  actions.openHome = [weak] {
    if (auto self = weak.lock()) {
      self->windows().openHome();
    }
  };
  actions.startDaemon = [weak] {
    if (auto self = weak.lock()) {
      self->startDaemon();
    }
  };
  actions.openSettings = [weak](std::optional<SettingsPane> pane) {
    if (auto self = weak.lock()) {
      self->windows().openSettings(std::move(pane));
    }
  };
  // A worker's failure text, shown in the tray's warning box while the controller exists.
  auto warnOf = [weak](std::optional<std::string> failure) {
    auto self = weak.lock();
    if (self && failure && self->services().warn) {
      self->services().warn(*failure);
    }
  };
  actions.runUpdate = [weak, warnOf, runUpdate = hooks.runUpdate] {
    auto self = weak.lock();
    if (self && runUpdate) {
      // The terminal is looked up and spawned on a worker; a terminal that could not be opened is
      // told.
      self->queue().background(runUpdate, warnOf);
    }
  };
  // The desktop's opener may wait for the program it starts: on a worker, a failure in the box.
  actions.open = [weak, warnOf, open = hooks.open](const std::string &target) {
    if (auto self = weak.lock()) {
      self->queue().background([open, target] { return TrayCommands::openNow(open, target); },
                               warnOf);
    }
  };
  actions.request = [weak, warnOf](AdminRequest request, std::optional<std::string> success) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->setBusy(true);
    self->queue().background(
        [send = self->services().send, request = std::move(request)] {
          return TrayCommands::requestNow(send, request);
        },
        [weak, warnOf, success = std::move(success)](std::optional<std::string> failure) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          self->setBusy(false);
          if (failure) {
            warnOf(failure);
          } else if (success) {
            self->notify("Kestro", *success, std::nullopt);
          }
          self->refresh();
        });
  };
  actions.openTerminal = [weak, warnOf, terminal = hooks.terminal](const ConnectorStatus &c) {
    if (auto self = weak.lock()) {
      self->queue().background([send = self->services().send, terminal,
                                c] { return TrayCommands::openTerminalNow(send, terminal, c); },
                               warnOf);
    }
  };
  actions.resume = [weak, terminal = hooks.terminal, resumeFailed = hooks.resumeFailed](
                       const PhoneTaskInfo &task, const std::string &agentName) {
    if (auto self = weak.lock()) {
      self->queue().background(
          [send = self->services().send, terminal, task, agentName] {
            return TrayCommands::resumeNow(send, terminal, task, agentName);
          },
          [weak, resumeFailed](std::optional<std::string> failure) {
            if (failure && weak.lock() && resumeFailed) {
              resumeFailed(*failure);
            }
          });
    }
  };
  return actions;
}

TrayMenuView::TrayMenuView(std::shared_ptr<TrayController> controller, TrayMenuActions actions)
    : controller_(controller), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("KestroTrayMenu"));
  menu_->setStyle(scrollingMenuStyle());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    rebuild();
    open_ = true;
  });
  QObject::connect(menu_.get(), &QMenu::aboutToHide, this, [this] { open_ = false; });
  // Kept filled as the controller learns, so that a notification area which reads the menu
  // before showing it shows what is known. An open menu is left alone: rebuilt under the user's
  // pointer, its entries and submenus would be replaced while being chosen from.
  controller->onChanged([this] {
    if (!menu_->isVisible() && !open_) {
      fill();
    }
  });
  // A first filling, so that a host that reads the menu before showing it has entries.
  fill();
}

TrayMenuView::~TrayMenuView() {
  if (auto controller = controller_.lock()) {
    controller->onChanged(nullptr);
  }
}

void TrayMenuView::rebuild() {
  auto controller = controller_.lock();
  if (!controller) {
    return;
  }
  controller->ensureDaemonOnOpen();
  fill();
  if (model_.reloadPhones) {
    controller->reloadPhones();
  }
}

void TrayMenuView::fill() {
  auto controller = controller_.lock();
  if (!controller) {
    return;
  }
  model_ =
      TrayMenu::build(TrayMenu::inputFrom(*controller, controller->services().clock->wallNow()));
  // The submenus of the last build go with their actions.
  for (QMenu *old : menu_->findChildren<QMenu *>(Qt::FindDirectChildrenOnly)) {
    old->deleteLater();
  }
  menu_->clear();
  fillMenu(*menu_, model_.entries, [this](std::uint64_t id) { choose(id); });
}

void TrayMenuView::choose(std::uint64_t id) { model_.handle(id, actions_); }

} // namespace kestro
