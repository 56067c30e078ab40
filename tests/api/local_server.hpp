#pragma once
// Real HTTP(S) peers for the transport tests: a cpp-httplib server on a free
// loopback port that records what it received, a raw TCP peer that misbehaves
// on purpose, and a throw-away test CA made with the openssl command.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavori::testing {

// A copy taken before the handler runs, so it stays valid after httplib has dropped its own
// request object.
struct SeenRequest {
  std::string method;
  std::string path;    // without query
  std::string target;  // path with query, as sent
  httplib::Headers headers;
  std::string body;

  // httplib::Headers compares names without regard to case, so "content-type" finds
  // "Content-Type".
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    // An absent header and one sent with an empty value both read as an empty string here;
    // has_header tells them apart.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class LocalServer {
 public:
  // Plain HTTP when cert/key are empty, else HTTPS with that certificate.
  explicit LocalServer(const std::string& cert_path = {}, const std::string& key_path = {}) {
    // The certificate path alone selects the mode, so a key path without a certificate is ignored.
    if (cert_path.empty())
      server_ = std::make_unique<httplib::Server>();
    else
      server_ = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
    scheme_ = cert_path.empty() ? "http" : "https";
    // Runs on httplib's worker threads, possibly several at once, and captures this, so the object
    // has to outlive the accept loop.
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.target, req.headers, req.body};
      Handler handler;
      {
        // The request is recorded before any answer goes out, so a client that has its reply will
        // find the request in last(). The handler is copied out and called without the lock, which
        // lets it block or call seen() without a deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      if (handler)
        handler(req, res);
      else
        res.set_content("{}", "application/json");
    };
    // The patterns are regular expressions on the path, so ".*" catches all paths. A method
    // without a route here, such as PATCH, never reaches the recorder.
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Delete(".*", route);
    // Binding happens before the thread starts, so port() and base_url() are final once the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // The socket listens already; connections wait in the backlog until the
    // accept loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LocalServer() {
    // The join waits for the accept loop, which leaves only after stop(), so the two steps cannot
    // be swapped.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Takes effect from the next request on; a request already being answered keeps the copy it
  // took.
  void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Answers every request with this status and body.
  void reply(int status, std::string body, std::string content_type = "application/json") {
    // Captures by value because the parameters are gone by the time a request arrives.
    set_handler([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  SeenRequest last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_.empty()) throw std::runtime_error("the server saw no request");
    return seen_.back();
  }
  // Drops the records but keeps the handler, so a test can look at one phase alone.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  int port() const { return port_; }
  std::string base_url(const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ and handler_. The port and scheme need no lock because they are set before the
  // thread starts and do not change.
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  Handler handler_;
};

// A loopback TCP peer that accepts one connection, reads the request and then
// does what `behave` does with the socket (reset it, send half a reply...).
class RawPeer {
 public:
  // behave runs on the peer's thread and takes over fd: it has to close it, directly or through
  // reset().
  explicit RawPeer(std::function<void(int fd)> behave) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, behave = std::move(behave)] {
      // Blocks until a client connects or the destructor shuts the listening socket down; in the
      // second case behave is not called.
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Limits each recv to five seconds. On a timeout or an early close the loop ends and behave
      // still runs, with an incomplete head.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Read up to the end of the request head.
      std::string head;
      char buf[4096];
      // Searches all bytes so far because the blank line can be split between two reads. Body
      // bytes that arrive with the head are consumed too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      behave(fd);
    });
  }
  // On Linux shutdown() wakes a thread blocked in accept(), which close() alone does not
  // guarantee. A running behave is not interrupted; the join waits for it.
  ~RawPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

  // Closes with RST instead of FIN.
  static void reset(int fd) {
    // Linger switched on with zero seconds makes close() drop unsent data and send RST.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A bounded wait that a test opens when it is done with a slow handler.
class Gate {
 public:
  // Waits until opened or until `limit` passed; true when opened.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping and after each wake-up, so an open() that came
    // first returns true at once and a spurious wake-up does not. Nothing closes the gate again.
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void open() {
    {
      // Setting the flag under the mutex keeps a waiter from testing it and then missing the
      // notification.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A loopback HTTP/1.1 peer that keeps each request exactly as it arrived
// (header lines in order, body bytes untouched, multipart not parsed) and
// answers every request with one fixed reply.
class RecordingPeer {
 public:
  struct Exchange {
    std::vector<std::string> head_lines;  // request line first, then headers
    std::string body;
    std::string header(const std::string& name) const {
      // Starts at 1 to pass over the request line.
      for (size_t i = 1; i < head_lines.size(); ++i) {
        const auto& line = head_lines[i];
        // The colon must follow the name directly, so "Content" does not match "Content-Length:
        // 5". The size test comes first to keep the index in range.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
          size_t v = line.find_first_not_of(' ', name.size() + 1);
          return v == std::string::npos ? std::string() : line.substr(v);
        }
      }
      // A marker instead of an empty string, because a header sent without a value returns "".
      return "<absent>";
    }
  };

  explicit RecordingPeer(int status = 200, std::string body = "{}", std::string content_type = "application/json") {
    // Set before the thread starts, so the first request already finds a reply.
    set_reply(status, std::move(body), std::move(content_type));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }
  void set_reply(int status, std::string body, std::string content_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length counts bytes, 2 for "{}". "Connection: close" matches serve(), which ends each
    // connection after one exchange.
    reply_ = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: " + content_type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::vector<Exchange> exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
  }
  Exchange last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exchanges_.empty()) throw std::runtime_error("the peer saw no request");
    return exchanges_.back();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Handles one connection at a time; further clients wait in the listen backlog. Returns when
  // accept fails, which the destructor brings about.
  void serve() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string data;
      char buf[65536];
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      // The client closed or fell silent before the blank line: nothing is recorded or answered,
      // and the next connection is taken.
      if (head_end == std::string::npos) {
        ::close(fd);
        continue;
      }
      Exchange ex;
      std::string head = data.substr(0, head_end);
      // The head was cut before its final blank line, so the last line has no CRLF and npos ends
      // the loop. "GET / HTTP/1.1\r\nHost: x" finds eol at 14, continues at 16 and gives two
      // entries.
      for (size_t start = 0;;) {
        size_t eol = head.find("\r\n", start);
        ex.head_lines.push_back(head.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
        if (eol == std::string::npos) break;
        start = eol + 2;
      }
      std::string length_text = ex.header("Content-Length");
      // Without a Content-Length the body is just what arrived together with the head.
      size_t length = length_text == "<absent>" ? 0 : std::stoul(length_text);
      // Skips the four bytes of the blank line; body bytes already read count towards the length.
      // A body cut short is still recorded and answered.
      ex.body = data.substr(head_end + 4);
      while (ex.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        ex.body.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        // Recording comes before sending, so a client that has its reply finds the exchange in
        // last(). The reply is copied so that sending does not hold the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        exchanges_.push_back(ex);
        reply = reply_;
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string reply_;
  std::vector<Exchange> exchanges_;
};

// A port on which nothing listens (bound, then released).
inline int closed_loopback_port() {
  // The socket is bound but never listens, so a connect to its port is refused as long as no other
  // process has taken the number.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A unique temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavori-api-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so path_ is taken from pattern only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when something cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
struct TestCertificates {
  // other_ca_cert has signed neither server certificate, so a client that trusts only that one
  // must refuse both.
  std::filesystem::path ca_cert, server_cert, server_key, other_ca_cert;
  std::filesystem::path wrong_name_cert, wrong_name_key;  // signed by ca_cert for "other.test" only
};

// Output is discarded; the exception carries the full command so it can be repeated by hand.
inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates c{dir / "ca.pem",       dir / "server.pem",     dir / "server.key",
                     dir / "other-ca.pem", dir / "wrong-name.pem", dir / "wrong-name.key"};
  // Paths enter the shell commands unquoted, so dir must contain no blanks or shell characters.
  const std::string d = dir.string();
  // -nodes leaves the keys unencrypted; a passphrase prompt would stall the test.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_throw("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + c.ca_cert.string() +
               " -days 2 -subj '/CN=Kavori Test CA' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
  run_or_throw("openssl req -x509 " + ec + " -keyout " + d + "/other-ca.key -out " + c.other_ca_cert.string() +
               " -days 2 -subj '/CN=Kavori Other CA' -addext basicConstraints=critical,CA:TRUE");
  run_or_throw("openssl req " + ec + " -keyout " + c.server_key.string() + " -out " + d +
               "/server.csr -subj '/CN=127.0.0.1'");
  {
    // The inner scope closes and flushes the file before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    // Clients match an address against IP entries and a name against DNS entries, so both are
    // listed.
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run_or_throw("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca_cert.string() + " -CAkey " + d +
               "/ca.key -CAcreateserial -out " + c.server_cert.string() + " -days 2 -extfile " + d + "/server.ext");
  run_or_throw("openssl req " + ec + " -keyout " + c.wrong_name_key.string() + " -out " + d +
               "/wrong-name.csr -subj '/CN=other.test'");
  {
    std::ofstream ext(dir / "wrong-name.ext");
    // The chain to ca_cert is valid and just the name differs, so a refusal comes down to the host
    // name check.
    ext << "subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\n";
  }
  run_or_throw("openssl x509 -req -in " + d + "/wrong-name.csr -CA " + c.ca_cert.string() + " -CAkey " + d +
               "/ca.key -CAcreateserial -out " + c.wrong_name_cert.string() + " -days 2 -extfile " + d +
               "/wrong-name.ext");
  return c;
}

}  // namespace kavori::testing
