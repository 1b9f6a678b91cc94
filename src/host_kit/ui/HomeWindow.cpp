/*
 * Paints the home page by hand and keeps real push buttons on top of it, while the model holds the
 * page state, the scroll position and the commands. Model changes, resizes, wheel turns and page
 * keys lead to relayout(), which lays the page out, tells the model its height, places the buttons
 * and asks for a repaint. paintEvent() computes the layout again, so picture and buttons agree as
 * long as both pass the same measurer, scale and width. A timer refreshes the status every 3
 * seconds until the window closes.
 */
#include "host_kit/ui/HomeWindow.hpp"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <utility>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"
#include "host_kit/ui/QtTrayIcon.hpp"
#include "host_kit/ui/WindowFrame.hpp"

namespace kestro {
namespace {

constexpr std::uint32_t mainText = 0x1A1A1A;
constexpr std::uint32_t border = 0xE2E2E2;

QString qt(const std::string &text) { return QString::fromStdString(text); }

QRect toQRect(const PageRect &rect, int offset) {
  // PageRect's right and bottom lie just outside the area, while a QRect built from two points
  // includes its second point. Left 10 and right 50 thus become the pixels 10 to 49, 40 wide.
  return QRect(QPoint(rect.left, rect.top + offset),
               QPoint(rect.right - 1, rect.bottom - 1 + offset));
}

// Corners drawn as the window's layout gives them: `size` is the corner ellipse's width.
void roundRect(QPainter &painter, const QRect &rect, std::uint32_t fill, std::uint32_t line,
               int size) {
  // Half the ellipse's width is the radius: a size of 10 gives corners of radius 5.
  paintRoundedRect(painter, rect, fill, line, size / 2.0);
}

// Draws a text and, with `labels`, notes what was asked for.
void drawText(QPainter &painter, const QRect &rect, const std::string &value, FontRole role,
              std::uint32_t colour, int flags, bool elide = false,
              std::vector<DrawnLabel> *labels = nullptr) {
  // The font is set before the text is cut, because elidedToFit() measures with painter.font().
  painter.setFont(windowFont(role));
  painter.setPen(colorRefToQColor(colour));
  auto shown = (flags & Qt::TextWordWrap) ? wrappableText(value) : qt(value);
  if (elide) {
    shown = elidedToFit(shown, painter.font(), rect.width());
  }
  if (labels) {
    // What is drawn: a line cut to its width ends in its ellipsis.
    const bool wrapped = (flags & Qt::TextWordWrap) != 0;
    // A wrapped text is noted in its plain form, not in the form wrappableText() prepared for
    // drawing.
    labels->push_back({wrapped ? qt(value) : shown, painter.font(), rect, wrapped});
  }
  painter.drawText(rect, flags, shown);
}

void icon(QPainter &painter, TrayState state, int x, int y, int size) {
  paintTrayStateIcon(painter, state, QRect(x, y, size, size));
}

// The avatar letters of the page's cards, told apart where names begin alike.
std::vector<std::string> avatarLetters(const std::vector<AgentCard> &cards) {
  std::vector<std::string> names;
  for (const auto &card : cards) {
    names.push_back(card.connector.name);
  }
  std::vector<std::string> letters;
  // paintEvent() looks letters up by card index, so this list must keep the order and length of
  // the cards.
  for (const auto &letter : SettingsPage::initials(names)) {
    letters.push_back(SettingsPage::iconLetter(letter));
  }
  return letters;
}

} // namespace

// The window keeps a weak reference to the controller and must lock it before use. The order below
// matters: relayout() needs both buttons_ and model_, so it runs once they exist, and reload()
// comes last, when a page is already laid out.
HomeWindow::HomeWindow(std::shared_ptr<TrayController> controller, HomeWindowActions actions)
    : controller_(controller) {
  setWindowTitle(QStringLiteral("Kestro"));
  // The page scrolls under its header: the height may be cut down to a few cards.
  fitOnScreen(*this, {QSize(HomePage::clientWidth, HomePage::clientHeight), 320});
  setMouseTracking(true);
  // Qt no longer clears the background with this attribute, so paintEvent() has to cover the whole
  // window itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  addCloseKeys(*this);
  // The buttons' part of the window: clicks and turns of the wheel between them reach the
  // window, and a button scrolled under the band is cut off at its edge.
  buttons_ = new QWidget(this);
  buttons_->setMouseTracking(true);
  model_ =
      std::make_shared<HomeWindowModel>(controller, std::move(actions), [this] { relayout(); });
  poll_.setInterval(3000);
  QObject::connect(&poll_, &QTimer::timeout, this, [this] { model_->refreshStatus(); });
  poll_.start();
  relayout();
  model_->reload();
}

// The model's change callback captures this window, so the model is told to close before the
// members go. After a normal close this is the second call to close().
HomeWindow::~HomeWindow() { model_->close(); }

QPushButton *HomeWindow::button(std::int32_t id) const {
  auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second;
}

void HomeWindow::relayout() {
  buttons_->setGeometry(0, HomePage::headerHeight, width(),
                        std::max(0, height() - HomePage::headerHeight));
  auto page = HomePage::layout(model_->pageState(), measure_, 1.0, width());
  // The model learns the page's height before the buttons are placed, because syncControls() reads
  // the scroll position from it.
  model_->setContentHeight(page.height, height(), 1.0);
  syncControls(page.buttons);
  update();
}

// Makes the child buttons match the laid-out page: ids that are gone lose their button, new ids
// get one, and kept ids reuse theirs. Reuse lets a button keep the keyboard focus across a
// relayout.
void HomeWindow::syncControls(const std::vector<PlacedButton> &buttons) {
  // The former value is put back at the end, so a nested call does not clear the flag while the
  // outer one is still working.
  const bool syncing = std::exchange(syncing_, true);
  for (auto it = controls_.begin(); it != controls_.end();) {
    auto kept = std::any_of(buttons.begin(), buttons.end(),
                            [&](const PlacedButton &each) { return each.id == it->first; });
    if (kept) {
      ++it;
    } else {
      QPushButton *gone = it->second;
      // The entry leaves the map before the button is deleted, so controls_ holds no pointer to a
      // deleted widget.
      it = controls_.erase(it);
      delete gone;
    }
  }
  for (const auto &placed : buttons) {
    auto *&control = controls_[placed.id];
    if (!control) {
      control = new QPushButton(buttons_);
      control->setFont(windowFont(FontRole::body));
      control->installEventFilter(this);
      // The id is captured by value, since `placed` belongs to a list that is gone by the time of
      // a click. The connection is made once, when the button is created.
      QObject::connect(control, &QPushButton::clicked, this,
                       [this, id = placed.id] { model_->command(id); });
    }
    control->setText(qt(placed.title));
    control->setEnabled(placed.enabled);
    // Coordinates here are relative to buttons_, which already starts below the header, so only
    // the scroll position is subtracted. paintEvent() draws on the window itself and has to add
    // headerHeight as well.
    control->setGeometry(placed.rect.left, placed.rect.top - model_->scroll(), placed.rect.width(),
                         placed.rect.height());
    // A child made after its parent became visible stays hidden until it is shown.
    control->show();
  }
  // Tab goes through the buttons in reading order, whenever each was made.
  QWidget *previous = nullptr;
  for (const auto &placed : buttons) {
    QWidget *next = controls_.at(placed.id);
    if (previous) {
      QWidget::setTabOrder(previous, next);
    }
    previous = next;
  }
  syncing_ = syncing;
}

bool HomeWindow::eventFilter(QObject *watched, QEvent *event) {
  // Focus that moves while buttons are made, placed or removed is no one's keyboard.
  if (event->type() == QEvent::FocusIn && !syncing_) {
    const auto reason = static_cast<QFocusEvent *>(event)->reason();
    for (const auto &[id, control] : controls_) {
      // Focus from a mouse click is left out: the clicked button is in view already, and scrolling
      // would move it from under the pointer.
      if (control != watched || reason == Qt::MouseFocusReason) {
        continue;
      }
      // Adding the scroll position turns the button's place on screen back into a place on the
      // page: y 30 at scroll 200 is 230.
      const int top = control->y() + model_->scroll();
      if (model_->reveal(top, top + control->height(), height(), 1.0)) {
        relayout();
      }
      break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A page step leaves 40 px of the former view visible and is at least 48 px: with 400 px below the
// header it moves 360.
void HomeWindow::keyPressEvent(QKeyEvent *event) {
  // Keys the focused button left: the page's own scrolling.
  const int page = std::max(height() - HomePage::headerHeight - 40, 48);
  int offset = model_->scroll();
  switch (event->key()) {
  case Qt::Key_PageDown:
    offset += page;
    break;
  case Qt::Key_PageUp:
    offset -= page;
    break;
  default:
    // Other keys go to the base class and return before the accept below.
    QWidget::keyPressEvent(event);
    return;
  }
  if (model_->scrollTo(offset, height(), 1.0)) {
    relayout();
  }
  event->accept();
}

bool HomeWindow::event(QEvent *event) {
  // Activation is passed to the model and then still handled by QWidget.
  if (event->type() == QEvent::WindowActivate) {
    model_->activated();
  }
  return QWidget::event(event);
}

// Draws the page items first and the header band over them. The buttons are child widgets and are
// not painted here.
void HomeWindow::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  labels_.clear();
  painter.fillRect(rect(), colorRefToQColor(Palette::page));
  auto state = model_->pageState();
  auto page = HomePage::layout(state, measure_, 1.0, width());
  // Page coordinates start at 0 below the header: with scroll 100, an item at page position 150 is
  // drawn 50 px under the band's top edge offset.
  auto offset = HomePage::headerHeight - model_->scroll();
  constexpr int pad = 16;
  const auto letters = avatarLetters(page.cards);

  for (const auto &item : page.items) {
    auto area = toQRect(item.rect, offset);
    switch (item.kind) {
    case HomePageItem::Kind::banner: {
      roundRect(painter, area, Palette::card, border, 10);
      if (item.banner.robot) {
        icon(painter, *item.banner.robot, area.left() + 16, area.top() + (area.height() - 40) / 2,
             40);
      }
      // Text starts 68 px from the card's edge (16 + 40 + 12) even when there is no robot icon,
      // and stays 150 px clear of the right edge.
      auto x = area.left() + 16 + 40 + 12;
      auto right = area.right() + 1 - 150;
      drawText(painter, QRect(QPoint(x, area.top() + 14), QPoint(right - 1, area.top() + 35)),
               item.banner.title, FontRole::title, mainText, Qt::AlignVCenter | Qt::TextSingleLine,
               true, &labels_);
      drawText(painter, QRect(QPoint(x, area.top() + 38), QPoint(right - 1, area.bottom() - 8)),
               item.banner.detail, FontRole::small, Palette::grey, Qt::TextWordWrap, false,
               &labels_);
      break;
    }
    case HomePageItem::Kind::card: {
      const auto &card = page.cards[item.card];
      roundRect(painter, area, Palette::card, border, 10);
      QRect avatar(area.left() + pad, area.top() + pad, 40, 40);
      // The colour hangs on the very status text that is shown, so a change of that wording has to
      // be made here too.
      auto avatarColour = card.status == "未安装" ? 0xAEA7A4u : 0x5F5049u;
      roundRect(painter, avatar, avatarColour, avatarColour, 40 * 27 / 100);
      drawText(painter, avatar, letters[item.card], FontRole::title, 0xFFFFFF,
               Qt::AlignCenter | Qt::TextSingleLine);
      // QRect::right() is the last pixel inside, so 1 is added before the 12 px gap.
      auto x1 = avatar.right() + 1 + 12;
      auto y0 = avatar.top();
      auto right = area.right() + 1 - pad;
      drawText(painter, QRect(QPoint(x1, y0 - 1), QPoint(right - 1, y0 + 20)), card.connector.name,
               FontRole::title, mainText, Qt::AlignVCenter | Qt::TextSingleLine, true, &labels_);
      auto y2 = y0 + 23;
      auto tone = HomePage::toneColor(card.tone);
      paintDisc(painter, QRect(x1, y2 + 5, 7, 7), tone);
      drawText(painter, QRect(QPoint(x1 + 13, y2), QPoint(right - 1, y2 + 17)), card.status,
               FontRole::small, tone, Qt::AlignVCenter | Qt::TextSingleLine, true, &labels_);
      if (card.note) {
        // The note fills what lies between the avatar and a strip of 50 px (16 + 34) at the bottom
        // of the card.
        drawText(painter,
                 QRect(QPoint(area.left() + pad, avatar.bottom() + 1 + 12),
                       QPoint(right - 1, area.bottom() - pad - 34)),
                 *card.note, FontRole::small, Palette::grey, Qt::TextWordWrap, false, &labels_);
      }
      break;
    }
    case HomePageItem::Kind::header:
      drawText(painter, area, item.text, FontRole::caption, Palette::grey,
               Qt::AlignVCenter | Qt::TextSingleLine, false, &labels_);
      break;
    case HomePageItem::Kind::text:
      drawText(painter, area, item.text, FontRole::small, Palette::grey, Qt::TextWordWrap, false,
               &labels_);
      break;
    }
  }

  // The header band, last, so that the page scrolls under it.
  const int h = HomePage::headerHeight;
  const int s = 44;
  const int top = (h - s) / 2;
  painter.fillRect(QRect(0, 0, width(), h), colorRefToQColor(Palette::card));
  painter.fillRect(QRect(0, h - 1, width(), 1), colorRefToQColor(border));
  icon(painter, TrayState::connected, 24, top, s);
  // The gear's place is computed the same way here and in the mouse handlers; the scale and width
  // must match, or clicks miss the picture.
  auto gear = HomePage::gearRect(width(), 1.0);
  auto x0 = 24 + s + 14;
  drawText(painter, QRect(QPoint(x0, top), QPoint(gear.left - 12 - 1, top + 23)), "Kestro",
           FontRole::title, mainText, Qt::AlignVCenter | Qt::TextSingleLine, false, &labels_);
  auto y1 = top + 26;
  auto [summary, colour] = model_->headerSummary();
  paintDisc(painter, QRect(x0, y1 + 6, 7, 7), colour);
  drawText(painter, QRect(QPoint(x0 + 13, y1), QPoint(gear.left - 12 - 1, y1 + 17)), summary,
           FontRole::small, Palette::grey, Qt::AlignVCenter | Qt::TextSingleLine, true, &labels_);
  auto gearArea = toQRect(gear, 0);
  roundRect(painter, gearArea, Palette::page, border, 8);
  drawText(painter, gearArea, fontAwesomeText(LayoutGlyph::settings), FontRole::glyphLarge,
           mainText, Qt::AlignCenter | Qt::TextSingleLine);
}

void HomeWindow::resizeEvent(QResizeEvent *event) {
  // The constructor sizes the window before it makes the model, and relayout() cannot work without
  // one.
  if (model_) {
    relayout();
  }
  QWidget::resizeEvent(event);
}

void HomeWindow::wheelEvent(QWheelEvent *event) {
  if (model_->wheel(event->angleDelta().y(), height(), 1.0)) {
    relayout();
  }
  // Accepted even when nothing scrolled, so the turn does not travel on to a parent.
  event->accept();
}

void HomeWindow::mousePressEvent(QMouseEvent *event) {
  auto point = event->position().toPoint();
  auto controller = controller_.lock();
  // The gear is painted, not a widget, so the click is tested against its rectangle. A controller
  // that is already gone makes the click do nothing.
  if (controller && event->button() == Qt::LeftButton &&
      HomePage::gearRect(width(), 1.0).contains(point.x(), point.y())) {
    controller->windows().openSettings(std::nullopt);
  }
}

void HomeWindow::mouseMoveEvent(QMouseEvent *event) {
  auto point = event->position().toPoint();
  // Moves arrive without a pressed button because the constructor turned mouse tracking on.
  if (HomePage::gearRect(width(), 1.0).contains(point.x(), point.y())) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void HomeWindow::closeEvent(QCloseEvent *event) {
  // Nothing sets this back or restarts the timer, so a closed window is not to be shown again.
  closed_ = true;
  poll_.stop();
  model_->close();
  QWidget::closeEvent(event);
}

} // namespace kestro
