#pragma once
// The prompter of the GUI tests: records every prompt and answers from queues
// that a test fills; an empty queue answers "no" / cancel.
#include "ui/prompter.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kavori::ui {

class ScriptedPrompter final : public Prompter {
 public:
  struct Shown {
    QString kind;  // "warning", "error", "info", "ask", "text", "integer", "save_file", "open_file", "open_url"
    QString title;
    QString text;
    QString initial;  // the prefilled value of a text or number prompt
  };

  void warning(QWidget*, const QString& title, const QString& text) override { record("warning", title, text); }
  void error(QWidget*, const QString& title, const QString& text) override { record("error", title, text); }
  void info(QWidget*, const QString& title, const QString& text) override { record("info", title, text); }
  bool ask(QWidget*, const QString& title, const QString& text) override {
    record("ask", title, text);
    return take(ask_answers).value_or(false);
  }
  std::optional<QString> text(QWidget*, const QString& title, const QString& label, const QString& initial) override {
    record("text", title, label, initial);
    return take(text_answers).value_or(std::nullopt);
  }
  std::optional<int> integer(QWidget*, const QString& title, const QString& label, int initial, int minimum) override {
    record("integer", title, label, QString::number(initial));
    std::optional<int> a = take(integer_answers).value_or(std::nullopt);
    if (a) a = std::max(*a, minimum);
    return a;
  }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString& initial_name,
                                   const QString&) override {
    record("save_file", title, initial_name);
    return take(save_answers).value_or(std::nullopt);
  }
  std::optional<QString> open_file(QWidget*, const QString& title, const QString& filter) override {
    record("open_file", title, filter);
    return take(open_answers).value_or(std::nullopt);
  }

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

 protected:
  void launch_url(const QString& url) override { record("open_url", QString(), url); }

 private:
  void record(const QString& kind, const QString& title, const QString& text, const QString& initial = {}) {
    shown.push_back({kind, title, text, initial});
    if (on_shown) on_shown(shown.back());
  }
  template <class T>
  static std::optional<T> take(std::deque<T>& answers) {
    std::optional<T> a;
    if (!answers.empty()) {
      a.emplace(std::move(answers.front()));
      answers.pop_front();
    }
    return a;
  }
};

}  // namespace kavori::ui
