#pragma once
// Qt's own Chinese texts (standard buttons of message boxes and dialogs).
#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace kavori::ui {

// Where qtbase_zh_CN.qm is looked for, in order: the "translations" folder
// beside the program (shipped with it on Windows), then Qt's own folder.
QStringList qt_translation_dirs();
// Installs qtbase_zh_CN on the application; false when no folder holds it
// (the dialogs then keep Qt's English buttons).
bool install_qt_chinese_translations(QCoreApplication& app);

}  // namespace kavori::ui
