#pragma once
// The one way to work off the GUI thread. Jobs run on the program's worker
// pool; results go back to the GUI thread through a handle on a context
// object, and are dropped when that object is gone by then. Whatever a job or
// a callback lets escape is written to stderr for the developer and goes no
// further: what the merchant sees is the job's own business.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace kavori {

// Runs fn and contains any failure it lets escape (the one catch-all).
void run_contained(const std::function<void()>& fn, std::source_location where = std::source_location::current());

// Runs job on the worker pool. The pool grows as needed, so a long-lived
// loop never holds another job back.
void run_in_background(std::function<void()> job, std::source_location where = std::source_location::current());

// Hands work to the GUI thread for a context object living there. Made on
// the GUI thread; copies may be taken to any thread.
class GuiHandle {
 public:
  explicit GuiHandle(QObject* context) : context_(context) {}
  // Runs fn on the GUI thread later, unless the context is gone by then.
  void operator()(std::function<void()> fn, std::source_location where = std::source_location::current()) const;

 private:
  QPointer<QObject> context_;
};

// Runs job on the worker pool, then done(result) (done() for a void job) on
// the GUI thread, unless context is gone by then. Call on the GUI thread.
// A job that throws has no callback.
template <class Job, class Done>
void run_then_callback(QObject* context, Job job, Done done,
                       std::source_location where = std::source_location::current()) {
  GuiHandle gui(context);
  run_in_background(
      [gui, job = std::move(job), done = std::move(done), where]() mutable {
        using Result = std::invoke_result_t<Job&>;
        if constexpr (std::is_void_v<Result>) {
          job();
          gui([done = std::move(done)]() mutable { done(); }, where);
        } else {
          auto result = std::make_shared<Result>(job());
          gui([done = std::move(done), result]() mutable { done(std::move(*result)); }, where);
        }
      },
      where);
}

}  // namespace kavori
