/*
 * Checks that the fonts and tray images the windows draw with come out of Qt as asked for. The
 * font tests compare requested faces with what Qt resolved, then look up single glyphs in them.
 * The path test lays text out in a narrow column and reads the line breaks back. The tray test
 * samples pixels of the converted images.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QTextLayout>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/ui/QtFonts.hpp"
#include "host_kit/ui/QtTrayIcon.hpp"
#include "support/QtTestApplication.hpp"

namespace kestro {
namespace {

// The windows' faces must really be installed: Qt otherwise silently substitutes another face,
// and Chinese text or symbols draw as boxes.
TEST(QtFonts, BothFacesAreInstalledAndUsed) {
  testing::qtApplication();
  for (const FontRole role : allFontRoles) {
    const QFont font = windowFont(role);
    const QFontInfo info(font);
    // QFont repeats the family that was requested, while QFontInfo reports the face Qt matched, so
    // a substitution shows up as a difference here.
    EXPECT_EQ(info.family(), font.family()) << "role " << static_cast<int>(role);
    EXPECT_EQ(info.bold(), fontSpec(role).bold());
  }
  EXPECT_EQ(QFontInfo(windowFont(FontRole::body)).family(), QStringLiteral("Noto Sans CJK SC"));
  EXPECT_EQ(QFontInfo(windowFont(FontRole::glyph)).family(), QStringLiteral("FontAwesome"));
}

TEST(QtFonts, ChineseTextAndEverySymbolHaveGlyphs) {
  testing::qtApplication();
  const QFontMetrics text(windowFont(FontRole::body));
  for (const char32_t c : U"配对手机后台没有在运行") {
    // The loop runs over the literal's array, which includes its terminating zero.
    if (c != 0) {
      EXPECT_TRUE(text.inFontUcs4(c)) << std::hex << static_cast<unsigned>(c);
    }
  }
  const QFontMetrics symbols(windowFont(FontRole::glyphLarge));
  for (char32_t layout = 0xE700; layout < 0xE950; ++layout) {
    // Code points without a mapping are skipped; a failure prints the layout code, not the mapped
    // glyph.
    if (const auto glyph = fontAwesomeGlyph(layout)) {
      EXPECT_TRUE(symbols.inFontUcs4(*glyph)) << std::hex << static_cast<unsigned>(layout);
    }
  }
}

TEST(QtFonts, APathBreaksAfterAFolderNotAfterItsLeadingSlash) {
  testing::qtApplication();
  const QFontMetrics metrics(windowFont(FontRole::small));
  const std::string path = "已写入 /home/someone/.claude/settings.json";
  // Room for the words and the slash but not the path's first folder.
  const int room = metrics.horizontalAdvance(QString::fromStdString("已写入 /ho"));
  const QString text = wrappableText(path);
  QTextLayout layout(text, windowFont(FontRole::small));
  layout.beginLayout();
  std::vector<QString> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set before the line's start and length are read, since it decides where
    // the line breaks.
    line.setLineWidth(room);
    lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].toStdString(), "已写入");
  EXPECT_EQ(lines[1].front(), QLatin1Char('/')) << "the slash stays with its path";
  // U+2060 is the invisible word joiner; remove() edits in place, hence the copy.
  EXPECT_EQ(QString(text).remove(QChar(0x2060)).toStdString(), path) << "nothing else changes";
}

TEST(QtTrayIcon, ImagesCarryTheDrawnPixels) {
  testing::qtApplication();
  for (const TrayState state : allTrayStates) {
    const QImage image = toQImage(drawTrayIcon(state, 32));
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(image.pixelColor(16, 24), toQColor(trayStateColour(state)));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    const QIcon icon = trayIcon(state);
    EXPECT_EQ(icon.availableSizes().size(), static_cast<qsizetype>(trayIconSizes.size()));
  }
  // The lowest byte is red: 0x5B9E2F gives red 0x2F, green 0x9E, blue 0x5B.
  EXPECT_EQ(colorRefToQColor(0x5B9E2F), QColor(0x2F, 0x9E, 0x5B));
}

} // namespace
} // namespace kestro
