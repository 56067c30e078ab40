#pragma once
// Message boxes, text prompts, file dialogs and opening links, behind one
// interface: production shows real Qt dialogs, tests answer them and read
// their titles and texts.
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavori::ui {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
  // Yes/no question; true for yes.
  virtual bool ask(QWidget* parent, const QString& title, const QString& text) = 0;
  // One line of text; none when cancelled.
  virtual std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                      const QString& initial = {}) = 0;
  // A whole number of at least minimum; none when cancelled.
  virtual std::optional<int> integer(QWidget* parent, const QString& title, const QString& label, int initial,
                                     int minimum) = 0;
  // A path to save to; none when cancelled.
  virtual std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& initial_name,
                                           const QString& filter = {}) = 0;
  // An existing file to read; none when cancelled.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filter = {}) = 0;
  // Opens an address in the default web browser.
  virtual void open_url(const QString& url) = 0;
};

class QtPrompter final : public Prompter {
 public:
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  void info(QWidget* parent, const QString& title, const QString& text) override;
  bool ask(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                              const QString& initial) override;
  std::optional<int> integer(QWidget* parent, const QString& title, const QString& label, int initial,
                             int minimum) override;
  std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& initial_name,
                                   const QString& filter) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filter) override;
  void open_url(const QString& url) override;
};

// Records every prompt and answers from queues that a test fills; an empty
// queue answers "no" / cancel.
class ScriptedPrompter final : public Prompter {
 public:
  struct Shown {
    QString kind;  // "warning", "error", "info", "ask", "text", "integer", "save_file", "open_file", "open_url"
    QString title;
    QString text;
    QString initial;  // the prefilled value of a text or number prompt
  };

  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  void info(QWidget* parent, const QString& title, const QString& text) override;
  bool ask(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                              const QString& initial) override;
  std::optional<int> integer(QWidget* parent, const QString& title, const QString& label, int initial,
                             int minimum) override;
  std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& initial_name,
                                   const QString& filter) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filter) override;
  void open_url(const QString& url) override;

  std::deque<bool> ask_answers;
  std::deque<std::optional<QString>> text_answers;
  // An answer below the prompt's minimum is raised to it, as the real box does.
  std::deque<std::optional<int>> integer_answers;
  std::deque<std::optional<QString>> save_answers;
  std::deque<std::optional<QString>> open_answers;
  std::vector<Shown> shown;
  // Runs after every recorded prompt (e.g. to take a screenshot of the state).
  std::function<void(const Shown&)> on_shown;

  const Shown* last() const { return shown.empty() ? nullptr : &shown.back(); }
  void clear() { shown.clear(); }

 private:
  void record(const QString& kind, const QString& title, const QString& text, const QString& initial = {});
};

// The process-wide prompter (real dialogs unless a test installed another).
Prompter& prompter();
void set_prompter(std::shared_ptr<Prompter> p);

}  // namespace kavori::ui
