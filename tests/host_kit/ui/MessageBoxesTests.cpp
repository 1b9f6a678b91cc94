#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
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

// Runs `act` once on the first modal box to come up; `poll` looks every 10 ms while it lives.
void onceABoxIsUp(QTimer &poll, std::function<void(QMessageBox *)> act) {
  QObject::connect(&poll, &QTimer::timeout, [act = std::move(act), done = false]() mutable {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || done) {
      return;
    }
    done = true;
    act(box);
  });
  poll.start(10);
}

// A confirmation's buttons, answered by pressing one of them once the box is up.
TEST(MessageBoxes, ButtonsSpeakChineseAndCancelIsTheDefault) {
  testing::qtApplication();
  struct Case {
    QString press;
    bool confirmed;
  } cases[] = {{QStringLiteral("确定"), true}, {QStringLiteral("取消"), false}};
  for (const auto &c : cases) {
    BoxAnswer seen;
    QTimer poll;
    onceABoxIsUp(poll, [&](QMessageBox *box) {
      for (QAbstractButton *button : box->buttons()) {
        seen.buttons.push_back(button->text());
        if (button->text() == c.press) {
          QTimer::singleShot(0, button, &QAbstractButton::click);
        }
      }
      seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    });
    EXPECT_EQ(askToConfirm(nullptr, QStringLiteral("移除手机"), QStringLiteral("移除？")),
              c.confirmed);
    seen.buttons.sort();
    EXPECT_EQ(seen.buttons, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));
    EXPECT_EQ(seen.defaultButton, QStringLiteral("取消"));
  }
}

// A phone named with markup, or a relay's error text with tags, is shown as it is: read as rich
// text, "<!--" would hide the rest of the question and a link or an image would be live.
TEST(MessageBoxes, OutsideTextIsShownAsPlainText) {
  testing::qtApplication();
  const QString question = QStringLiteral(
      "移除「<b>Bob</b><a href=\"https://example.com\">x</a><!--」？这台手机会立刻断开。");
  const QString error = QStringLiteral("<img src=\"/etc/kestro.png\"> relay refused");
  const std::function<void()> shows[] = {
      [&] { askToConfirm(nullptr, QStringLiteral("移除手机"), question); },
      [&] { tell(nullptr, QMessageBox::Warning, QStringLiteral("Kestro"), error); }};
  for (const auto &show : shows) {
    bool seen = false;
    bool plain = false;
    QTimer poll;
    onceABoxIsUp(poll, [&](QMessageBox *box) {
      seen = true;
      for (auto *label : box->findChildren<QLabel *>()) {
        if (label->text() == box->text()) {
          plain = label->textFormat() == Qt::PlainText ||
                  (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
        }
      }
      QTimer::singleShot(0, box, &QMessageBox::reject);
    });
    show();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(plain);
  }
}

} // namespace
} // namespace kestro
