#pragma once

// The program's message boxes, with buttons in the program's own words whatever Qt's own
// translations hold, and Qt's own Chinese texts for the toolkit's dialogs (the folder picker).

#include <QMessageBox>
#include <QString>

namespace kestro {

// OK / Cancel with Cancel the default, so Enter never confirms by accident; true for OK.
bool askToConfirm(QWidget *parent, const QString &title, const QString &text);

// A box with one OK button.
void tell(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);

// Gives the box's standard buttons the program's words ("确定", "取消", …).
void nameButtons(QMessageBox &box);

// Loads Qt's own Chinese translations into the application, for the toolkit's dialogs; false
// when they are not installed (those dialogs then speak English).
bool loadToolkitTranslations();

} // namespace kestro
