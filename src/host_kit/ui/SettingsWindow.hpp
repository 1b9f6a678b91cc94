#pragma once

// The settings window: an 820 × 600 window (lower on a screen with less room) titled "Kestro 设置"
// with a sidebar of panes and a scrolling page of cards, both painted from the settings window
// model's layout. The sidebar is a child of its own that takes the keyboard focus (the arrow keys
// walk its panes) and scrolls on its own when its entries are taller than the window. Only the
// page's push buttons, check boxes and combo boxes are real child widgets, kept by their command
// ids; one that gets the focus is scrolled into view. At most one is open; it closes itself for
// good (a later open makes a new one).

#include <QScrollBar>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/desktop/settings/SettingsWindowModel.hpp"
#include "host_kit/ui/QtFonts.hpp"

namespace kestro {

class SettingsWindow : public QWidget {
public:
  // Opens the settings window at `pane`, or brings the open one forward (showing `pane` when
  // one is given). `services` holds the model's services; the window fills in the view's own
  // (measurer, child controls, repaint, raising, the warning box when none is given).
  static SettingsWindow *open(SettingsWindowServices services, std::optional<SettingsPane> pane);
  // The open window, if any.
  static SettingsWindow *current();

  ~SettingsWindow() override;

  SettingsWindowModel &model() { return *model_; }
  // The child control of a command id (a QPushButton, QCheckBox or QComboBox), when the page
  // has one.
  QWidget *control(int id) const;
  QScrollBar &scrollBar() { return *scrollBar_; }
  // The sidebar's own child (focus, keys, wheel, clicks) and its scroll bar.
  QWidget &sidebar();
  QScrollBar &sidebarScrollBar();
  // The texts of the last paint, the sidebar's included.
  std::vector<DrawnLabel> labels() const;

protected:
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  class Sidebar;
  struct Child {
    QWidget *widget = nullptr;
    std::string kind; // "button", "checkbox" or "combo"
  };

  SettingsWindow();
  SettingsWindowServices withView(SettingsWindowServices services);
  using PlacedControls = std::vector<std::pair<SettingsControl, PageRect>>;
  // Brings the child controls to `placed`. Making a control can resize the window, whose
  // relayout asks for a sync again: that one runs after the sync under way, with the newest page.
  void syncControls(const PlacedControls &placed, int scroll);
  void applyControls(const PlacedControls &placed, int scroll);
  void clearControls();
  // The scroll bar follows the page's height and scroll.
  void followScroll();
  QWidget *makeControl(const SettingsControl &control);
  void paintSidebar(QPainter &painter, bool focused);
  void paintRow(QPainter &painter, const PageItem &item, int scroll);

  std::shared_ptr<SettingsWindowModel> model_;
  std::shared_ptr<QtTextMeasurer> measure_ = std::make_shared<QtTextMeasurer>();
  std::map<int, Child> controls_;
  bool syncingControls_ = false;
  std::optional<std::pair<PlacedControls, int>> pendingSync_;
  std::vector<DrawnLabel> labels_;
  std::vector<DrawnLabel> sidebarLabels_;
  // Shown while the page is taller than the window.
  QScrollBar *scrollBar_ = nullptr;
  Sidebar *sidebar_ = nullptr;
};

} // namespace kestro
