#pragma once

// Whether anything a window shows is cut off, at the scale the test runs at (QT_SCALE_FACTOR):
// each painted label is measured with its own font at the screen's size (the font's size in
// device pixels, brought back to logical pixels) and as Qt lays it out, the larger counting; a
// single line must fit its width, a wrapped text its height. Push buttons must hold their
// captions. The window's picture is saved for a person to look at.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_kit/ui/QtFonts.hpp"
#include "support/QtTestApplication.hpp"
#include "support/XSession.hpp"

namespace kestro::testing {

// The scales every window is tried at.
inline const std::vector<double> &windowScales() {
  static const std::vector<double> scales{1.0, 1.25, 1.5, 2.0};
  return scales;
}

// Starts the test's Qt application at `scale` (each test runs in a process of its own), with
// the platform theme given.
inline void startAtScale(double scale, const char *platformTheme = "") {
  ::setenv("QT_SCALE_FACTOR", QByteArray::number(scale).constData(), 1);
  qtApplication(platformTheme);
}

inline std::string scaleName(double scale) {
  return QByteArray::number(scale).replace('.', '_').toStdString();
}

// The label's font measured at `scale`: its pixel size times the scale, fractional as the
// screen draws it.
inline QFontMetricsF metricsAt(const QFont &font, double scale) {
  static QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setDotsPerMeterX(3780); // 96 per inch
    image.setDotsPerMeterY(3780);
    return image;
  }();
  QFont scaled = font;
  const double pixels = (font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 4 / 3);
  scaled.setPointSizeF(pixels * scale * 72.0 / device.logicalDpiY());
  return QFontMetricsF(scaled, &device);
}

// Descriptions of the labels that do not fit.
inline std::vector<std::string> clippedLabels(const std::vector<DrawnLabel> &labels, double scale) {
  std::vector<std::string> clipped;
  for (const auto &label : labels) {
    if (label.text.isEmpty()) {
      continue;
    }
    const QFontMetricsF logical(label.font);
    const QFontMetricsF device = metricsAt(label.font, scale);
    const QString where = QStringLiteral(" in %1×%2 at %3")
                              .arg(label.rect.width())
                              .arg(label.rect.height())
                              .arg(scale);
    if (label.wrapped) {
      const auto heightAt = [&](const QFontMetricsF &metrics, double factor) {
        return metrics
                   .boundingRect(QRectF(0, 0, label.rect.width() * factor, 1e6), Qt::TextWordWrap,
                                 label.text)
                   .height() /
               factor;
      };
      const double needed = std::max(heightAt(logical, 1.0), heightAt(device, scale));
      // Line heights round to whole pixels: one pixel is not a cut.
      if (needed > label.rect.height() + 1) {
        clipped.push_back(
            (label.text + QStringLiteral(" needs %1 high").arg(needed) + where).toStdString());
      }
      continue;
    }
    const double needed = std::max(std::ceil(logical.horizontalAdvance(label.text)),
                                   std::ceil(device.horizontalAdvance(label.text) / scale));
    if (needed > label.rect.width()) {
      clipped.push_back(
          (label.text + QStringLiteral(" needs %1 wide").arg(needed) + where).toStdString());
    }
  }
  return clipped;
}

// The visible push buttons of a window whose caption does not fit.
inline std::vector<std::string> clippedButtons(const QWidget &window, double scale) {
  std::vector<std::string> clipped;
  for (const QPushButton *button : window.findChildren<QPushButton *>()) {
    if (!button->isVisibleTo(&window) || button->text().isEmpty()) {
      continue;
    }
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const double text =
        std::max(button->fontMetrics().horizontalAdvance(button->text()),
                 static_cast<int>(std::ceil(
                     metricsAt(button->font(), scale).horizontalAdvance(button->text()) / scale)));
    const QSize needed = button->style()->sizeFromContents(
        QStyle::CT_PushButton, &option, QSize(static_cast<int>(text), button->height()), button);
    // The style's own minimum width is no caption of ours.
    if (std::min(needed.width(), static_cast<int>(text) + 16) > button->width()) {
      clipped.push_back((button->text() + QStringLiteral(" needs %1 wide in %2 at %3")
                                              .arg(needed.width())
                                              .arg(button->width())
                                              .arg(scale))
                            .toStdString());
    }
  }
  return clipped;
}

// Saves the window's picture as "<name>@<scale>.png" under the build's screenshot folder.
inline void savePicture(QWidget &window, const std::string &name, double scale) {
  std::filesystem::create_directories(screenshotFolder());
  window.grab().save(QString::fromStdString(
      (screenshotFolder() / (name + "@" + scaleName(scale) + ".png")).string()));
}

} // namespace kestro::testing
