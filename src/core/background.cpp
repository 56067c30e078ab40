#include "core/background.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <cstdio>
#include <exception>

namespace kavori {
namespace {

// Never destroyed: at exit, loops still waiting for their stop signal must
// not hold the program up.
QThreadPool& worker_pool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    // Each sync loop keeps a thread for the whole session.
    p->setMaxThreadCount(256);
    return p;
  }();
  return *pool;
}

}  // namespace

void run_contained(const std::function<void()>& fn, std::source_location where) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavori: failure escaped at %s:%u: %s\n", where.file_name(), where.line(), e.what());
  } catch (...) {
    std::fprintf(stderr, "kavori: failure escaped at %s:%u: unknown exception\n", where.file_name(), where.line());
  }
}

void run_in_background(std::function<void()> job, std::source_location where) {
  worker_pool().start([job = std::move(job), where] { run_contained(job, where); });
}

void GuiHandle::operator()(std::function<void()> fn, std::source_location where) const {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Posted to the application object, which outlives every context; the
  // context is looked at only on the GUI thread.
  QMetaObject::invokeMethod(
      app,
      [context = context_, fn = std::move(fn), where] {
        if (context) run_contained(fn, where);
      },
      Qt::QueuedConnection);
}

}  // namespace kavori
