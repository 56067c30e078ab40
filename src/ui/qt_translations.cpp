/*
 * Loads Qt's Chinese texts from the first folder that provides them and stops there, so a copy
 * beside the program wins over Qt's own.
 */
#include "ui/qt_translations.hpp"

#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace kavori::ui {

QStringList qt_translation_dirs() {
  return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

bool install_qt_chinese_translations(QCoreApplication& app) {
  for (const QString& dir : qt_translation_dirs()) {
    // installTranslator does not take ownership; the application as parent keeps the translator
    // alive while in use.
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), dir) && QCoreApplication::installTranslator(translator))
      return true;
    // A failed attempt would otherwise stay with the application until exit.
    delete translator;
  }
  return false;
}

}  // namespace kavori::ui
