/*
 * Draws the pane list and turns keys, wheel and clicks on it into calls on the window's model,
 * which holds the scroll offset and the shown pane. The window calls follow() to copy that offset
 * back into the bar, and painting goes through the window's paintSidebar.
 */
#include "host_kit/ui/SettingsSidebar.hpp"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

namespace kestro {

namespace {

// The bar stands between the entries (which end at 202) and the divider.
constexpr int barWidth = 8;

} // namespace

SettingsWindow::Sidebar::Sidebar(SettingsWindow &window) : QWidget(&window), window_(window) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  bar_ = new QScrollBar(Qt::Vertical, this);
  bar_->setFocusPolicy(Qt::NoFocus);
  bar_->hide();
  // The model is null while the window is being built, and an equal value needs no second scroll.
  QObject::connect(bar_, &QScrollBar::valueChanged, this, [this](int value) {
    if (window_.model_ && value != window_.model_->sidebarScroll()) {
      window_.model_->scrollSidebarTo(value);
    }
  });
}

void SettingsWindow::Sidebar::follow() {
  const SettingsWindowModel &model = *window_.model_;
  const int most = std::max(0, model.sidebarHeight() - height());
  // Setting the range can clamp the bar's old value; unblocked, that signal would scroll the model
  // while it is being read.
  const QSignalBlocker quiet(bar_);
  bar_->setGeometry(width() - 1 - barWidth, 0, barWidth, height());
  bar_->setRange(0, most);
  bar_->setPageStep(height());
  bar_->setSingleStep(SettingsWindowModel::wheelStep);
  bar_->setValue(model.sidebarScroll());
  bar_->setVisible(most > 0);
}

void SettingsWindow::Sidebar::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  window_.paintSidebar(painter, hasFocus());
}

void SettingsWindow::Sidebar::focusInEvent(QFocusEvent *event) {
  update();
  QWidget::focusInEvent(event);
}

void SettingsWindow::Sidebar::focusOutEvent(QFocusEvent *event) {
  update();
  QWidget::focusOutEvent(event);
}

void SettingsWindow::Sidebar::keyPressEvent(QKeyEvent *event) {
  SettingsWindowModel &model = *window_.model_;
  constexpr int far = 1 << 20;
  switch (event->key()) {
  case Qt::Key_Up:
    model.selectNeighbour(-1);
    break;
  case Qt::Key_Down:
    model.selectNeighbour(1);
    break;
  case Qt::Key_Home:
    model.selectNeighbour(-far);
    break;
  case Qt::Key_End:
    model.selectNeighbour(far);
    break;
  default:
    QWidget::keyPressEvent(event); // Esc and the rest go on to the window
    return;
  }
  event->accept();
}

// Accepting the event keeps it from the parent window, which would scroll the page as well.
void SettingsWindow::Sidebar::wheelEvent(QWheelEvent *event) {
  window_.model_->wheelSidebar(event->angleDelta().y());
  event->accept();
}

void SettingsWindow::Sidebar::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    // The sidebar sits at the window's origin, so its own coordinates are the window's too.
    const QPoint point = event->position().toPoint();
    window_.model_->click(point.x(), point.y());
  }
}

} // namespace kestro
