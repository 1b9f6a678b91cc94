#pragma once

// The pairing window: a fixed 440 × 600 window that stays on top, showing the pairing link as a
// QR code between a headline and short information, with buttons to copy the link (101) and
// to ask for a new offer (102). It is a thin view over the pairing window model, whose
// requests and polls run as coroutines on the executor it is given (the tray's Qt-driven Asio
// context), so everything happens on the UI thread. At most one exists.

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

protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  PairingWindow();
  // The model changed: buttons follow it and the window repaints.
  void modelChanged();
  // The headline broken into lines between words.
  QString headlineText() const;

  std::shared_ptr<PairingWindowModel> model_;
  QPushButton *copy_ = nullptr;
  QPushButton *regenerate_ = nullptr;
  bool placed_ = false;
  std::vector<DrawnLabel> labels_;
};

} // namespace kestro
