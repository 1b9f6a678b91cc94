/*
 * Shows the usage notice in the test's QApplication, saves its picture, compares its described
 * structure with a golden file, then closes it with Escape.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTimer>

#include "host_kit/ui/UsageNotice.hpp"
#include "host_kit/ui/WidgetStructure.hpp"
#include "support/Goldens.hpp"
#include "support/QtTestApplication.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

TEST(UsageNotice, HasItsTitleTextAndOneButtonAndClosesOnAKey) {
  testing::qtApplication();
  auto box = makeUsageNotice();
  box->show();
  ASSERT_TRUE(testing::processEventsUntil([&] { return box->isVisible(); }));
  const QPixmap picture = box->grab();
  EXPECT_FALSE(picture.isNull());
  // QPixmap::save creates no missing folders, so this one has to exist first.
  std::filesystem::create_directories(testing::screenshotFolder());
  picture.save(QString::fromStdString((testing::screenshotFolder() / "usage-notice.png").string()));
  const nlohmann::json structure = describeWindow(*box);
  EXPECT_EQ(structure, testing::golden("host_kit/ui/goldens/usage-notice.json", structure));

  // sendEvent delivers straight to the box and takes no ownership, so the event can live on the
  // stack and no window focus is needed.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(box.get(), &escape);
  ASSERT_TRUE(testing::processEventsUntil([&] { return !box->isVisible(); }));
}

} // namespace
} // namespace kestro
