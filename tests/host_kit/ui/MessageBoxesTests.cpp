#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "host_kit/ui/MessageBoxes.hpp"
#include "support/QtTestApplication.hpp"

namespace kestro {
namespace {

// What a box showed: its buttons' texts and the default one's.
struct BoxAnswer {
  QStringList buttons;
  QString defaultButton;
};

// A confirmation's buttons, answered by pressing one of them once the box is up.
TEST(MessageBoxes, ButtonsSpeakChineseAndCancelIsTheDefault) {
  testing::qtApplication();
  struct Case {
    QString press;
    bool confirmed;
  } cases[] = {{QStringLiteral("确定"), true}, {QStringLiteral("取消"), false}};
  for (const auto &c : cases) {
    BoxAnswer seen;
    bool answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box || answered) {
        return;
      }
      answered = true;
      for (QAbstractButton *button : box->buttons()) {
        seen.buttons.push_back(button->text());
        if (button->text() == c.press) {
          QTimer::singleShot(0, button, &QAbstractButton::click);
        }
      }
      seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    });
    poll.start(10);
    EXPECT_EQ(askToConfirm(nullptr, QStringLiteral("移除手机"), QStringLiteral("移除？")),
              c.confirmed);
    seen.buttons.sort();
    EXPECT_EQ(seen.buttons, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));
    EXPECT_EQ(seen.defaultButton, QStringLiteral("取消"));
  }
}

} // namespace
} // namespace kestro
