/*
 * Shows the settings model as a window: paints the page's items, places real Qt controls among
 * them and turns input into calls on the model. open() makes the single window, and withView()
 * ties the model's callbacks to it before the model is opened. Clicks, keys, wheel turns and
 * control signals go to the model; its callbacks come back to place or clear controls, set both
 * scroll bars and ask for a repaint. The model holds the layout and the scroll offsets, while the
 * window keeps the control widgets by id and the labels of its last paint.
 */
#include "host_kit/ui/SettingsWindow.hpp"

#include "host_kit/ui/SettingsSidebar.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>
#include <utility>

#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/ui/MessageBoxes.hpp"
#include "host_kit/ui/QtTrayIcon.hpp"
#include "host_kit/ui/WindowFrame.hpp"

namespace kestro {
namespace {

// The pointer becomes null by itself when the window is deleted, so a lookup never returns a
// dangling window.
QPointer<SettingsWindow> &openWindow() {
  static QPointer<SettingsWindow> window;
  return window;
}

QString qt(const std::string &text) { return QString::fromStdString(text); }

constexpr int scrollBarWidth = 14;

// Painting and control placement pass minus the scroll as `dy`: a top of 500 on a page scrolled by
// 120 lands at 380.
QRect toQRect(const PageRect &rect, int dy = 0) {
  return QRect(rect.left, rect.top + dy, rect.width(), rect.height());
}

// Only ellipsisLine shortens its text to the rectangle's width; wrapped starts at the top and
// breaks between words, and the other two draw one line as given.
enum class Format { centred, line, ellipsisLine, wrapped };

// Draws a text and, with `labels`, notes what was asked for.
void text(QPainter &painter, const QRect &rect, const std::string &value, FontRole role,
          std::uint32_t colour, Format format, std::vector<DrawnLabel> *labels = nullptr) {
  painter.setFont(windowFont(role));
  painter.setPen(colorRefToQColor(colour));
  QString shown = qt(value);
  int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  switch (format) {
  case Format::centred:
    flags = Qt::AlignCenter | Qt::TextSingleLine;
    break;
  case Format::line:
    break;
  case Format::ellipsisLine:
    shown = elidedToFit(shown, painter.font(), rect.width());
    break;
  case Format::wrapped:
    flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    shown = wrappableText(value);
    break;
  }
  // A wrapped text is noted from `value` because wrappableText may have put invisible joiners into
  // `shown`, and a label with those would not equal the text asked for.
  if (labels) {
    // What is drawn: a line cut to its width ends in its ellipsis.
    labels->push_back({format == Format::wrapped ? qt(value) : shown, painter.font(), rect,
                       format == Format::wrapped});
  }
  painter.drawText(rect, flags, shown);
}

// A rounded icon square with a glyph or letter centred on it, white.
void iconSquare(QPainter &painter, const QRect &rect, std::uint32_t colour,
                const std::string &content, FontRole font) {
  // The radius is 27 percent of the width in whole pixels: a 20-pixel square gets 540 / 100 = 5.
  // Line and fill share one colour, so no border shows.
  paintRoundedRect(painter, rect, colour, colour, rect.width() * 27 / 100);
  if (!content.empty()) {
    text(painter, rect, content, font, SettingsColors::white, Format::centred);
  }
}

} // namespace

SettingsWindow *SettingsWindow::current() { return openWindow().data(); }

SettingsWindow *SettingsWindow::open(SettingsWindowServices services,
                                     std::optional<SettingsPane> pane) {
  if (auto *window = openWindow().data()) {
    // Starts a stopped daemon, selects the pane and raises the window.
    SettingsWindowModel::open(std::move(services), std::move(pane));
    return window;
  }
  // A model can still be current although no window is; it is told that it has closed before
  // another is opened.
  if (auto stale = SettingsWindowModel::current()) {
    stale->closed();
  }
  auto *window = new SettingsWindow();
  // Registered before the model opens, so that current() already finds the window if anything asks
  // for it during that call.
  openWindow() = window;
  // model_ stays null until this call returns. A change reported from inside it reaches
  // followScroll(), which returns early for that reason.
  window->model_ = SettingsWindowModel::open(window->withView(std::move(services)), pane);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

SettingsWindow::SettingsWindow() {
  // Qt deletes the window after it closes, so the pointer that open() returns is not the caller's
  // to delete and must not be kept past the close.
  setAttribute(Qt::WA_DeleteOnClose);
  // Qt no longer clears the background, which obliges paintEvent to fill the whole window itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setWindowTitle(QStringLiteral("Kestro 设置"));
  // A caption with the system menu, minimise and close; no sizing border, no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The page scrolls: the height may be cut down to the sidebar's first entries.
  fitOnScreen(*this,
              {QSize(SettingsWindowModel::clientWidth, SettingsWindowModel::clientHeight), 360});
  addCloseKeys(*this);
  // First in the window's focus order: the keys reach the panes before the page's controls.
  sidebar_ = new Sidebar(*this);
  sidebar_->setGeometry(0, 0, SettingsPage::sidebarWidth, SettingsWindowModel::clientHeight);
  // The page's scroll bar stands at the window's right edge, right of the cards.
  scrollBar_ = new QScrollBar(Qt::Vertical, this);
  scrollBar_->setFocusPolicy(Qt::NoFocus);
  scrollBar_->setGeometry(SettingsWindowModel::clientWidth - scrollBarWidth, 0, scrollBarWidth,
                          SettingsWindowModel::clientHeight);
  scrollBar_->hide();
  // Dragging the bar scrolls the model. The comparison stops a value that came from the model from
  // being sent back to it.
  QObject::connect(scrollBar_, &QScrollBar::valueChanged, this, [this](int value) {
    if (model_ && value != model_->scroll()) {
      model_->scrollTo(value);
    }
  });
}

SettingsWindow::~SettingsWindow() {
  // After a close another window may already be registered, and its entry must not be wiped by the
  // old one's deletion.
  if (openWindow() == this) {
    openWindow() = nullptr;
  }
  if (model_) {
    model_->closed();
  }
}

// Fills in the callbacks through which the model drives this window. The view callbacks replace
// whatever the caller gave, while dialogs, clipboard and error display are set only where the
// caller left them empty. Each lambda that refers to the window holds a guarded pointer, because
// the model may outlive it: view callbacks then do nothing, and dialogs get a null parent.
SettingsWindowServices SettingsWindow::withView(SettingsWindowServices services) {
  QPointer<SettingsWindow> self(this);
  // paintRow() measures with this same object, so the model's layout and the painted rows agree on
  // how much room a text takes.
  services.measure = measure_;
  services.syncControls = [self](const std::vector<std::pair<SettingsControl, PageRect>> &placed,
                                 int scroll) {
    if (self) {
      self->syncControls(placed, scroll);
    }
  };
  services.clearControls = [self] {
    if (self) {
      self->clearControls();
    }
  };
  services.changed = [self] {
    if (self) {
      self->followScroll();
      self->update();
    }
  };
  services.bringForward = [self] {
    if (self) {
      bringForward(*self);
    }
  };
  // The page commands' dialogs belong to this window.
  auto &actions = services.actions;
  if (!actions.confirm) {
    actions.confirm = [self](const std::string &text, const std::string &title) {
      return askToConfirm(self, qt(title), qt(text));
    };
  }
  if (!actions.inform) {
    actions.inform = [self](const std::string &text, const std::string &title) {
      tell(self, QMessageBox::Information, qt(title), qt(text));
    };
  }
  if (!actions.chooseFolder) {
    actions.chooseFolder =
        [self](const std::string &title,
               const std::optional<std::string> &start) -> std::optional<std::string> {
      // A folder not made yet (the default projects folder) opens at its nearest parent.
      const auto at = SettingsHelpers::pickerStart(start);
      const QString chosen =
          QFileDialog::getExistingDirectory(self, qt(title), at ? qt(*at) : QString());
      // Qt returns an empty path when the user cancels, which is passed on as no choice rather
      // than as a folder.
      if (chosen.isEmpty()) {
        return std::nullopt;
      }
      return chosen.toStdString();
    };
  }
  if (!actions.copyToClipboard) {
    actions.copyToClipboard = copyToClipboard;
  }
  if (!services.showError) {
    services.showError = [self](const std::string &message) {
      tell(self, QMessageBox::Warning, QStringLiteral("Kestro"), qt(message));
    };
  }
  return services;
}

// Copies the model's scroll state into the bars, the opposite direction to their valueChanged
// handlers. It runs on each change the model reports.
void SettingsWindow::followScroll() {
  if (!model_) {
    return;
  }
  // The range is what does not fit: content 1500 high in a 640-pixel view gives 0 to 860. Content
  // that fits gives 0, not a negative range, and hides the bar.
  const int most = std::max(0, model_->contentHeight() - height());
  // setRange and setValue would otherwise emit valueChanged and scroll the model halfway through
  // this update.
  const QSignalBlocker quiet(scrollBar_);
  scrollBar_->setGeometry(width() - scrollBarWidth, 0, scrollBarWidth, height());
  scrollBar_->setRange(0, most);
  scrollBar_->setPageStep(height());
  scrollBar_->setSingleStep(SettingsWindowModel::wheelStep);
  scrollBar_->setValue(model_->scroll());
  scrollBar_->setVisible(most > 0);
  // Controls made after the bar are stacked above it as newer children, so the bar is lifted over
  // them again.
  scrollBar_->raise();
  sidebar_->setGeometry(0, 0, SettingsPage::sidebarWidth, height());
  sidebar_->follow();
  // The sidebar is an opaque child with a paint event of its own, so its repaint is requested
  // separately from the window's.
  sidebar_->update();
}

QWidget &SettingsWindow::sidebar() { return *sidebar_; }

QScrollBar &SettingsWindow::sidebarScrollBar() { return sidebar_->bar(); }

// The two lists are kept apart because sidebar and page repaint independently, each clearing only
// its own.
std::vector<DrawnLabel> SettingsWindow::labels() const {
  std::vector<DrawnLabel> all = sidebarLabels_;
  all.insert(all.end(), labels_.begin(), labels_.end());
  return all;
}

// Null when the page now shown has no control with this id.
QWidget *SettingsWindow::control(int id) const {
  auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second.widget;
}

void SettingsWindow::clearControls() {
  // Hiding a focused control moves the focus on, which may reach `controls_` again: the map is
  // emptied first.
  auto gone = std::exchange(controls_, {});
  // While the flag is set, focus moves do not scroll the page. The earlier value is put back at
  // the end because this can run inside a sync, which still needs the flag.
  const bool syncing = std::exchange(syncingControls_, true);
  for (auto &[id, child] : gone) {
    // A command may switch the pane from inside its control's own signal: the widget goes once
    // the signal has returned.
    child.widget->hide();
    child.widget->deleteLater();
  }
  syncingControls_ = syncing;
}

// Makes the bare widget for one control and connects its signal. Caption, state and position are
// left to applyControls(), which sets them for new and kept widgets alike. Handlers capture the id
// alone, so the model decides what a command means.
QWidget *SettingsWindow::makeControl(const SettingsControl &control) {
  const int id = control.id;
  QWidget *widget = nullptr;
  switch (control.kind) {
  case SettingsControl::Kind::button: {
    auto *button = new QPushButton(this);
    QObject::connect(button, &QPushButton::clicked, this, [this, id] { model_->command(id); });
    widget = button;
    break;
  }
  case SettingsControl::Kind::checkbox: {
    auto *box = new QCheckBox(this);
    // clicked comes from the user's action and not from setChecked(), so a page refresh that sets
    // the box does not send a command.
    QObject::connect(box, &QCheckBox::clicked, this, [this, id] { model_->command(id); });
    widget = box;
    break;
  }
  case SettingsControl::Kind::combo: {
    auto *combo = new QComboBox(this);
    // Only a choice of the user's counts, not the page setting the entries.
    QObject::connect(combo, &QComboBox::activated, this,
                     [this, id](int index) { model_->command(id, index); });
    widget = combo;
    break;
  }
  }
  widget->setFont(windowFont(FontRole::body));
  // A control the keyboard reaches is scrolled into view.
  widget->installEventFilter(this);
  return widget;
}

// Scrolls a control into view when the keyboard moves the focus to it: the widget gives the id,
// and the id gives the rectangle in the model's layout. It only watches, and the event still
// reaches the control.
bool SettingsWindow::eventFilter(QObject *watched, QEvent *event) {
  // Focus that moves while controls are made, placed or removed is no one's keyboard.
  if (event->type() == QEvent::FocusIn && model_ && !syncingControls_) {
    const auto reason = static_cast<QFocusEvent *>(event)->reason();
    // A control focused by the mouse is already visible, and scrolling then would pull it from
    // under the pointer. Popup focus is what a combo box gets back when its list closes.
    if (reason != Qt::MouseFocusReason && reason != Qt::PopupFocusReason) {
      for (const auto &[id, child] : controls_) {
        if (child.widget != watched) {
          continue;
        }
        for (const auto &[control, rect] : model_->layout().controls) {
          if (control.id == id) {
            // The rectangle is in page coordinates, without the scroll that applyControls()
            // subtracts when it places the widget.
            model_->reveal(rect);
            break;
          }
        }
        break;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsWindow::keyPressEvent(QKeyEvent *event) {
  // Keys the focused control left: the page's own scrolling.
  const int page = std::max(height() - 60, SettingsWindowModel::wheelStep);
  switch (event->key()) {
  case Qt::Key_PageDown:
    // The target may lie beyond either end, such as 100 - 580 = -480 for Page Up near the top;
    // limiting it is left to the model.
    model_->scrollTo(model_->scroll() + page);
    break;
  case Qt::Key_PageUp:
    model_->scrollTo(model_->scroll() - page);
    break;
  default:
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

// Placing controls can move the focus or otherwise lead the model to lay out again and call back
// here. Such a nested call is only noted, since applying it at once would change controls_ under
// the loops of the running one. A later note replaces an earlier one: if B and then C arrive
// during A, C alone is applied after A.
void SettingsWindow::syncControls(const PlacedControls &placed, int scroll) {
  if (syncingControls_) {
    pendingSync_.emplace(placed, scroll);
    return;
  }
  syncingControls_ = true;
  // A copy: the page that `placed` belongs to is replaced by a relayout during the sync.
  const PlacedControls current = placed;
  applyControls(current, scroll);
  while (pendingSync_) {
    auto next = std::move(*pendingSync_);
    // Emptied before applying, so that a sync noted during this round is kept and the loop runs
    // once more.
    pendingSync_.reset();
    applyControls(next.first, next.second);
  }
  syncingControls_ = false;
}

// Brings the widgets in line with the placed controls in three steps: remove those that are no
// longer wanted, make or update and position the rest, then chain the tab order. Widgets that stay
// are reused, which keeps their focus and an open list across a refresh.
void SettingsWindow::applyControls(const PlacedControls &placed, int scroll) {
  std::map<int, std::string> existing;
  for (const auto &[id, child] : controls_) {
    // The kind is compared along with the id because the casts below rely on a reused widget being
    // of the control's present kind.
    existing.emplace(id, child.kind);
  }
  for (int id : SettingsPage::controlChanges(existing, placed).remove) {
    QWidget *widget = controls_.at(id).widget;
    // Out of the map before it is hidden, because hiding can move the focus and lead back into
    // this class.
    controls_.erase(id);
    widget->hide();
    widget->deleteLater();
  }
  for (const auto &[control, rect] : placed) {
    auto found = controls_.find(control.id);
    if (found == controls_.end()) {
      QWidget *made = makeControl(control);
      found = controls_.insert_or_assign(control.id, Child{made, std::string(control.kindName())})
                  .first;
    }
    auto &child = found->second;
    switch (control.kind) {
    case SettingsControl::Kind::button:
      static_cast<QPushButton *>(child.widget)->setText(qt(control.caption));
      break;
    case SettingsControl::Kind::checkbox:
      static_cast<QCheckBox *>(child.widget)->setChecked(control.checked);
      break;
    case SettingsControl::Kind::combo: {
      auto *combo = static_cast<QComboBox *>(child.widget);
      QStringList choices;
      for (const auto &choice : control.choices) {
        choices.push_back(qt(choice));
      }
      QStringList shown;
      for (int i = 0; i < combo->count(); ++i) {
        shown.push_back(combo->itemText(i));
      }
      // The entries are set again only when they changed, so that a refresh does not close a
      // list the user has open.
      if (shown != choices) {
        combo->clear();
        combo->addItems(choices);
      }
      // Filling an emptied combo box makes its first entry current, so the selection has to be set
      // after the entries.
      if (combo->currentIndex() != control.selected) {
        combo->setCurrentIndex(control.selected);
      }
      break;
    }
    }
    child.widget->setEnabled(control.enabled);
    // Controls are children of the window, not of a scrolling page, so each scroll has to move
    // them to their page position less the offset.
    child.widget->setGeometry(toQRect(rect, -scroll));
    child.widget->show();
  }
  // Tab goes from the sidebar through the controls in reading order, whenever each was made.
  QWidget *previous = sidebar_;
  // Qt takes the tab order in pairs, so each control is linked to the one before it: sidebar to A,
  // then A to B. The sequence is that of `placed`.
  for (const auto &[control, rect] : placed) {
    QWidget *next = controls_.at(control.id).widget;
    QWidget::setTabOrder(previous, next);
    previous = next;
  }
}

bool SettingsWindow::event(QEvent *event) {
  if (event->type() == QEvent::WindowActivate && model_) {
    model_->activated();
  }
  return QWidget::event(event);
}

void SettingsWindow::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  labels_.clear();
  painter.fillRect(rect(), colorRefToQColor(SettingsColors::pageBackground));
  // The page scrolls beside the sidebar, which paints itself.
  painter.setClipRect(
      QRect(SettingsPage::sidebarWidth, 0, width() - SettingsPage::sidebarWidth, height()));
  const int scroll = model_->scroll();
  // Items are painted in layout order, so a card has to come before the rows on it, or its white
  // fill would cover them.
  for (const auto &item : model_->layout().items) {
    const QRect area = toQRect(item.rect, -scroll);
    switch (item.kind) {
    case PageItem::Kind::header:
      text(painter, area, item.text, FontRole::caption, SettingsColors::secondaryText, Format::line,
           &labels_);
      break;
    case PageItem::Kind::card:
      paintRoundedRect(painter, area, SettingsColors::white, SettingsColors::cardBorder, 10);
      break;
    case PageItem::Kind::separator:
      // The line is one pixel high whatever the height of the item's rectangle.
      painter.fillRect(QRect(area.left(), area.top(), area.width(), 1),
                       colorRefToQColor(SettingsColors::separatorLine));
      break;
    case PageItem::Kind::row:
      paintRow(painter, item, scroll);
      break;
    case PageItem::Kind::footnote:
      text(painter, area, item.text, FontRole::small, SettingsColors::secondaryText,
           Format::wrapped, &labels_);
      break;
    }
  }
}

// Called from the sidebar's paint event with a painter on that widget. The entries are laid out
// unscrolled and shifted by `dy` as they are drawn, while background and divider stay in place.
void SettingsWindow::paintSidebar(QPainter &painter, bool focused) {
  sidebarLabels_.clear();
  const int h = sidebar_->height();
  painter.fillRect(QRect(0, 0, SettingsPage::sidebarWidth, h),
                   colorRefToQColor(SettingsColors::sidebarBackground));
  painter.fillRect(QRect(SettingsPage::sidebarWidth - 1, 0, 1, h),
                   colorRefToQColor(SettingsColors::sidebarDivider));
  const SettingsPane shown = model_->state().pane;
  const int dy = -model_->sidebarScroll();
  for (const auto &[item, rect] : SettingsPage::sidebarLayout(model_->sidebar())) {
    const SidebarPaint paint = SettingsPage::paintSidebarEntry(item, rect, shown);
    if (item.kind == SidebarItem::Kind::header) {
      // Headers must come with a text rectangle, and pane entries with a square and a text
      // rectangle, since these are used without a check; only the dot is optional. Other kinds of
      // entry draw nothing.
      text(painter, toQRect(*paint.textRect, dy), item.title, paint.textFont, paint.textColor,
           Format::line, &sidebarLabels_);
      continue;
    }
    if (item.kind != SidebarItem::Kind::item) {
      continue;
    }
    if (paint.selected) {
      paintRoundedRect(painter, toQRect(rect, dy), SettingsColors::selection,
                       SettingsColors::selection, 6);
      if (focused) {
        // The keyboard's place: a ring inside the selection.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // The ring's line runs one pixel inside the selection, and its 1.5-pixel pen reaches 0.75
        // to either side. It covers 0.25 to 1.75 pixels from the edge and so does not spill onto
        // the background.
        painter.setPen(QPen(colorRefToQColor(SettingsColors::iconSquare), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(toQRect(rect, dy)).adjusted(1, 1, -1, -1), 5, 5);
        painter.restore();
      }
    }
    iconSquare(painter, toQRect(*paint.squareRect, dy), paint.squareColor, paint.squareText,
               paint.squareFont);
    text(painter, toQRect(*paint.textRect, dy), item.title, paint.textFont, paint.textColor,
         Format::ellipsisLine, &sidebarLabels_);
    if (paint.dotRect) {
      paintDisc(painter, toQRect(*paint.dotRect, dy), paint.dotColor);
    }
  }
}

void SettingsWindow::paintRow(QPainter &painter, const PageItem &item, int scroll) {
  const SettingsRow &row = item.row;
  // The scroll is taken off the row's rectangle before its parts are worked out, so the rectangles
  // in `paint` are already in window coordinates and need no further shift.
  const RowPaint paint = SettingsPage::paintRow(row, item.rect.moved(-scroll), item.textRight,
                                                *measure_, item.valueBelow, item.controlsBelow);
  const QRect icon = toQRect(paint.iconRect);
  switch (paint.icon) {
  case RowPaint::Icon::app:
    // The program's own picture is the connected tray icon.
    paintTrayStateIcon(painter, TrayState::connected, icon);
    break;
  case RowPaint::Icon::robot:
    // The robot icon requires the row to carry a robot state, which is read here without a check.
    paintTrayStateIcon(painter, *row.robot, icon);
    break;
  case RowPaint::Icon::square:
    iconSquare(painter, icon, SettingsColors::iconSquare, paint.iconText, paint.iconFont);
    break;
  }
  text(painter, toQRect(paint.titleRect), row.title, paint.titleFont, paint.titleColor,
       Format::ellipsisLine, &labels_);
  // `paint` says where a part goes and the row says what it holds; dot, detail and value are drawn
  // only when both are there.
  if (paint.dotRect && row.dot) {
    paintDisc(painter, toQRect(*paint.dotRect), *row.dot);
  }
  if (paint.detailRect && row.detail) {
    text(painter, toQRect(*paint.detailRect), *row.detail, FontRole::small, paint.detailColor,
         Format::wrapped, &labels_);
  }
  if (paint.valueRect && row.value) {
    text(painter, toQRect(*paint.valueRect), *row.value, FontRole::body, paint.valueColor,
         paint.valueWrapped ? Format::wrapped : Format::ellipsisLine, &labels_);
  }
}

void SettingsWindow::resizeEvent(QResizeEvent *event) {
  sidebar_->setGeometry(0, 0, SettingsPage::sidebarWidth, height());
  // Before open() has stored the model there is nothing to lay out, and only the sidebar is
  // fitted.
  if (model_) {
    model_->setViewWidth(width());
    model_->setViewHeight(height());
  }
  QWidget::resizeEvent(event);
}

// Gets the turns made over the page; those over the sidebar are accepted there and do not arrive
// here.
void SettingsWindow::wheelEvent(QWheelEvent *event) {
  model_->wheel(event->angleDelta().y());
  event->accept();
}

void SettingsWindow::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint point = event->position().toPoint();
    // The point is passed in window coordinates with no scroll added, the same form in which the
    // sidebar passes its clicks.
    model_->click(point.x(), point.y());
  }
}

void SettingsWindow::closeEvent(QCloseEvent *event) {
  // Closed for good: the next open makes a new window even before this one is deleted.
  if (openWindow() == this) {
    openWindow() = nullptr;
  }
  // Told while the window and its controls still exist, so callbacks made from closed() can reach
  // them. The destructor calls closed() again later, so that call has to bear repeating.
  model_->closed();
  QWidget::closeEvent(event);
}

} // namespace kestro
