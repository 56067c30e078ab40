#pragma once
// A real SMTP server for tests: aiosmtpd (tests/support/smtp_server.py) in a
// child process, with SMTPS or STARTTLS, login checked against one user, a
// throwaway CA and server certificates made with the openssl command, and
// every accepted message kept as a file the test reads.
//
//   kavori::smtp_test::SmtpTestServer server({.mode = SmtpMode::smtps});
//   ScopedEnv ca("KAVORI_EXTRA_CA_BUNDLE", server.certificates().ca_cert);
//   send_email(..., {.smtp_server = server.host(), .smtp_port = server.port(), ...});
//   server.received()  // messages as Python's email package decoded them
#include "core/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavori::smtp_test {

struct TestCertificates {
  std::string dir;
  std::string ca_cert;      // PEM of the throwaway CA (trust it via KAVORI_EXTRA_CA_BUNDLE)
  std::string server_cert;  // for IP 127.0.0.1 and DNS localhost
  std::string server_key;
  std::string wrong_name_cert;  // same CA, only for a host name no test connects to
  std::string wrong_name_key;
};

// Makes the CA and both server certificates (EC P-256, valid for two days)
// inside dir with the openssl command. Throws std::runtime_error on failure.
TestCertificates make_test_certificates(const std::string& dir);

enum class SmtpMode {
  smtps,     // TLS from the first byte
  starttls,  // plain greeting, STARTTLS required before AUTH
  plain,     // no TLS at all, AUTH offered in the clear (a client must refuse)
  silent,    // accepts TCP connections and never answers
};

struct SmtpServerOptions {
  SmtpMode mode = SmtpMode::smtps;
  std::string user = "merchant@example.com";
  std::string password = "auth-code-123";
  bool wrong_name_certificate = false;           // serve the certificate whose name does not match
  std::vector<std::string> reject_recipients{};  // refused at RCPT with "550 5.1.1 Mailbox unavailable"
};

struct ReceivedMail {
  std::string eml_path;
  std::string raw;  // the bytes as received after DATA
  // Envelope and decoded message: mail_from, rcpt_tos, login, tls, from, to,
  // subject (decoded), content_type, defects, parts [{content_type, charset,
  // transfer_encoding, disposition, filename, data_base64, text}].
  Json summary;
};

struct AuthAttempt {
  std::string login;
  bool ok = false;
};

class SmtpTestServer {
 public:
  // Starts the server and waits (bounded) for its ready line; throws
  // std::runtime_error when it does not come up. The TLS modes use the given
  // certificates, or make their own when none are given (see certificates()).
  SmtpTestServer(SmtpServerOptions options, const TestCertificates& certs);
  explicit SmtpTestServer(SmtpServerOptions options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& mail_dir() const { return mail_dir_; }
  // The certificates in use; ca_cert is what KAVORI_EXTRA_CA_BUNDLE must name.
  const TestCertificates& certificates() const { return certs_; }

  // Messages accepted so far, in arrival order. A message is complete on disk
  // before the client gets the server's reply to it.
  std::vector<ReceivedMail> received() const;
  // Login attempts so far, in order.
  std::vector<AuthAttempt> auth_attempts() const;
  // TCP connections accepted so far (silent mode).
  int connections() const;

 private:
  struct Process;
  std::unique_ptr<Process> process_;
  std::string mail_dir_;
  TestCertificates certs_;
  int port_ = 0;
};

// Sets an environment variable for the lifetime of the object and restores
// the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The Python interpreter that has aiosmtpd: $KAVORI_PYTHON, else Debian's
// /usr/bin/python3 when present, else python3 on PATH.
std::string python_for_tests();

}  // namespace kavori::smtp_test
