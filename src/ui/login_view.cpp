/*
 * Builds the login form and the two account dialogs, one applying for an account and one resetting
 * a password. The login form only collects input and hands each action to the application window,
 * prefilled from a copy of the stored session. The dialogs talk to the server themselves through a
 * client made from the base address alone. Both gather their fields into a JSON object and share
 * submit_account_form, which builds the payload, sends it, reports the outcome and closes the
 * dialog on success. The reset dialog also requests a code by e-mail and locks that button while a
 * countdown runs.
 */
#include "ui/login_view.hpp"

#include "account/account_forms.hpp"
#include "api/merchant_client_api.hpp"
#include "core/qt_text.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/window_geometry.hpp"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

// An entry about `chars` average characters wide, like a Tk entry's width.
QLineEdit* make_entry(QWidget* parent, int chars, const char* name, bool masked = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  const QFontMetrics fm(ui_font());
  // Measured with ui_font() and not with the entry's own font. At an average of 7 pixels, 38
  // characters give 7 * 38 + 16 = 282.
  e->setFixedWidth(fm.averageCharWidth() * chars + 16);
  if (masked) e->setEchoMode(QLineEdit::Password);
  return e;
}

QLabel* make_row_label(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

// A modal account dialog that deletes itself when closed; its form grid.
QGridLayout* set_up_account_dialog(QDialog* dialog, const char* name, const QString& title) {
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setWindowTitle(title);
  // The dialog must be created with new, and pointers to it must not be used once it has closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  apply_style(dialog, QStringLiteral("Root.TFrame"));
  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(20, 16, 20, 8);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(14);
  return grid;
}

// A widget's visible text together with the object name it can be found by.
struct NamedText {
  QString text;
  const char* name;
};

// The foot of an account form: a muted hint on row 5, the action button
// centred on row 6 with the given space above and below.
QPushButton* add_form_foot(QWidget* dialog, QGridLayout* grid, const NamedText& hint_text, const NamedText& action,
                           int spacing) {
  // Rows 5 and 6 are fixed here, so a form has rows 0 to 4 for itself. Both dialogs fill exactly
  // these five; a sixth input row would land in the hint's cell unless the foot moves down with
  // it.
  auto* hint = new QLabel(hint_text.text, dialog);
  hint->setObjectName(QString::fromLatin1(hint_text.name));
  hint->setWordWrap(true);
  apply_style(hint, QStringLiteral("Muted.TLabel"));
  grid->addWidget(hint, 5, 0, 1, 2);
  auto* button = new QPushButton(action.text, dialog);
  button->setObjectName(QString::fromLatin1(action.name));
  apply_style(button, QStringLiteral("Primary.TButton"));
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, spacing, 0, spacing);
  row->addStretch(1);
  row->addWidget(button);
  row->addStretch(1);
  grid->addLayout(row, 6, 0, 1, 2);
  // The empty row below the button takes the spare height, so the input rows stay together when
  // the dialog is enlarged.
  grid->setRowStretch(7, 1);
  return button;
}

}  // namespace

LoginView::LoginView(MerchantClientApp& app, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("login_view"));
  apply_style(this, QStringLiteral("Root.TFrame"));
  const SessionRecord session = app.session();
  // A session without an address falls back to the default, so base_url() has something to offer
  // before the first login.
  base_url_ = session.base_url.empty() ? default_base_url() : session.base_url;

  auto* outer = new QVBoxLayout(this);
  // Equal stretches above and below, and left and right of the form, keep it centred at any window
  // size.
  outer->addStretch(1);
  auto* row = new QHBoxLayout();
  outer->addLayout(row);
  outer->addStretch(1);
  row->addStretch(1);
  auto* form = new QFrame(this);
  form->setObjectName(QStringLiteral("login_form"));
  apply_style(form, QStringLiteral("Root.TFrame"));
  row->addWidget(form);
  row->addStretch(1);

  auto* grid = new QGridLayout(form);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(0);

  auto* title = new QLabel(APP_NAME, form);
  title->setObjectName(QStringLiteral("login_title"));
  title->setStyleSheet(QStringLiteral("font-size: 18pt; font-weight: bold; color: %1;").arg(UI_TEXT));
  grid->addWidget(title, 0, 0, 1, 2);
  // The grid has no vertical spacing, so each row carries its own gap in its minimum height: a
  // title 30 pixels high gets a row of 48.
  grid->setRowMinimumHeight(0, title->sizeHint().height() + 18);

  // Labels are taken from the array by position while the entries are fixed here. Reordering the
  // array would put the wrong label beside an entry.
  grid->addWidget(make_row_label(form, client_login_visible_fields[0].label), 1, 0);
  username_ = make_entry(form, 38, "login_username");
  grid->addWidget(username_, 1, 1, Qt::AlignLeft);
  grid->addWidget(make_row_label(form, client_login_visible_fields[1].label), 2, 0);
  password_ = make_entry(form, 38, "login_password", true);
  grid->addWidget(password_, 2, 1, Qt::AlignLeft);
  for (int r : {1, 2}) grid->setRowMinimumHeight(r, username_->sizeHint().height() + 12);

  remember_ = new QCheckBox(QString::fromUtf8(REMEMBER_PASSWORD_TEXT), form);
  remember_->setObjectName(QStringLiteral("login_remember"));
  grid->addWidget(remember_, 3, 1, Qt::AlignLeft);
  grid->setRowMinimumHeight(3, remember_->sizeHint().height() + 16);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  buttons->setContentsMargins(0, 12, 0, 12);
  login_button_ = new QPushButton(QStringLiteral("登录"), form);
  login_button_->setObjectName(QStringLiteral("login_button"));
  apply_style(login_button_, QStringLiteral("Primary.TButton"));
  register_button_ = new QPushButton(QStringLiteral("申请账号"), form);
  register_button_->setObjectName(QStringLiteral("register_button"));
  reset_button_ = new QPushButton(QStringLiteral("忘记密码"), form);
  reset_button_->setObjectName(QStringLiteral("password_reset_button"));
  buttons->addWidget(login_button_);
  buttons->addWidget(register_button_);
  buttons->addWidget(reset_button_);
  buttons->addStretch(1);
  grid->addLayout(buttons, 4, 0, 1, 2);

  username_->setText(qs(session.username));
  password_->setText(qs(session.password));
  // Only a stored "0" clears the box; an empty value leaves it ticked.
  remember_->setChecked(session.remember_password != "0");

  connect(login_button_, &QPushButton::clicked, this, [&app] { app.login(); });
  connect(password_, &QLineEdit::returnPressed, this, [&app] { app.login(); });
  // Enter in 账号 goes on to 密码, or logs in when both are filled.
  connect(username_, &QLineEdit::returnPressed, this, [this, &app] {
    // The account is judged without its surrounding spaces, the password as typed, so a password
    // of spaces counts as filled.
    if (!username_->text().trimmed().isEmpty() && !password_->text().isEmpty())
      app.login();
    else
      password_->setFocus(Qt::TabFocusReason);
  });
  connect(register_button_, &QPushButton::clicked, this, [&app] { app.open_register_dialog(); });
  connect(reset_button_, &QPushButton::clicked, this, [&app] { app.open_password_reset_page(); });
}

void LoginView::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Later shows, for example after the view was hidden, leave the focus where the user put it.
  if (focus_placed_) return;
  focus_placed_ = true;
  (username_->text().trimmed().isEmpty() ? username_ : password_)->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------

RegisterDialog::RegisterDialog(MerchantClientApp& app, std::string base_url)
    : QDialog(&app), app_(app), base_url_(std::move(base_url)) {
  // The window is the parent, so the modal dialog belongs to it and is destroyed with it at the
  // latest. The five rows added here are all that fit above the foot.
  QGridLayout* grid = set_up_account_dialog(this, "register_dialog", QStringLiteral("申请账号"));
  auto add_row = [&](int row, const char* label, QLineEdit* entry) {
    grid->addWidget(make_row_label(this, label), row, 0);
    grid->addWidget(entry, row, 1, Qt::AlignLeft);
  };
  username_ = make_entry(this, 32, "username");
  password_ = make_entry(this, 32, "password", true);
  password_confirm_ = make_entry(this, 32, "password_confirm", true);
  phone_ = make_entry(this, 32, "phone");
  email_ = make_entry(this, 32, "email");
  add_row(0, "登录账号", username_);
  add_row(1, "登录密码", password_);
  add_row(2, "确认密码", password_confirm_);
  add_row(3, "手机号", phone_);
  add_row(4, "邮箱", email_);

  submit_ = add_form_foot(this, grid, {QString::fromUtf8(account::PHONE_OR_EMAIL_REQUIRED_MESSAGE), "register_hint"},
                          {QStringLiteral("提交申请"), "register_submit"}, 16);

  connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
  bind_window_geometry_persistence(this, app.store(), "dialog.register", QStringLiteral("440x380"), 420, 360);
}

// Looks an entry up by the same key that submit uses in its JSON object. An unknown key gives
// nullptr, which the caller has to expect.
QLineEdit* RegisterDialog::entry(const std::string& key) const {
  if (key == "username") return username_;
  if (key == "password") return password_;
  if (key == "password_confirm") return password_confirm_;
  if (key == "phone") return phone_;
  if (key == "email") return email_;
  return nullptr;
}

namespace {

// Filled by position at both call sites. All four members are QStrings, so swapped texts would
// still compile.
struct FormTexts {
  QString invalid_title, failed_title, done_title, done_text;
};

// Builds the payload from the form's input and sends it. A refusal of either
// step is shown under its own title; success is told, then the dialog closes.
void submit_account_form(QDialog* dialog, const Json& input, const std::function<Json(const Json&)>& build,
                         const std::function<void(const Json&)>& send, const FormTexts& texts) {
  // The two steps run one after the other on the calling thread. A refusal in either returns early
  // and leaves the dialog open with its input, so the user can correct it and submit again. From
  // the build step only ValidationError is caught; other exceptions pass on to the caller, while
  // the send step turns every std::exception into a message box.
  Json payload;
  try {
    payload = build(input);
  } catch (const account::ValidationError& e) {
    prompter().warning(dialog, texts.invalid_title, qs(e.what()));
    return;
  }
  try {
    send(payload);
  } catch (const std::exception& e) {
    prompter().error(dialog, texts.failed_title, qs(e.what()));
    return;
  }
  prompter().info(dialog, texts.done_title, texts.done_text);
  // Closing also schedules the dialog's deletion, so this has to stay the last use of it.
  dialog->close();
}

}  // namespace

void RegisterDialog::submit() {
  // The keys must match what build_register_payload reads. Spaces around each value are cut first,
  // those around the passwords included.
  Json input = Json::object();
  input["username"] = to_utf8(username_->text().trimmed());
  input["password"] = to_utf8(password_->text().trimmed());
  input["password_confirm"] = to_utf8(password_confirm_->text().trimmed());
  input["phone"] = to_utf8(phone_->text().trimmed());
  input["email"] = to_utf8(email_->text().trimmed());
  const std::string base_url = base_url_;
  // The client gets only the address, without a device id or token, because the applicant has no
  // account yet. The lambda owns a copy of the address and does not reach back into the dialog.
  submit_account_form(this, input, account::build_register_payload,
                      [base_url](const Json& payload) { MerchantClientApi(base_url).register_account(payload); },
                      {QStringLiteral("缺少信息"), QStringLiteral("申请失败"), QStringLiteral("申请已提交"),
                       QStringLiteral("账号已提交，等待管理员审核后即可登录。")});
}

// ---------------------------------------------------------------------------

PasswordResetDialog::PasswordResetDialog(MerchantClientApp& app, std::string base_url, const QString& login_username)
    : QDialog(&app), app_(app), base_url_(std::move(base_url)) {
  // Laid out by hand, unlike the register form, because the send button takes row 2 between the
  // code and the new password. Together with the four entries it fills rows 0 to 4, above the
  // foot.
  QGridLayout* grid = set_up_account_dialog(this, "password_reset_dialog", QStringLiteral("找回密码"));
  email_ = make_entry(this, 32, "email");
  code_ = make_entry(this, 32, "code");
  new_password_ = make_entry(this, 32, "new_password", true);
  new_password_confirm_ = make_entry(this, 32, "new_password_confirm", true);
  grid->addWidget(make_row_label(this, "注册邮箱"), 0, 0);
  grid->addWidget(email_, 0, 1, Qt::AlignLeft);
  grid->addWidget(make_row_label(this, "验证码"), 1, 0);
  grid->addWidget(code_, 1, 1, Qt::AlignLeft);
  send_ = new QPushButton(QStringLiteral("发送验证码"), this);
  send_->setObjectName(QStringLiteral("send_code_button"));
  grid->addWidget(send_, 2, 1, Qt::AlignLeft);
  grid->addWidget(make_row_label(this, "新密码"), 3, 0);
  grid->addWidget(new_password_, 3, 1, Qt::AlignLeft);
  grid->addWidget(make_row_label(this, "确认新密码"), 4, 0);
  grid->addWidget(new_password_confirm_, 4, 1, Qt::AlignLeft);
  confirm_ = add_form_foot(this, grid,
                           {QStringLiteral("验证码将发送到已绑定的注册邮箱，10分钟内有效。"), "password_reset_hint"},
                           {QStringLiteral("确认修改密码"), "confirm_reset_button"}, 14);

  // The login name is offered as the address only when it contains '@'. A name such as shop01
  // leaves the field empty.
  const QString user = login_username.trimmed();
  if (user.contains(QLatin1Char('@'))) email_->setText(user);

  connect(send_, &QPushButton::clicked, this, [this] { send_code(); });
  connect(confirm_, &QPushButton::clicked, this, [this] { confirm(); });
  bind_window_geometry_persistence(this, app.store(), "dialog.password_reset", QStringLiteral("440x340"), 420, 320);
}

PasswordResetDialog::~PasswordResetDialog() {
  // A pending tick captures this dialog, so it is cancelled before the members go. An id of 0
  // means that no tick is pending.
  if (countdown_timer_) ui_timers().cancel(countdown_timer_);
}

QLineEdit* PasswordResetDialog::entry(const std::string& key) const {
  if (key == "email") return email_;
  if (key == "code") return code_;
  if (key == "new_password") return new_password_;
  if (key == "new_password_confirm") return new_password_confirm_;
  return nullptr;
}

void PasswordResetDialog::send_code() {
  // Each failure returns before the countdown starts, so the button stays usable and the user can
  // try again at once.
  std::string email;
  try {
    email = account::normalize_register_email(to_utf8(email_->text()));
  } catch (const account::ValidationError& e) {
    prompter().warning(this, QStringLiteral("邮箱不正确"), qs(e.what()));
    return;
  }
  // An empty result gets its own message, because this request cannot do without an address.
  if (email.empty()) {
    prompter().warning(this, QStringLiteral("缺少邮箱"), QStringLiteral("请输入注册邮箱。"));
    return;
  }
  try {
    MerchantClientApi(base_url_).request_password_reset_code(email);
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("发送失败"), qs(e.what()));
    return;
  }
  // Started before the message box, so the button is already locked while the box is open.
  countdown(PASSWORD_RESET_RESEND_SECONDS);
  prompter().info(this, QStringLiteral("验证码已发送"),
                  QStringLiteral("如果该邮箱已绑定可用账号，验证码将发送到邮箱。"));
}

// Each call shows one number and arranges the next call a second later. From 2 it shows 2, then 1,
// and the call with 0 restores the text and enables the button. Cancelling first means that a new
// start replaces a running countdown, where two would otherwise overwrite each other's text.
void PasswordResetDialog::countdown(int seconds) {
  if (countdown_timer_) ui_timers().cancel(countdown_timer_);
  countdown_timer_ = 0;
  if (seconds <= 0) {
    send_->setText(QStringLiteral("发送验证码"));
    send_->setEnabled(true);
    return;
  }
  send_->setText(QStringLiteral("%1秒后可重新发送").arg(seconds));
  send_->setEnabled(false);
  countdown_timer_ = ui_timers().single_shot(1000, this, [this, seconds] {
    // This tick has fired, so its id is cleared before countdown could try to cancel it.
    countdown_timer_ = 0;
    countdown(seconds - 1);
  });
}

// Only the fields and texts differ from the registration: the code that came by e-mail goes along
// with the new password, and submit_account_form does the rest. The request again uses a client
// without device credentials, since the user is not logged in.
void PasswordResetDialog::confirm() {
  Json input = Json::object();
  input["email"] = to_utf8(email_->text());
  input["code"] = to_utf8(code_->text());
  input["new_password"] = to_utf8(new_password_->text());
  input["new_password_confirm"] = to_utf8(new_password_confirm_->text());
  const std::string base_url = base_url_;
  submit_account_form(
      this, input, account::build_password_reset_confirm_payload,
      [base_url](const Json& payload) { MerchantClientApi(base_url).confirm_password_reset_code(payload); },
      {QStringLiteral("信息不完整"), QStringLiteral("重置失败"), QStringLiteral("已重置"),
       QStringLiteral("密码已重置，请使用新密码登录。")});
}

}  // namespace kavori::ui
