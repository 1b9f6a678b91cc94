#include "host_kit/ui/QtFonts.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cmath>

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

void holdLightPalette() {
  // Qt's light palette around the buttons' grey, with the pages' white base and dark text.
  QPalette light(QColor(0xEF, 0xEF, 0xEF), QColor(0xEF, 0xEF, 0xEF));
  light.setColor(QPalette::Highlight, QColor(0x30, 0x8C, 0xC6));
  light.setColor(QPalette::HighlightedText, Qt::white);
  light.setColor(QPalette::Link, QColor(0x00, 0x66, 0xCC));
  light.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xDC));
  light.setColor(QPalette::ToolTipText, Qt::black);
  light.setColor(QPalette::PlaceholderText, QColor(0x70, 0x70, 0x70));
  // Every role of every group set explicitly: a theme's palette resolves none of them.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
      const auto which = static_cast<QPalette::ColorRole>(role);
      if (which == QPalette::NoRole) {
        continue;
      }
      light.setBrush(group, which, light.brush(group, which));
    }
  }
  QApplication::setPalette(light);
}

namespace {

// The largest pixel ratio of the screens: text is drawn with the font at its size in device
// pixels, whose width (back in logical pixels) can exceed the logical measure a little.
double screenRatio() {
  double ratio = 1.0;
  for (const QScreen *screen : QGuiApplication::screens()) {
    ratio = std::max(ratio, screen->devicePixelRatio());
  }
  return ratio;
}

// The font's metrics at `ratio` times its pixel size, fractional as the screen draws it.
QFontMetricsF metricsAt(const QFont &font, double ratio) {
  static const QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setDotsPerMeterX(3780); // 96 per inch
    image.setDotsPerMeterY(3780);
    return image;
  }();
  QFont scaled = font;
  scaled.setPointSizeF(font.pixelSize() * ratio * 72.0 / device.logicalDpiY());
  return QFontMetricsF(scaled, &device);
}

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// Layouts give a text the room it takes both as Qt measures it and as the screen draws it, so
// that nothing is cut off at any scale.
int QtTextMeasurer::textWidth(std::string_view text, FontRole font) const {
  const QFont qfont = windowFont(font);
  const QString shown = fromUtf8(text);
  const double ratio = screenRatio();
  return static_cast<int>(
      std::ceil(std::max(QFontMetricsF(qfont).horizontalAdvance(shown),
                         metricsAt(qfont, ratio).horizontalAdvance(shown) / ratio)));
}

QString elidedToFit(const QString &text, const QFont &font, int width) {
  const QFontMetrics logical(font);
  const double ratio = screenRatio();
  const QFontMetricsF device = metricsAt(font, ratio);
  const auto fits = [&](const QString &line) {
    return logical.horizontalAdvance(line) <= width &&
           std::ceil(device.horizontalAdvance(line) / ratio) <= width;
  };
  if (fits(text)) {
    return text;
  }
  // Qt cuts to the logical width; the screen may draw that a pixel or two wider.
  QString shown = logical.elidedText(text, Qt::ElideRight, width);
  for (int room = width - 1; !fits(shown) && room > 0; --room) {
    shown = logical.elidedText(text, Qt::ElideRight, room);
  }
  return shown;
}

QString wrappableText(std::string_view text) {
  QString shown = fromUtf8(text);
  static const QChar joiner(0x2060); // WORD JOINER: no break on either side, draws nothing
  for (qsizetype i = shown.size() - 1; i >= 0; --i) {
    if (shown[i] == u'/' && (i == 0 || shown[i - 1].isSpace()) && i + 1 < shown.size()) {
      shown.insert(i + 1, joiner);
    }
  }
  return shown;
}

int QtTextMeasurer::textHeight(std::string_view text, FontRole font, int width) const {
  const QFont qfont = windowFont(font);
  const QString shown = wrappableText(text);
  const double ratio = screenRatio();
  const auto heightAt = [&](const QFontMetricsF &metrics, double factor) {
    return metrics.boundingRect(QRectF(0, 0, width * factor, 1e6), Qt::TextWordWrap, shown)
               .height() /
           factor;
  };
  return static_cast<int>(std::ceil(
      std::max(heightAt(QFontMetricsF(qfont), 1.0), heightAt(metricsAt(qfont, ratio), ratio))));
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
