/*
 * Runs a Python SMTP server as a child process for mail tests and reads back what it recorded. The
 * constructor prepares a temporary folder, obtains certificates through the openssl command when
 * the mode uses TLS, and waits for a READY line with the port. From then on the mail folder is the
 * link between the two processes: received() collects message files from it, while auth_attempts()
 * and connections() filter its event log. These read the disk anew on every call, so results grow
 * while the server runs. Closing the child's stdin is the signal to end.
 */
#include "support/smtp_server.hpp"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavori::smtp_test {
namespace {

namespace fs = std::filesystem;

// Bounds of the child's start-up; a slow CI machine still makes them easily.
constexpr int START_TIMEOUT_MS = 20'000;
constexpr int OPENSSL_TIMEOUT_MS = 30'000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void run_openssl(const QStringList& args) {
  QProcess p;
  // Merged so that the error message below also contains what openssl wrote to stderr.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("openssl", args);
  if (!p.waitForStarted(OPENSSL_TIMEOUT_MS)) throw std::runtime_error("cannot start the openssl command");
  // On a timeout the child is still running; QProcess kills it when p goes out of scope.
  if (!p.waitForFinished(OPENSSL_TIMEOUT_MS) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    throw std::runtime_error("openssl " + args.join(' ').toStdString() + " failed: " + p.readAll().toStdString());
  }
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A key and a certificate signed by the test CA for the given subjectAltName.
void make_server_certificate(const fs::path& dir, const std::string& stem, const std::string& common_name,
                             const std::string& alt_names, int serial) {
  // Expects ca.pem and ca.key in dir already, so the CA has to be made first. The serial should
  // differ between certificates of the same CA.
  const fs::path key = dir / (stem + ".key");
  const fs::path csr = dir / (stem + ".csr");
  const fs::path cert = dir / (stem + ".pem");
  const fs::path ext = dir / (stem + ".ext");
  // The extensions are passed to the signing step in a file, since the request made below does not
  // carry them.
  write_text(ext, "subjectAltName=" + alt_names +
                      "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n");
  // -nodes leaves the key unencrypted, so that nothing has to ask for a passphrase.
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", q(key),
               "-out", q(csr), "-subj", QString::fromStdString("/CN=" + common_name)});
  run_openssl({"x509", "-req", "-in", q(csr), "-CA", q(dir / "ca.pem"), "-CAkey", q(dir / "ca.key"), "-set_serial",
               QString::number(serial), "-days", "2", "-out", q(cert), "-extfile", q(ext)});
}

QString mode_name(SmtpMode mode) {
  switch (mode) {
    case SmtpMode::smtps:
      return "smtps";
    case SmtpMode::starttls:
      return "starttls";
    case SmtpMode::plain:
      return "plain";
    case SmtpMode::silent:
      return "silent";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn about a mode that was not added.
  return "smtps";
}

// Returns the events in the order of the file, one JSON object per line. A missing file gives an
// empty list, and a line that does not yield an object is skipped.
std::vector<Json> read_events(const std::string& mail_dir) {
  std::vector<Json> events;
  std::ifstream in(fs::path(mail_dir) / "events.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json event = parse_json_or_discarded(line);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir_text) {
  const fs::path dir(dir_text);
  fs::create_directories(dir);
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               q(dir / "ca.key"), "-out", q(dir / "ca.pem"), "-days", "2", "-subj", "/CN=Kavori Test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  make_server_certificate(dir, "server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 1001);
  // Signed by the same CA as the first one, so a client that trusts the CA finds just the host
  // name at fault.
  make_server_certificate(dir, "wrong-name", "mail.other-host.invalid", "DNS:mail.other-host.invalid", 1002);
  TestCertificates certs;
  certs.dir = dir.string();
  certs.ca_cert = (dir / "ca.pem").string();
  certs.server_cert = (dir / "server.pem").string();
  certs.server_key = (dir / "server.key").string();
  certs.wrong_name_cert = (dir / "wrong-name.pem").string();
  certs.wrong_name_key = (dir / "wrong-name.key").string();
  return certs;
}

struct SmtpTestServer::Process {
  // Declared before child on purpose: members are destroyed in reverse order, so the process goes
  // before the folder it writes to.
  QTemporaryDir dir;
  QProcess child;
};

// Empty certificates tell the other constructor to make its own set if the mode needs one.
SmtpTestServer::SmtpTestServer(SmtpServerOptions options) : SmtpTestServer(std::move(options), TestCertificates{}) {}

SmtpTestServer::SmtpTestServer(SmtpServerOptions options, const TestCertificates& certs)
    : process_(std::make_unique<Process>()) {
  if (!process_->dir.isValid()) throw std::runtime_error("cannot make a temporary folder for the SMTP server");
  // The folder is not created here, just named to the child. received() therefore has to cope with
  // its absence.
  mail_dir_ = (fs::path(process_->dir.path().toStdString()) / "mail").string();

  QStringList args{QString::fromStdString(std::string(KAVORI_TEST_SOURCE_DIR) + "/tests/support/smtp_server.py"),
                   "--mode",
                   mode_name(options.mode),
                   "--out",
                   QString::fromStdString(mail_dir_),
                   "--user",
                   QString::fromStdString(options.user),
                   "--password",
                   QString::fromStdString(options.password)};
  if (options.mode == SmtpMode::smtps || options.mode == SmtpMode::starttls) {
    // Passing in a ready set saves the openssl runs and lets several servers share one CA. The
    // plain and silent modes skip this block and leave certs_ empty.
    certs_ = certs.server_cert.empty()
                 ? make_test_certificates((fs::path(process_->dir.path().toStdString()) / "certs").string())
                 : certs;
    const bool wrong = options.wrong_name_certificate;
    args << "--cert" << QString::fromStdString(wrong ? certs_.wrong_name_cert : certs_.server_cert) << "--key"
         << QString::fromStdString(wrong ? certs_.wrong_name_key : certs_.server_key);
  }
  for (const auto& r : options.reject_recipients) args << "--reject" << QString::fromStdString(r);

  QProcess& child = process_->child;
  child.setProgram(QString::fromStdString(python_for_tests()));
  child.setArguments(args);
  child.start();
  if (!child.waitForStarted(START_TIMEOUT_MS)) throw std::runtime_error("cannot start the SMTP test server");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  while (port_ == 0) {
    // Lines are drained before the state is checked, so a READY line already buffered is not
    // missed. "READY 40123" gives 40123 from offset 6; text that is no number converts to 0 and
    // the wait goes on.
    while (child.canReadLine()) {
      QByteArray line = child.readLine().trimmed();
      if (line.startsWith("READY ")) port_ = line.mid(6).toInt();
    }
    if (port_ != 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || child.state() == QProcess::NotRunning) {
      child.kill();
      child.waitForFinished(3000);
      throw std::runtime_error("the SMTP test server did not start: " + child.readAllStandardError().toStdString());
    }
    // Capped at 500 ms so that the child's state and the deadline are looked at regularly; near
    // the end the remaining time is shorter and wins.
    child.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 500)));
  }
}

SmtpTestServer::~SmtpTestServer() {
  QProcess& child = process_->child;
  if (child.state() == QProcess::NotRunning) return;
  child.closeWriteChannel();  // the server ends when its input closes
  // A child that ignores its closed input for 3 seconds is killed, which bounds how long the
  // destructor can take.
  if (!child.waitForFinished(3000)) {
    child.kill();
    child.waitForFinished(3000);
  }
}

// Returns the messages in numeric order of their file names. eml_path points into the temporary
// folder and is of no use once the server object is gone; raw holds its own copy of the text.
std::vector<ReceivedMail> SmtpTestServer::received() const {
  std::vector<std::pair<int, fs::path>> files;
  // With an error code a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mail_dir_, ec)) {
    if (entry.path().extension() != ".eml") continue;
    // The number is the first sort key because as text "10.eml" would come before "2.eml".
    files.emplace_back(std::atoi(entry.path().stem().string().c_str()), entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<ReceivedMail> mails;
  for (const auto& [n, path] : files) {
    ReceivedMail mail;
    mail.eml_path = path.string();
    mail.raw = read_text(path);
    fs::path summary = path;
    summary.replace_extension(".json");
    mail.summary = parse_json_or_discarded(read_text(summary));
    mails.push_back(std::move(mail));
  }
  return mails;
}

std::vector<AuthAttempt> SmtpTestServer::auth_attempts() const {
  std::vector<AuthAttempt> attempts;
  for (const auto& event : read_events(mail_dir_)) {
    if (json_text(event, "event") != "auth") continue;
    // An event without an "ok" field counts as a failed attempt.
    attempts.push_back({json_text(event, "login"), event.value("ok", false)});
  }
  return attempts;
}

int SmtpTestServer::connections() const {
  int n = 0;
  for (const auto& event : read_events(mail_dir_))
    if (json_text(event, "event") == "connect") ++n;
  return n;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before the change, as the pointer from getenv may not survive it. An
  // unset variable leaves previous_ empty, which differs from one set to "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  qputenv(name_.c_str(), QByteArray::fromStdString(value));
}

// Puts back the value found at construction, so nested objects for the same name must end in
// reverse order.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    qputenv(name_.c_str(), QByteArray::fromStdString(*previous_));
  } else {
    qunsetenv(name_.c_str());
  }
}

// Tries the environment variable first, then the system path, and otherwise returns a bare name
// that is left to the PATH lookup when the process starts. An empty variable counts as unset.
std::string python_for_tests() {
  if (const char* p = std::getenv("KAVORI_PYTHON"); p && *p) return p;
  std::error_code ec;
  if (fs::exists("/usr/bin/python3", ec)) return "/usr/bin/python3";
  return "python3";
}

}  // namespace kavori::smtp_test
