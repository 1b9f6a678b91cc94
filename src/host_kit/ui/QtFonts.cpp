#include "host_kit/ui/QtFonts.hpp"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QString>
#include <QWidget>

namespace kestro {

QFont windowFont(FontRole role, double scale) {
  const FontSpec spec = fontSpec(role);
  QFont font(QString::fromUtf8(spec.face.data(), static_cast<qsizetype>(spec.face.size())));
  font.setPixelSize(scaledFontSize(role, scale));
  font.setWeight(spec.bold() ? QFont::Bold : QFont::Normal);
  // Only this face: a missing font should show, not be covered by a look-alike.
  font.setStyleStrategy(QFont::PreferDefault);
  return font;
}

int QtTextMeasurer::textWidth(std::string_view text, FontRole font) const {
  const QFontMetrics metrics(windowFont(font));
  return metrics.horizontalAdvance(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

int QtTextMeasurer::textHeight(std::string_view text, FontRole font, int width) const {
  const QFontMetrics metrics(windowFont(font));
  const QRect bounds =
      metrics.boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap,
                           QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return bounds.height();
}

void paintRoundedRect(QPainter &painter, const QRect &rect, std::uint32_t fill, std::uint32_t line,
                      double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colorRefToQColor(line), 1));
  painter.setBrush(colorRefToQColor(fill));
  painter.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  painter.restore();
}

void paintDisc(QPainter &painter, const QRect &rect, std::uint32_t colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colorRefToQColor(colour));
  painter.drawEllipse(rect);
  painter.restore();
}

void bringForward(QWidget &window) {
  window.showNormal();
  window.raise();
  window.activateWindow();
}

bool copyToClipboard(const std::string &text) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) {
    return false;
  }
  clipboard->setText(QString::fromStdString(text));
  return true;
}

} // namespace kestro
