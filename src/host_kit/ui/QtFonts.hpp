#pragma once

// The window fonts and colours as Qt objects, text measured with the real fonts, and the shapes
// every window paints.

#include <QColor>
#include <QFont>
#include <QRect>

#include <string>

class QPainter;
class QWidget;

#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/desktop/common/TextMeasurer.hpp"
#include "host_kit/desktop/common/WindowFonts.hpp"

namespace kestro {

// The role's face, weight (600 and above drawn bold) and character height at the scale. Qt
// scales logical pixels to the screen itself, so windows pass 1.0.
QFont windowFont(FontRole role, double scale = 1.0);

inline QColor toQColor(Rgb colour) { return QColor(colour.red, colour.green, colour.blue); }
inline QColor colorRefToQColor(std::uint32_t value) { return toQColor(fromColorRef(value)); }

// A rectangle filled with `fill` inside a 1-pixel `line`, its corners quarter circles of
// `radius`, smoothed.
void paintRoundedRect(QPainter &painter, const QRect &rect, std::uint32_t fill, std::uint32_t line,
                      double radius);
// A smoothed disc of `colour` filling `rect`.
void paintDisc(QPainter &painter, const QRect &rect, std::uint32_t colour);

// Sets the application's palette to one light palette for every colour role, whatever the
// desktop's theme gives: the pages paint their own light colours, so the controls on them (push
// buttons, check boxes, dropdowns, scroll bars, menus, dialogs) are held light too, never half a
// window dark.
void holdLightPalette();

// Shows an open window again (restored if minimised), raised and active.
void bringForward(QWidget &window);
// Puts the text on the clipboard; false when there is none.
bool copyToClipboard(const std::string &text);

// A text to be word-wrapped as painted and measured: a path's leading slash stays with the
// path (Qt would break a line after it).
QString wrappableText(std::string_view text);

// The single-line text as it fits `width` both as Qt measures it and as the screen draws it:
// whole when it fits, else cut with an ellipsis at its end.
QString elidedToFit(const QString &text, const QFont &font, int width);

// A text a window painted, where and with which font: tests check that none is cut off.
struct DrawnLabel {
  QString text;
  QFont font;
  QRect rect;
  bool wrapped = false; // word-wrapped in the rectangle: its height is what must fit
};

class QtTextMeasurer : public TextMeasurer {
public:
  int textWidth(std::string_view text, FontRole font) const override;
  int textHeight(std::string_view text, FontRole font, int width) const override;
};

} // namespace kestro
