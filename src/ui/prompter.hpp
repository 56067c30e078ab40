#pragma once
// Message boxes, text prompts, file dialogs and opening links, behind one
// interface: production shows real Qt dialogs, tests answer them and read
// their titles and texts.
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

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
  // Opens a web page in the default browser. Only http and https addresses
  // are opened: addresses come from the service, and a file: or other address
  // could start a program. Others are ignored with a diagnostic.
  void open_url(const QString& url);
  static bool is_web_address(const QString& url);

 protected:
  // Opens an address that open_url has checked.
  virtual void launch_url(const QString& url) = 0;
};

enum class MessageKind { warning, error, info, ask };
// The box QtPrompter shows for a kind, not yet shown (tests read its buttons).
std::unique_ptr<QMessageBox> build_message_box(MessageKind kind, QWidget* parent, const QString& title,
                                               const QString& text);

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

 protected:
  void launch_url(const QString& url) override;
};

// The process-wide prompter (real dialogs unless a test installed another).
Prompter& prompter();
void set_prompter(std::shared_ptr<Prompter> p);

}  // namespace kavori::ui
