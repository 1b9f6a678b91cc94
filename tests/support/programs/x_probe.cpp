// Looks at the X display named by DISPLAY for the tests that run the windowless program under
// Xvfb:
//   x_probe grab <file.png>          saves the whole screen
//   x_probe pixel <x> <y>            prints the colour of one screen pixel as #RRGGBB
// Exits 1 when the display cannot be opened or the grab fails.
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_probe grab <file> | pixel <x> <y>\n");
    return 2;
  }
  QApplication application(argc, argv);
  QScreen *screen = QGuiApplication::primaryScreen();
  if (!screen) {
    return 1;
  }
  const QImage image = screen->grabWindow(0).toImage();
  if (image.isNull()) {
    return 1;
  }
  const std::string command = argv[1];
  if (command == "grab") {
    return image.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
  }
  if (command == "pixel" && argc >= 4) {
    const QColor colour = image.pixelColor(std::stoi(argv[2]), std::stoi(argv[3]));
    std::printf("%s\n", colour.name(QColor::HexRgb).toUpper().toStdString().c_str());
    return 0;
  }
  return 2;
}
