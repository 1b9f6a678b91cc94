#include "host_kit/ui/MessageBoxes.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace kestro {

void nameButtons(QMessageBox &box) {
  static const std::pair<QMessageBox::StandardButton, const char *> words[] = {
      {QMessageBox::Ok, "确定"},
      {QMessageBox::Cancel, "取消"},
      {QMessageBox::Yes, "是"},
      {QMessageBox::No, "否"},
      {QMessageBox::Close, "关闭"}};
  for (const auto &[which, text] : words) {
    if (QAbstractButton *button = box.button(which)) {
      button->setText(QString::fromUtf8(text));
    }
  }
}

namespace {

// The boxes carry outside text (phone and agent names, the daemon's and the relay's error
// texts): shown as it is, never read as markup that could hide the rest of a question, load an
// image or add a link.
void showPlain(QMessageBox &box) { box.setTextFormat(Qt::PlainText); }

} // namespace

bool askToConfirm(QWidget *parent, const QString &title, const QString &text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  showPlain(box);
  box.setDefaultButton(QMessageBox::Cancel);
  nameButtons(box);
  return box.exec() == QMessageBox::Ok;
}

void tell(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  showPlain(box);
  nameButtons(box);
  box.exec();
}

bool loadToolkitTranslations() {
  auto *application = QCoreApplication::instance();
  auto *translator = new QTranslator(application);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

} // namespace kestro
