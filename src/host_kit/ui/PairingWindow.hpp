#pragma once

// The pairing window: a 440 × 600 window that stays on top (on a screen with less room its QR code
// is drawn smaller, and below the smallest the page scrolls), showing the pairing link as a QR code
// between a headline and short information, with buttons to copy the link (101) and to ask for a
// new offer (102). It is a thin view over the pairing window model, whose requests and polls run as
// coroutines on the executor it is given (the tray's Qt-driven Asio context), so everything happens
// on the UI thread. At most one exists.

#include <QPainter>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <vector>

#include "async/Clock.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"
#include "host_kit/desktop/pairing/PairingWindowModel.hpp"
#include "host_kit/ui/QtFonts.hpp"

namespace kestro {

class TrayController;

class PairingWindow : public QWidget {
public:
  struct Context {
    Executor executor;
    std::shared_ptr<Clock> clock;
    AdminSender send;
  };

  // Opens the window and asks for an offer, or brings the open one forward. Balloons and
  // refreshes go to the controller while it exists.
  static PairingWindow *open(const std::shared_ptr<TrayController> &controller, Context context);
  // The open window, if any.
  static PairingWindow *current();

  ~PairingWindow() override;

  PairingWindowModel &model() { return *model_; }
  QPushButton &copyButton() { return *copy_; }
  QPushButton &regenerateButton() { return *regenerate_; }
  // The texts of the last paint.
  const std::vector<DrawnLabel> &labels() const { return labels_; }
  // The QR square in the window's own coordinates, as last laid out.
  QRect qrSquare() const;

protected:
  void resizeEvent(QResizeEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  PairingWindow();
  // The model changed: buttons follow it and the window repaints.
  void modelChanged();
  // The page's square and everything below it follow the view's height.
  void layOut();
  // The headline broken into lines between words.
  QString headlineText() const;

  std::shared_ptr<PairingWindowModel> model_;
  QPushButton *copy_ = nullptr;
  QPushButton *regenerate_ = nullptr;
  class Page;
  // Paints the page (Page's paint event).
  void paintPage(QPainter &painter);

  Page *page_ = nullptr;
  QWidget *scroller_ = nullptr;
  std::vector<DrawnLabel> labels_;
  int side_ = PairingLayout::designedSide;
};

} // namespace kestro
