#pragma once

// The home window: a 760 × 560 window (lower on a screen with less room) titled "Kestro" that lists
// the agents on this computer as cards under a header band with the daemon's summary and the
// settings gear. The page is painted from the home page layout and scrolls under the band; its
// buttons are real push buttons kept by their command ids, in a child below the band that cuts
// them off at its edge. A button that gets the keyboard focus is scrolled into view.

#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "host_kit/desktop/home/HomeWindowModel.hpp"
#include "host_kit/ui/QtFonts.hpp"

namespace kestro {

class HomeWindow : public QWidget {
public:
  HomeWindow(std::shared_ptr<TrayController> controller, HomeWindowActions actions);
  ~HomeWindow() override;

  HomeWindowModel &model() { return *model_; }
  // The push button of a command id, when the page has it.
  QPushButton *button(std::int32_t id) const;
  // Lays the page out again and places the buttons (the model calls it on every change).
  void relayout();
  // The texts of the last paint.
  const std::vector<DrawnLabel> &labels() const { return labels_; }
  // Closed for good (its polling stopped); it is deleted later, and an open makes a new one.
  bool isClosed() const { return closed_; }

protected:
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void syncControls(const std::vector<PlacedButton> &buttons);

  std::weak_ptr<TrayController> controller_;
  std::shared_ptr<HomeWindowModel> model_;
  QtTextMeasurer measure_;
  std::map<std::int32_t, QPushButton *> controls_;
  // The buttons' parent: the page's part of the window, below the header band.
  QWidget *buttons_ = nullptr;
  bool syncing_ = false; // buttons are being made, placed or removed
  QTimer poll_;
  bool closed_ = false;
  std::vector<DrawnLabel> labels_;
};

} // namespace kestro
