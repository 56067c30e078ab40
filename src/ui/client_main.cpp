#include "ui/client_main.hpp"

#include "core/background.hpp"
#include "core/platform.hpp"
#include "store/client_store.hpp"
#include "store/credential_crypto.hpp"
#include "ui/first_paint.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/qt_translations.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QFontDatabase>
#include <QMessageBox>

#include <cstdio>
#include <memory>

namespace kavori::ui {
namespace {

// Start-up failed before any window: say so on the console and, where a
// screen exists, in a box the merchant can read.
int fail_start(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
    QMessageBox::critical(nullptr, APP_NAME, text);
  return 1;
}

}  // namespace

int run_client(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kavori-client"));
  QApplication::setApplicationVersion(QString::fromLatin1(VERSION));
  if (!install_qt_chinese_translations(app))
    std::fprintf(stderr, "kavori: qtbase_zh_CN.qm not found; dialogs keep English buttons\n");

  QCommandLineParser parser;
  parser.setApplicationDescription(APP_NAME);
  parser.addHelpOption();
  QCommandLineOption data_dir_option(QStringLiteral("data-dir"), QStringLiteral("客户端本地数据目录"),
                                     QStringLiteral("path"), QString());
  parser.addOption(data_dir_option);
  parser.process(app);
  // First uses that take milliseconds each, done on workers while the store
  // opens and the window is built instead of on the way to its first paint:
  // the system's font configuration and list (the first text measured),
  // OpenSSL's providers (the session's device token is decrypted) and the
  // sidebar's logo. (After the options: --help ends the process at once.)
  run_in_background([] { QFontDatabase::families(); });
  run_in_background([] { CredentialCrypto::prepare_openssl(); });
  prefetch_sidebar_logo();

  fs::path data_dir;
  const QString given = parser.value(data_dir_option);
  if (!given.isEmpty()) {
    // Relative to the working directory; no tilde expansion.
    data_dir = fs::absolute(path_from_qstring(given));
  } else {
    data_dir = default_data_dir();
    try {
      migrate_legacy_data_dir(legacy_frozen_data_dir(), data_dir);
    } catch (const std::exception& e) {
      // Going on would start an empty database beside the uncopied old one.
      return fail_start(
          QStringLiteral("无法迁移旧版本数据到 %1：%2").arg(path_to_qstring(data_dir), QString::fromUtf8(e.what())));
    }
  }

  std::shared_ptr<ClientStore> store;
  const fs::path db_path = data_dir / "client.db";
  try {
    store = std::make_shared<ClientStore>(db_path);
  } catch (const std::exception& e) {
    return fail_start(
        QStringLiteral("无法打开本地数据库 %1：%2").arg(path_to_qstring(db_path), QString::fromUtf8(e.what())));
  }

  auto* window = new MerchantClientApp(store);
  window->drain_when_posted();
  report_first_paint(window);
  window->show();
  app.exec();
  return 0;
}

}  // namespace kavori::ui
