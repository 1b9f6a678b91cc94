/*
 * Shows what a PairingWindowModel offers: a headline, a QR code, info lines and two buttons on a
 * page inside a scroll area. open() makes the window, gives the model its callbacks and stores it;
 * later changes come in through modelChanged(), which updates the buttons and repaints. side_ is
 * derived from the window's height and feeds the page height, the button places and the painting,
 * so resizeEvent() sets it before layOut(). Until model_ is set, the page is painted empty.
 */
#include "host_kit/ui/PairingWindow.hpp"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include "host_kit/desktop/common/TextWrap.hpp"
#include "host_kit/desktop/common/WindowFonts.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/ui/QtFonts.hpp"
#include "host_kit/ui/WindowFrame.hpp"

namespace kestro {

namespace {

QPointer<PairingWindow> &currentWindow() {
  // A QPointer turns null by itself when the window is deleted, which WA_DeleteOnClose does after
  // a close.
  static QPointer<PairingWindow> window;
  return window;
}

QRect toQRect(const PairingLayout::Rect &rect) {
  // Built from a width and a height, so right and bottom lie just outside: left 10 and right 50
  // give a width of 40.
  return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// The window's two faces: regular 15 px for the information and the buttons, 17 px semi-bold
// (drawn bold) for the headline.
QFont pairingFont(int pixels, bool bold) {
  QFont font(QString::fromUtf8(textFace.data(), static_cast<qsizetype>(textFace.size())));
  font.setPixelSize(pixels);
  font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
  return font;
}

} // namespace

// The window's page at its designed size, inside a scroll area for a screen with less room.
class PairingWindow::Page : public QWidget {
public:
  explicit Page(PairingWindow &window) : window_(window) {
    setFixedSize(PairingLayout::width, PairingLayout::pageHeight(window.side_));
    // The page promises to paint all of its area; paintPage() keeps that by filling the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    window_.paintPage(painter);
  }

private:
  PairingWindow &window_;
};

PairingWindow::PairingWindow() {
  setWindowTitle(QStringLiteral("配对手机 · Kestro"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  setObjectName(QStringLiteral("KestroPairingWindow"));
  setAttribute(Qt::WA_DeleteOnClose);
  addCloseKeys(*this);
  page_ = new Page(*this);
  auto *scroller = new QScrollArea(this);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // it widens for the bar instead
  scroller->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroller->setWidget(page_);
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroller);
  fitOnScreen(*this, {QSize(PairingLayout::width, PairingLayout::height), 200, bar});
  scroller_ = scroller;

  const QFont regular = pairingFont(15, false);
  copy_ = new QPushButton(QStringLiteral("复制配对链接"), page_);
  regenerate_ = new QPushButton(QStringLiteral("重新生成"), page_);
  // There is no model yet, so this gives the copy button the place it has when it stands alone.
  layOut();
  for (auto *button : {copy_, regenerate_}) {
    button->setFont(regular);
  }
  // At open: nothing to copy yet, and no regenerating before an offer expired.
  copy_->setEnabled(false);
  regenerate_->hide();
  QObject::connect(copy_, &QPushButton::clicked, this, [this] {
    // The buttons exist before open() stores the model, hence the check.
    if (model_) {
      model_->command(PairingWindowModel::copyCommand);
    }
  });
  QObject::connect(regenerate_, &QPushButton::clicked, this, [this] {
    if (model_) {
      model_->command(PairingWindowModel::regenerateCommand);
    }
  });
}

PairingWindow::~PairingWindow() {
  // Destroyed without being closed (the tray ending): its requests end with it.
  if (model_) {
    model_->closed();
  }
}

PairingWindow *PairingWindow::current() { return currentWindow().data(); }

PairingWindow *PairingWindow::open(const std::shared_ptr<TrayController> &controller,
                                   Context context) {
  // Deletion follows a close with a delay, so the pointer alone may still name a closing window;
  // the open one is reused only if a current model exists too.
  if (auto *open = currentWindow().data(); open && PairingWindowModel::current()) {
    bringForward(*open);
    return open;
  }
  auto *window = new PairingWindow();
  // The callbacks below may run after the window is deleted. The guarded pointer is null then and
  // they do nothing; the weak one keeps them from holding the controller alive.
  QPointer<PairingWindow> guarded(window);
  std::weak_ptr<TrayController> weak = controller;

  PairingWindowServices services;
  services.executor = std::move(context.executor);
  services.clock = std::move(context.clock);
  services.send = std::move(context.send);
  services.notify = [weak](const std::string &text) {
    if (auto controller = weak.lock()) {
      controller->notify("Kestro", text, std::nullopt);
    }
  };
  services.refresh = [weak] {
    if (auto controller = weak.lock()) {
      controller->refresh();
    }
  };
  services.copyToClipboard = copyToClipboard;
  services.changed = [guarded] {
    if (guarded) {
      guarded->modelChanged();
    }
  };
  services.close = [guarded] {
    if (guarded) {
      guarded->close();
    }
  };
  services.bringForward = [guarded] {
    if (guarded) {
      bringForward(*guarded);
    }
  };
  window->model_ = PairingWindowModel::open(std::move(services));
  currentWindow() = window;
  // Catches up with changes announced while model_ was still empty, which modelChanged() skipped.
  window->modelChanged();
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void PairingWindow::modelChanged() {
  if (!model_) {
    return; // the model's first request announces itself before the window holds it
  }
  copy_->setEnabled(model_->copyEnabled());
  regenerate_->setVisible(model_->regenerateShown());
  // The copy button's place depends on whether the regenerate button is shown, so the buttons are
  // laid out again after each change.
  layOut();
  page_->update();
}

void PairingWindow::layOut() {
  if (!copy_) {
    return; // resized while the window is being made
  }
  page_->setFixedSize(PairingLayout::width, PairingLayout::pageHeight(side_));
  const bool alone = !model_ || !model_->regenerateShown();
  copy_->setGeometry(toQRect(PairingLayout::copyButton(alone, side_)));
  regenerate_->setGeometry(toQRect(PairingLayout::regenerateButton(side_)));
}

QRect PairingWindow::qrSquare() const {
  const QRect square = toQRect(PairingLayout::qrSquare(side_));
  // The layout counts from the page's corner; mapTo() turns that into window coordinates and so
  // takes in how far the page is scrolled.
  return QRect(page_->mapTo(this, square.topLeft()), square.size());
}

QString PairingWindow::headlineText() const {
  // Measured in the font paintPage() draws the headline with; another size or weight here would
  // break the lines in the wrong places. model_ must be set, which paintPage() checks before it
  // calls this.
  const QFontMetrics metrics(pairingFont(17, true));
  const auto area = PairingLayout::headline();
  const auto lines =
      wrapWords(model_->message(), area.right - area.left, [&metrics](std::string_view line) {
        return metrics.horizontalAdvance(
            QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
      });
  QStringList joined;
  for (const auto &line : lines) {
    joined.push_back(QString::fromStdString(line));
  }
  return joined.join(QLatin1Char('\n'));
}

void PairingWindow::paintPage(QPainter &painter) {
  labels_.clear();
  painter.fillRect(page_->rect(), palette().color(QPalette::Base));
  painter.setPen(palette().color(QPalette::Text));
  if (!model_) {
    return;
  }
  // The headline's room reaches down to the QR code; without one (a refusal, whose text may be
  // a relay's long error, or a finished pairing) down to the buttons: the code and its
  // info lines leave that room empty.
  QRect room = toQRect(PairingLayout::headline());
  // setBottom() takes the last pixel inside, hence the final 1. A code starting at 200 ends the
  // room at 199; without a code, buttons starting at 400 end it at 383.
  room.setBottom((model_->code() ? PairingLayout::qrSquare(side_).top
                                 : PairingLayout::copyButton(false, side_).top - 16) -
                 1);
  // Texts are drawn as they are: an "&" is a character, never a mnemonic.
  painter.setFont(pairingFont(17, true));
  painter.drawText(room, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, headlineText());
  labels_.push_back({headlineText(), painter.font(), room, true});

  if (const auto &code = model_->code()) {
    // The whole square is painted white first, so the loop draws just the dark modules.
    painter.fillRect(toQRect(PairingLayout::qrSquare(side_)), Qt::white);
    for (int y = 0; y < code->size; ++y) {
      for (int x = 0; x < code->size; ++x) {
        if ((*code)(x, y)) {
          painter.fillRect(toQRect(PairingLayout::module(code->size, x, y, side_)), Qt::black);
        }
      }
    }
  }

  const auto lines = model_->infoLines();
  if (!lines.empty()) {
    std::string text;
    for (const auto &line : lines) {
      // The line break goes in front of a line once there is text before it, so two lines "a" and
      // "b" become "a", a break and "b", with none at the end.
      text += (text.empty() ? "" : "\n") + line;
    }
    painter.setFont(pairingFont(15, false));
    painter.drawText(toQRect(PairingLayout::info(side_)),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     QString::fromStdString(text));
    labels_.push_back(
        {QString::fromStdString(text), painter.font(), toQRect(PairingLayout::info(side_)), true});
  }
}

void PairingWindow::resizeEvent(QResizeEvent *event) {
  scroller_->setGeometry(rect());
  // Must come before layOut(), which sizes the page and places the buttons from side_.
  side_ = PairingLayout::sideFor(height());
  layOut();
  QWidget::resizeEvent(event);
}

void PairingWindow::closeEvent(QCloseEvent *event) {
  if (model_) {
    // model_ stays set, so the destructor calls closed() once more after a normal close.
    model_->closed();
  }
  QWidget::closeEvent(event);
}

} // namespace kestro
