/*
 * Loads the chart module at run time and forwards chart creation to the factory function it
 * exports. The first make_statistics_chart call triggers load_module(), which tries a copy already
 * in the process, then two paths on disk. Callers see either a chart or nullptr with a message.
 */
#include "ui/statistics_chart.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef KAVORI_STATISTICS_CHART_FILE
#error "KAVORI_STATISTICS_CHART_FILE names the chart module's file"
#endif

namespace kavori::ui {
namespace {

// `make` stays null when the module or its factory is not found, and `error` then tells which.
struct Module {
  StatisticsChartFactory make = nullptr;
  QString error;
};

// A program that links the module has it already; the client finds it
// beside itself (build tree) or in _internal (installed copy).
Module load_module() {
  const QString name = QStringLiteral(KAVORI_STATISTICS_CHART_FILE);
  const QString dir = QCoreApplication::applicationDirPath();
  // For a program in /opt/app this gives /opt/app/<name>, then /opt/app/_internal/<name>.
  const QStringList paths = {dir + QLatin1Char('/') + name, dir + QStringLiteral("/_internal/") + name};
  Module m;
#ifdef _WIN32
  HMODULE lib = GetModuleHandleW(reinterpret_cast<const wchar_t*>(name.utf16()));
  for (const QString& path : paths) {
    if (lib) break;
    const QString native = QDir::toNativeSeparators(path);
    // The flag makes Windows look for the module's own dependencies in the module's folder; it
    // needs an absolute path.
    lib = LoadLibraryExW(reinterpret_cast<const wchar_t*>(native.utf16()), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (!lib) {
    m.error = QStringLiteral("找不到 %1（错误 %2）").arg(name).arg(GetLastError());
    return m;
  }
  m.make =
      reinterpret_cast<StatisticsChartFactory>(reinterpret_cast<void*>(GetProcAddress(lib, STATISTICS_CHART_FACTORY)));
#else
  // RTLD_NOLOAD only finds a module already loaded and never loads one.
  void* lib = dlopen(name.toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD);
  QString why;
  for (const QString& path : paths) {
    if (lib) break;
    lib = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    // Keeps the first path's reason; the second attempt does not replace it.
    if (!lib && why.isEmpty()) {
      const char* text = dlerror();
      why = QString::fromLocal8Bit(text ? text : "unknown error");
    }
  }
  if (!lib) {
    m.error = why;
    return m;
  }
  m.make = reinterpret_cast<StatisticsChartFactory>(dlsym(lib, STATISTICS_CHART_FACTORY));
#endif
  if (!m.make) m.error = QStringLiteral("%1 缺少 %2").arg(name, QLatin1String(STATISTICS_CHART_FACTORY));
  return m;
}

}  // namespace

StatisticsChart* make_statistics_chart(QWidget* parent, const StatisticsChartLook& look, QString* error) {
  // Loaded once per process, and a failure is remembered too: a module file added later is not
  // noticed until a restart. The library is never unloaded, as `make` points into it.
  static const Module module = load_module();
  if (!module.make) {
    if (error) *error = module.error;
    return nullptr;
  }
  return module.make(parent, look);
}

}  // namespace kavori::ui
