// The kavori-client program itself: started with --data-dir it creates the
// store and its key there; a data directory that cannot be created ends
// start-up with an error before any window.
#include "store/client_store.hpp"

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

// A non-empty KAVORI_BIN_DIR in the environment wins. If it is unset or empty, the directory
// compiled in as KAVORI_GUI_TEST_BIN_DIR is used, so an empty variable never yields a bare
// relative path.
QString client_binary() {
  const char* bin = std::getenv("KAVORI_BIN_DIR");
  return QDir(QString::fromLocal8Bit(bin && *bin ? bin : KAVORI_GUI_TEST_BIN_DIR)).filePath("kavori-client");
}

// Extends a copy of the test's own environment, so the client keeps inherited variables such as
// library paths. The offscreen platform lets it create windows on a machine without a display.
QProcessEnvironment offscreen_env() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

// Starts the client and waits until every file exists (bounded).
void run_until_files(QProcess& client, const QString& program, const QStringList& args, const QProcessEnvironment& env,
                     const QStringList& files) {
  client.setProcessEnvironment(env);
  client.start(program, args);
  // A failed ASSERT returns from this helper only. The calling test goes on to stop the client and
  // run its own checks, so one start-up failure can be followed by further ones.
  ASSERT_TRUE(client.waitForStarted(10000)) << client.errorString().toStdString();
  QElapsedTimer t;
  t.start();
  auto all_there = [&] {
    for (const QString& f : files)
      if (!QFile::exists(f)) return false;
    return true;
  };
  while (!all_there()) {
    // Both checks run on each round: the first bounds the wait at 20 seconds, the second ends it
    // at once when the client has exited, with its stderr as the explanation.
    ASSERT_LT(t.elapsed(), 20000) << "files missing; stderr: " << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.state(), QProcess::Running) << client.readAllStandardError().toStdString();
    // Serves as a 50 ms pause that ends early if the client exits. It also lets QProcess notice
    // the exit without an event loop, which keeps state() current for the check above.
    client.waitForFinished(50);
  }
}

// Asks the client to close and gives it 10 seconds before killing it. The wait after kill() reaps
// the process, so its files are released before the caller opens them.
void stop(QProcess& client) {
  client.terminate();
  if (!client.waitForFinished(10000)) {
    client.kill();
    client.waitForFinished(5000);
  }
}

}  // namespace

TEST(ClientProgram, CreatesStoreAndKeyInDataDir) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  // Neither level of this path exists yet, so the client has to create the parent as well.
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
  // A regular file stands where the data directory's parent should be, so creating the directory
  // fails whatever rights the test runs with.
  QFile blocker(temp.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QProcess client;
  client.setProcessEnvironment(offscreen_env());
  client.start(client_binary(), {"--data-dir", temp.filePath("not-a-folder/data")});
  // Nobody closes the client here: a client that stayed up would make this wait time out and fail
  // the test.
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

// An installed copy (outside any build tree) carries the data kept beside the
// executable by older versions over into the data directory, once; with
// --data-dir nothing is carried over.
TEST(ClientProgram, InstalledCopyCarriesOverLegacyData) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString legacy = temp.filePath("install");
  ASSERT_TRUE(QDir().mkpath(legacy + "/fapiao_pdf/2026-01-01"));
  const QString program = legacy + "/kavori-client";
  ASSERT_TRUE(QFile::copy(client_binary(), program));
  {
    // The inner scope destroys this store before the client starts, so the test no longer holds
    // the database when the client reads it.
    kavori::ClientStore old_store(std::filesystem::path(legacy.toStdString()) / "client.db");
    old_store.set_setting("username", "legacy-user");
  }
  QFile pdf(legacy + "/fapiao_pdf/2026-01-01/a.pdf");
  ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
  pdf.write("%PDF-1.4 legacy");
  pdf.close();

  const QString data = temp.filePath("appdata/ClientData");
  QProcessEnvironment env = offscreen_env();
  env.insert("KAVORI_CLIENT_DATA_DIR", data);
  // A value inherited from the test's environment must not influence how the copied client runs.
  env.remove("KAVORI_RUN_MODE");
  {
    QProcess client;
    run_until_files(client, program, {}, env,
                    {data + "/client.db", data + "/.secret_key", data + "/fapiao_pdf/2026-01-01/a.pdf"});
    stop(client);
  }
  kavori::ClientStore migrated(std::filesystem::path(data.toStdString()) / "client.db");
  EXPECT_EQ(migrated.get_setting("username"), "legacy-user");
  // The old files must still be there: the data is copied, not moved. The second run below relies
  // on this, since it needs legacy data that could be carried over.
  EXPECT_TRUE(QFile::exists(legacy + "/client.db"));
  EXPECT_TRUE(QFile::exists(legacy + "/fapiao_pdf/2026-01-01/a.pdf"));

  const QString other = temp.filePath("explicit");
  {
    QProcess client;
    // The environment still names the first data directory, so this run also shows that --data-dir
    // takes precedence over KAVORI_CLIENT_DATA_DIR.
    run_until_files(client, program, {"--data-dir", other}, env, {other + "/client.db", other + "/.secret_key"});
    stop(client);
  }
  EXPECT_FALSE(QFile::exists(other + "/fapiao_pdf"));
  kavori::ClientStore fresh(std::filesystem::path(other.toStdString()) / "client.db");
  EXPECT_EQ(fresh.get_setting("username", "<none>"), "<none>");
}
