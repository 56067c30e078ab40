#pragma once
// Shared pieces of the GUI tests: one QApplication for the process, a fresh
// data directory with a real store, scripted prompts, hand-driven timers and
// screenshots under <build>/screenshots.
#include "gui/scripted_prompter.hpp"
#include "store/client_store.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/ui_timers.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#ifndef KAVORI_GUI_TEST_BUILD_DIR
#define KAVORI_GUI_TEST_BUILD_DIR "."
#endif

namespace kavori::test {

inline QApplication& gui_app() {
  static QApplication* app = [] {
    static int argc = 1;
    static char name[] = "kavori-gui-tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

// Lets queued events and deferred deletions run, without waiting.
inline void pump_events() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Processes events until pred holds or the bound runs out.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline std::filesystem::path screenshot_dir() {
  const char* build = std::getenv("KAVORI_BUILD_DIR");
  std::filesystem::path dir =
      std::filesystem::path(build && *build ? build : KAVORI_GUI_TEST_BUILD_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// Saves a PNG of the widget; returns its path.
inline std::filesystem::path save_screenshot(QWidget* widget, const std::string& name) {
  pump_events();
  const auto path = screenshot_dir() / (name + ".png");
  widget->grab().save(QString::fromStdString(path.string()));
  return path;
}

// One text drawn in the font, black on white, centred in an image of the size.
inline QImage drawn_text(const QFont& font, const QString& text, QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, text);
  return image;
}

// A test with a fresh data directory, a store on it, scripted prompts and
// manual timers. Everything is restored in TearDown.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_app();
    ASSERT_TRUE(temp_.isValid());
    data_dir_ = std::filesystem::path(temp_.path().toStdString()) / "data";
    store_ = std::make_shared<ClientStore>(data_dir_ / "client.db");
    prompter_ = std::make_shared<ui::ScriptedPrompter>();
    timers_ = std::make_shared<ui::ManualUiTimers>();
    ui::set_prompter(prompter_);
    ui::set_ui_timers(timers_);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      w->close();
      w->deleteLater();
    }
    pump_events();
    ui::set_prompter(nullptr);
    ui::set_ui_timers(nullptr);
    ui::set_resource_dir_override(std::nullopt);
  }
  // Reopens the store on the same file, as a restart does.
  std::shared_ptr<ClientStore> reopen_store() {
    store_ = std::make_shared<ClientStore>(data_dir_ / "client.db");
    return store_;
  }

  QTemporaryDir temp_;
  std::filesystem::path data_dir_;
  std::shared_ptr<ClientStore> store_;
  std::shared_ptr<ui::ScriptedPrompter> prompter_;
  std::shared_ptr<ui::ManualUiTimers> timers_;
};

}  // namespace kavori::test
