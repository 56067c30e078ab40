// The kavori-client program itself: started with --data-dir it creates the
// store and its key there; a data directory that cannot be created ends
// start-up with an error before any window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

QString client_binary() {
  const char* bin = std::getenv("KAVORI_BIN_DIR");
  return QDir(QString::fromLocal8Bit(bin && *bin ? bin : KAVORI_GUI_TEST_BIN_DIR)).filePath("kavori-client");
}

QProcessEnvironment offscreen_env() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

}  // namespace

TEST(ClientProgram, CreatesStoreAndKeyInDataDir) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString data_dir = temp.filePath("nested/data");
  QProcess client;
  client.setProcessEnvironment(offscreen_env());
  client.start(client_binary(), {"--data-dir", data_dir});
  ASSERT_TRUE(client.waitForStarted(10000)) << client.errorString().toStdString();
  QElapsedTimer t;
  t.start();
  while (!(QFile::exists(data_dir + "/client.db") && QFile::exists(data_dir + "/.secret_key"))) {
    ASSERT_LT(t.elapsed(), 20000) << "no store files; stderr: " << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.state(), QProcess::Running) << client.readAllStandardError().toStdString();
    client.waitForFinished(50);
  }
  QFile key(data_dir + "/.secret_key");
  ASSERT_TRUE(key.open(QIODevice::ReadOnly));
  EXPECT_EQ(key.readAll().size(), 44);
  // The window stays up until it is closed.
  EXPECT_FALSE(client.waitForFinished(300));
  client.terminate();
  if (!client.waitForFinished(10000)) {
    client.kill();
    client.waitForFinished(5000);
  }
}

TEST(ClientProgram, UnopenableStoreEndsStartupWithError) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  QFile blocker(temp.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QProcess client;
  client.setProcessEnvironment(offscreen_env());
  client.start(client_binary(), {"--data-dir", temp.filePath("not-a-folder/data")});
  ASSERT_TRUE(client.waitForFinished(20000));
  EXPECT_NE(client.exitCode(), 0);
  const QString err = QString::fromLocal8Bit(client.readAllStandardError());
  EXPECT_TRUE(err.contains("无法打开本地数据库")) << err.toStdString();
}

TEST(ClientProgram, HelpNamesTheDataDirOption) {
  QProcess client;
  client.setProcessEnvironment(offscreen_env());
  client.start(client_binary(), {"--help"});
  ASSERT_TRUE(client.waitForFinished(20000));
  const QString out = QString::fromUtf8(client.readAllStandardOutput());
  EXPECT_TRUE(out.contains("--data-dir")) << out.toStdString();
  EXPECT_TRUE(out.contains("客户端本地数据目录")) << out.toStdString();
}
