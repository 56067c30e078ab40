// The API client over real loopback HTTP and HTTPS against cpp-httplib
// servers started here: headers on the wire, bodies, every error mapping,
// broken connections, time-outs, TLS trust and the object-store upload.
#include "api/http.hpp"
#include "api/merchant_client_api.hpp"
#include "api_error.hpp"
#include "local_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace kavori;
using kavori::testing::api_error;
using kavori::testing::LocalServer;
using kavori::testing::RawPeer;
using kavori::testing::RecordingPeer;

namespace {

// With a start position of 0, rfind can match only at index 0, so the prefix is compared once and
// the rest of the text is not searched.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The header lines that the client itself chose, in the order sent.
std::vector<std::string> our_headers(const RecordingPeer::Exchange& ex) {
  std::vector<std::string> out;
  for (size_t i = 1; i < ex.head_lines.size(); ++i) {
    const auto& line = ex.head_lines[i];
    // The match includes the colon and is case-sensitive, so a header counts only in this exact
    // spelling. Other lines, such as Host or Content-Length, are dropped, which lets the callers
    // compare the whole list.
    for (const char* name : {"Content-Type:", "X-Client-Version:", "X-Device-ID:", "X-Device-Token:"})
      if (line.rfind(name, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace

// Makes one JSON call and one binary download with the same client. Both must carry the version
// and device headers, but only the JSON call has a content type.
TEST(ApiTransport, SessionClientSendsAllThreeHeadersOnJsonAndDownload) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "dev-7", "tok-7", "0.2.8");
  server.reply(200, R"({"qrcodes":[{"public_id":"q1"}]})");
  Json list = api.fetch_qrcodes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["public_id"], "q1");
  auto json_call = server.last();
  EXPECT_EQ(json_call.header("X-Device-ID"), "dev-7");
  EXPECT_EQ(json_call.header("X-Device-Token"), "tok-7");
  EXPECT_EQ(json_call.header("X-Client-Version"), "0.2.8");
  // The JSON content type goes also on a GET without a body.
  EXPECT_EQ(json_call.header("Content-Type"), "application/json");
  EXPECT_EQ(json_call.body, "");

  // The length is given because byte 8 is NUL: built from the literal alone, the string would end
  // after the 8-byte PNG signature and the test would miss a download cut short at a NUL.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01\xfe", 11);
  server.reply(200, png, "image/png");
  EXPECT_EQ(api.download_qrcode_png("q1"), png);
  auto download = server.last();
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.target, "/api/client/qrcodes/q1/download/");
  EXPECT_EQ(download.header("X-Device-ID"), "dev-7");
  EXPECT_EQ(download.header("X-Device-Token"), "tok-7");
  EXPECT_EQ(download.header("X-Client-Version"), "0.2.8");
  EXPECT_FALSE(download.has_header("Content-Type"));
}

// The device headers go out as a pair, and only if both the id and the token are set: "dev" with
// an empty token sends neither. The version header depends on the version alone.
TEST(ApiTransport, HeaderPresenceRulesOnTheWire) {
  LocalServer server;
  struct Case {
    MerchantClientApi api;
    bool version, device;
  };
  // The flags in each row say whether the version header and the device pair are expected. The
  // rows are const, so the client is called through const methods.
  const std::vector<Case> cases = {
      {MerchantClientApi(server.base_url(), "dev", "", "0.2.8"), true, false},
      {MerchantClientApi(server.base_url(), "", "tok", ""), false, false},
      {MerchantClientApi(server.base_url(), "dev", "tok", ""), false, true},
      {MerchantClientApi(server.base_url()), false, false},
  };
  for (const auto& c : cases) {
    c.api.fetch_tax_regions();
    auto seen = server.last();
    EXPECT_EQ(seen.has_header("X-Client-Version"), c.version);
    EXPECT_EQ(seen.has_header("X-Device-ID"), c.device);
    EXPECT_EQ(seen.has_header("X-Device-Token"), c.device);
    EXPECT_FALSE(seen.has_header("Expect"));
  }
}

// Reads the request as raw lines, since a parsed header map would not show the order or the exact
// spelling.
TEST(ApiTransport, HeaderOrderOnTheWire) {
  RecordingPeer peer(200, R"({"tasks":[]})");
  MerchantClientApi(peer.base_url(), "dev", "tok", "0.2.8").reconcile_tasks({"t-1"});
  auto seen = peer.last();
  EXPECT_EQ(seen.head_lines[0], "POST /api/client/tasks/reconcile/ HTTP/1.1");
  EXPECT_EQ(our_headers(seen), (std::vector<std::string>{"Content-Type: application/json", "X-Client-Version: 0.2.8",
                                                         "X-Device-ID: dev", "X-Device-Token: tok"}));
  // "<absent>" is what header() gives for a header that was not sent, which keeps it apart from
  // one sent with an empty value.
  EXPECT_EQ(seen.header("Expect"), "<absent>");
  EXPECT_EQ(seen.body, R"({"task_ids":["t-1"]})");
}

TEST(ApiTransport, JsonBodyCarriesUtf8Unescaped) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "0.2.46");
  server.reply(200, R"({"job_id":"j-1","ai_policy":{"remaining_quota":3}})");
  Json reply = api.manual_entry_ai_job_create("购买方：杭州某某科技有限公司 税号 91330100");
  EXPECT_EQ(reply["job_id"], "j-1");
  auto seen = server.last();
  EXPECT_EQ(seen.body, "{\"raw_text\":\"购买方：杭州某某科技有限公司 税号 91330100\"}");
  EXPECT_EQ(seen.body.find("\\u"), std::string::npos);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

TEST(ApiTransport, ReplyIsDecodedAsUtf8Json) {
  LocalServer server;
  MerchantClientApi api(server.base_url());
  server.reply(200, R"({"profile":{"username":"商户甲","phone":"13800000000"}})");
  EXPECT_EQ(api.fetch_account_profile()["username"], "商户甲");
}

// The error text is the first of these that fits: a non-empty string in "message", a non-empty
// string in "error", the whole body as received. So 401 with an empty message gives
// "password_changed", while 409 with null and "" falls through to the raw JSON. Bytes that are not
// UTF-8 are each replaced by U+FFFD, as the \xff\xfe row shows.
TEST(ApiTransport, ErrorReplyMapping) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {400, R"({"message":"账号或密码错误","error":"bad_credentials"})", "application/json", "账号或密码错误"},
      {401, R"({"message":"","error":"password_changed"})", "application/json", "password_changed"},
      {403, R"({"error":"设备未授权"})", "application/json", "设备未授权"},
      {404, R"({"detail":"not found"})", "application/json", R"({"detail":"not found"})"},
      {409, R"({"message":null,"error":""})", "application/json", R"({"message":null,"error":""})"},
      {500, "Internal failure: database locked", "text/plain", "Internal failure: database locked"},
      {502, "[\"not\",\"an object\"]", "application/json", "[\"not\",\"an object\"]"},
      {503, "", "text/plain", ""},
      {400, "bad \xff\xfe bytes", "text/plain", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      // A message that is no text is no message.
      {400, R"({"message":false,"error":"余额不足"})", "application/json", "余额不足"},
      {422, R"({"message":{"code":7},"error":17})", "application/json", R"({"message":{"code":7},"error":17})"},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body, c.content_type);
    // The 503 row expects an empty text, which is also what api_error returns when the call
    // succeeds or throws another kind. Those outcomes still fail the test, because api_error
    // records a failure of its own.
    EXPECT_EQ(api_error([&] { api.fetch_subjects(); }), c.expected) << c.status << " " << c.body;
    // A POST with a body maps the same way.
    EXPECT_EQ(api_error([&] { api.delete_product("p-1"); }), c.expected) << c.status << " " << c.body;
  }
}

TEST(ApiTransport, SuccessWithoutJsonIsAnApiError) {
  LocalServer server;
  MerchantClientApi api(server.base_url());
  // The last body has the shape of JSON but holds the byte \xff, which is not valid UTF-8, so it
  // must be refused like the HTML and the empty body.
  for (const std::string body : {"<html>ok</html>", "", "{\"a\":\"\xff\"}"}) {
    server.reply(200, body, "text/html");
    EXPECT_FALSE(api_error([&] { api.fetch_products(); }).empty()) << body;
  }
}

// The redirect has to surface as an error naming the status. One recorded request proves that the
// client did not go on to /elsewhere/.
TEST(ApiTransport, RedirectIsNotFollowedAndReportedClearly) {
  LocalServer server;
  server.set_handler([](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere/"); });
  MerchantClientApi api(server.base_url());
  EXPECT_EQ(api_error([&] { api.fetch_products(); }), "服务返回了意外的应答（HTTP 302）");
  EXPECT_EQ(server.seen().size(), 1u);
}

// A failed download puts "HTTP <status>: " before the raw body. Unlike the JSON calls, it does not
// pick "message" out of a JSON error.
TEST(ApiTransport, DownloadErrorCarriesStatusAndBody) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  server.reply(404, R"({"message":"二维码不存在"})");
  EXPECT_EQ(api_error([&] { api.download_qrcode_png("q-404"); }), R"(HTTP 404: {"message":"二维码不存在"})");
  server.reply(500, "oops", "text/plain");
  EXPECT_EQ(api_error([&] { api._download("/x/"); }), "HTTP 500: oops");
}

TEST(ApiTransport, RefusedConnectionIsNetworkFailure) {
  // Nothing listens on the port, so the connection is refused before any HTTP is exchanged. JSON
  // calls and downloads must report this with the same prefix.
  MerchantClientApi api("http://127.0.0.1:" + std::to_string(kavori::testing::closed_loopback_port()));
  std::string text = api_error([&] { api.fetch_subjects(); });
  EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << text;
  // A text longer than the prefix means that a cause follows it.
  EXPECT_GT(text.size(), std::string("网络连接失败: ").size());
  text = api_error([&] { api._download("/a/"); });
  EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << text;
}

// The peer breaks off at three points: with a reset, with an orderly close before any reply, and
// with a close inside the body. Each must end as a network failure, not as a parse error or an
// empty success.
TEST(ApiTransport, BrokenConnectionsAreNetworkFailures) {
  struct Case {
    const char* name;
    std::function<void(int)> behave;
  };
  const std::vector<Case> cases = {
      {"reset", [](int fd) { RawPeer::reset(fd); }},
      {"closed without reply", [](int fd) { ::close(fd); }},
      {"closed mid-body",
       [](int fd) {
         // The header promises 100 bytes but only the 4 bytes {"ta follow. The short length must
         // be noticed before the text is parsed, otherwise the error would speak of bad JSON.
         const std::string partial =
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ta";
         ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.behave);
    MerchantClientApi api("http://127.0.0.1:" + std::to_string(peer.port()), "d", "t", "v", 5);
    std::string text = api_error([&] { api.pull_waiting_tasks(); });
    EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << c.name << ": " << text;
    EXPECT_GT(text.size(), std::string("网络连接失败: ").size()) << c.name;
  }
}

// The handler is held at a gate, so the client sees an accepted request and then silence. The last
// constructor argument sets its time-out to 1 s.
TEST(ApiTransport, SilentServerTimesOut) {
  LocalServer server;
  kavori::testing::Gate gate;
  server.set_handler([&](const httplib::Request&, httplib::Response& res) {
    gate.wait(std::chrono::seconds(20));
    res.set_content("{}", "application/json");
  });
  MerchantClientApi api(server.base_url(), "d", "t", "v", 1);
  auto started = std::chrono::steady_clock::now();
  std::string text = api_error([&] { api.wait_notifications("s-1"); });
  auto waited = std::chrono::steady_clock::now() - started;
  // Opened before the checks, so that the handler can return at once instead of sitting out its 20
  // s.
  gate.open();
  EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << text;
  // libcurl's own words for a wait without data.
  EXPECT_TRUE(text.find("too slow") != std::string::npos || text.find("timed out") != std::string::npos) << text;
  // Bounded by the client's time-out, not by the server's 20 s.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(ApiTransport, EmptyBaseAddressFailsClearly) {
  // An address of blanks counts as none. The client must say that the address is not configured
  // instead of passing on a complaint about a malformed URL.
  MerchantClientApi api("   ");
  EXPECT_EQ(api_error([&] { api.fetch_subjects(); }), "网络连接失败: 未配置服务地址");
}

// Executor calls follow other header rules than the client calls: the device headers are sent even
// when empty, and the version comes last instead of before them.
TEST(ApiTransport, ExecutorResultAlwaysSendsFourHeaders) {
  RecordingPeer peer(200, R"({"ok":true})");
  MerchantClientApi no_session(peer.base_url(), "", "", "0.2.46");
  Json body = {{"invoice_number", "26342000000000000000"}, {"local_path", "D:\\fapiao_pdf\\发票.pdf"}};
  EXPECT_EQ(no_session.complete_task("t-1", body)["ok"], true);
  auto seen = peer.last();
  EXPECT_EQ(seen.head_lines[0], "POST /api/executor/tasks/t-1/complete/ HTTP/1.1");
  EXPECT_EQ(our_headers(seen), (std::vector<std::string>{"Content-Type: application/json", "X-Device-ID:",
                                                         "X-Device-Token:", "X-Client-Version: 0.2.46"}));
  // The body must be byte for byte what dump_json gives, including the escaped backslashes of the
  // path and the Chinese file name.
  EXPECT_EQ(seen.body, dump_json(body));

  peer.set_reply(200, R"({"ok":false,"error":"任务已取消"})", "application/json");
  MerchantClientApi session(peer.base_url(), "dev", "tok", "0.2.46");
  // The slash in the task id is sent as %2F, so "t/2" stays one path segment. A 200 reply with
  // "ok":false is returned to the caller as data and does not throw.
  EXPECT_EQ(session.fail_task("t/2", Json{{"failure_reason", "x"}})["error"], "任务已取消");
  seen = peer.last();
  EXPECT_EQ(seen.head_lines[0], "POST /api/executor/tasks/t%2F2/fail/ HTTP/1.1");
  EXPECT_EQ(our_headers(seen), (std::vector<std::string>{"Content-Type: application/json", "X-Device-ID: dev",
                                                         "X-Device-Token: tok", "X-Client-Version: 0.2.46"}));
}

// For executor calls the error is built from the status line alone, so a "message" in the body is
// ignored, unlike in the client calls. A 200 reply that is not JSON is still an error.
TEST(ApiTransport, ExecutorHttpErrorIsStatusAndReasonWithoutBody) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  server.reply(500, R"({"message":"body is not used"})");
  EXPECT_EQ(api_error([&] { api.complete_task("t-1", Json::object()); }), "HTTP 500: Internal Server Error");
  server.reply(404, "nope", "text/plain");
  EXPECT_EQ(api_error([&] { api.post_task_result("/api/executor/tasks/t-1/fail/", Json::object()); }),
            "HTTP 404: Not Found");
  server.reply(200, "not json", "text/plain");
  EXPECT_FALSE(api_error([&] { api.complete_task("t-1", Json::object()); }).empty());
}

// ---- TLS -------------------------------------------------------------------

class ApiTls : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are made once and shared by its tests. The
  // directory must come first, since the certificate files are written under it.
  static void SetUpTestSuite() {
    dir_ = new kavori::testing::TempDir();
    certs_ = kavori::testing::make_test_certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The environment belongs to the whole process. Without this reset, the bundle set by one test
  // would still be in force for the next, even after a failed ASSERT.
  void TearDown() override { ::unsetenv(http::EXTRA_CA_BUNDLE_ENV); }

  // Static because the suite set-up is static and GoogleTest builds a new fixture object for each
  // test.
  static kavori::testing::TempDir* dir_;
  static kavori::testing::TestCertificates certs_;
};
kavori::testing::TempDir* ApiTls::dir_ = nullptr;
kavori::testing::TestCertificates ApiTls::certs_;

TEST_F(ApiTls, TrustsTheExtraBundle) {
  LocalServer server(certs_.server_cert.string(), certs_.server_key.string());
  server.reply(200, R"({"regions":[{"province":"浙江","tax_url":"https://etax.example/"}]})");
  ::setenv(http::EXTRA_CA_BUNDLE_ENV, certs_.ca_cert.string().c_str(), 1);
  // The server certificate has to be valid for both the IP address and the host name, as the
  // client checks whichever one the URL holds.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    MerchantClientApi api(server.base_url(host), "d", "t", "v");
    Json regions = api.fetch_tax_regions();
    ASSERT_EQ(regions.size(), 1u) << host;
    EXPECT_EQ(regions[0]["province"], "浙江");
    EXPECT_EQ(server.last().header("X-Device-ID"), "d");
  }
}

// The CA that is needed comes second in the file, so a loader that stops after the first
// certificate would fail here.
TEST_F(ApiTls, BundleWithSeveralCertificates) {
  LocalServer server(certs_.server_cert.string(), certs_.server_key.string());
  auto combined = dir_->path() / "combined.pem";
  {
    // The streams live in an inner block, so the combined file is flushed and closed before the
    // client is told to use it.
    std::ifstream other(certs_.other_ca_cert), ca(certs_.ca_cert);
    std::ofstream out(combined);
    out << other.rdbuf() << ca.rdbuf();
  }
  ::setenv(http::EXTRA_CA_BUNDLE_ENV, combined.string().c_str(), 1);
  EXPECT_NO_THROW(MerchantClientApi(server.base_url()).fetch_products());
}

TEST_F(ApiTls, UntrustedCertificateIsNetworkFailure) {
  LocalServer server(certs_.server_cert.string(), certs_.server_key.string());
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> bundle;
  };
  // With no bundle the variable is removed, so a value set outside the test run cannot take part.
  // In the second row the bundle is readable but belongs to a CA that did not sign the server
  // certificate.
  const std::vector<Case> cases = {{"system roots only", std::nullopt}, {"another CA", certs_.other_ca_cert}};
  for (const auto& c : cases) {
    if (c.bundle)
      ::setenv(http::EXTRA_CA_BUNDLE_ENV, c.bundle->string().c_str(), 1);
    else
      ::unsetenv(http::EXTRA_CA_BUNDLE_ENV);
    MerchantClientApi api(server.base_url());
    std::string text = api_error([&] { api.fetch_products(); });
    EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << c.name << ": " << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << c.name << ": " << text;
  }
  // The handshake must fail before any request is sent, so the server has no request on record.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ApiTls, HostNameIsChecked) {
  // Signed by the trusted CA, but for another name than 127.0.0.1.
  LocalServer server(certs_.wrong_name_cert.string(), certs_.wrong_name_key.string());
  ::setenv(http::EXTRA_CA_BUNDLE_ENV, certs_.ca_cert.string().c_str(), 1);
  // The default base URL addresses the server as 127.0.0.1. The chain verifies, so the mismatch of
  // names is the only ground for refusal.
  MerchantClientApi api(server.base_url());
  std::string text = api_error([&] { api.fetch_products(); });
  EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << text;
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ApiTls, UnreadableBundleIsReported) {
  ::setenv(http::EXTRA_CA_BUNDLE_ENV, (dir_->path() / "missing.pem").string().c_str(), 1);
  // The message must name the variable that points to the missing file. A plain refusal by port 1
  // would not do so, which tells the two failures apart.
  MerchantClientApi api("https://127.0.0.1:1");
  std::string text = api_error([&] { api.fetch_products(); });
  EXPECT_TRUE(starts_with(text, "网络连接失败: ")) << text;
  EXPECT_NE(text.find(http::EXTRA_CA_BUNDLE_ENV), std::string::npos) << text;
}

// ---- Object-store upload ------------------------------------------------------

class QiniuUpload : public ::testing::Test {
 protected:
  kavori::testing::TempDir dir_;
  std::string write_file(const std::string& name, const std::string& bytes) {
    auto path = dir_.path() / name;
    // Binary mode keeps newlines and NUL bytes as they are. The temporary stream closes at the end
    // of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

TEST_F(QiniuUpload, SendsTheMultipartFormAlone) {
  RecordingPeer storage(200, R"({"hash":"Fh1","key":"official/t-1/invoice.pdf"})");
  // The length of 19 covers the NUL after the first line: 9 bytes up to the newline, 3 binary
  // bytes and 7 for " binary". An upload that handled the file as a C string would lose the last
  // 10.
  const std::string pdf = std::string("%PDF-1.7\n\x00\x01\xff binary", 19);
  const std::string path = write_file("invoice.pdf", pdf);
  // The base address cannot resolve, since .invalid is a reserved domain, so the upload has to use
  // the URL passed to it. The device values are set to show that they do not reach the storage
  // server.
  MerchantClientApi api("http://unused.invalid", "dev", "tok", "0.2.46");

  Json reply = api.upload_file_to_qiniu(storage.base_url() + "/upload", "up-token:1", "official/t-1/invoice.pdf", path);
  EXPECT_EQ(reply["hash"], "Fh1");

  auto seen = storage.last();
  EXPECT_EQ(seen.head_lines[0], "POST /upload HTTP/1.1");
  ASSERT_EQ(our_headers(seen).size(), 1u);  // the content type alone: no version or device header
  std::smatch m;
  const std::string content_type = seen.header("Content-Type");
  // The boundary is not known beforehand, so only its form is checked here, and the captured value
  // is used to build the expected body.
  ASSERT_TRUE(std::regex_match(content_type, m, std::regex("multipart/form-data; boundary=(----Kavori[0-9a-f]{32})")))
      << content_type;
  const std::string b = m[1];
  // The parts must come in the order token, key, file. Each delimiter is the boundary with two
  // more dashes in front, and the closing one also has two behind it.
  const std::string expected =
      "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"token\"\r\n\r\nup-token:1\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"key\"\r\n\r\nofficial/t-1/invoice.pdf\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"file\"; filename=\"invoice.pdf\"\r\n" +
      "Content-Type: application/pdf\r\n\r\n" + pdf + "\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(seen.body, expected);
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(QiniuUpload, RepliesAndFailures) {
  const std::string path = write_file("发票.pdf", "%PDF");
  MerchantClientApi api("http://unused.invalid");
  {
    // An empty 200 reply counts as success for an upload and gives an empty object, whereas the
    // JSON calls treat it as an error.
    RecordingPeer empty_reply(200, "", "text/plain");
    EXPECT_EQ(api.upload_file_to_qiniu(empty_reply.base_url(), "t", "k", path), Json::object());
    // The file name goes into the form as plain UTF-8, neither percent-encoded nor escaped.
    EXPECT_NE(empty_reply.last().body.find("filename=\"发票.pdf\""), std::string::npos);
  }
  LocalServer storage;

  storage.reply(403, R"({"error":"token expired"})");
  EXPECT_EQ(api_error([&] { api.upload_file_to_qiniu(storage.base_url(), "t", "k", path); }),
            R"(七牛上传失败 HTTP 403: {"error":"token expired"})");

  std::string text = api_error([&] {
    api.upload_file_to_qiniu("http://127.0.0.1:" + std::to_string(kavori::testing::closed_loopback_port()), "t", "k",
                             path);
  });
  EXPECT_TRUE(starts_with(text, "七牛上传网络失败: ")) << text;

  // An empty grant has no address: the upload fails with an API error.
  text = api_error([&] { api.upload_file_to_qiniu("", "", "", path); });
  EXPECT_TRUE(starts_with(text, "七牛上传网络失败: ")) << text;

  // A local file that cannot be read must also end as MerchantClientApiError, with the file name
  // in the text.
  text =
      api_error([&] { api.upload_file_to_qiniu(storage.base_url(), "t", "k", (dir_.path() / "gone.pdf").string()); });
  EXPECT_NE(text.find("gone.pdf"), std::string::npos) << text;
}

TEST_F(QiniuUpload, WaitsAtLeastSixtySecondsForData) {
  // A client time-out of 1 s must not cut an upload short: the storage
  // answers after 2 s of silence.
  LocalServer storage;
  storage.set_handler([](const httplib::Request&, httplib::Response& res) {
    // At 2.2 s the silence is well past the client's 1 s, so an upload that took over that limit
    // would fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    res.set_content("{}", "application/json");
  });
  const std::string path = write_file("slow.pdf", "%PDF");
  MerchantClientApi api("http://unused.invalid", "", "", "", 1);
  EXPECT_EQ(api.upload_file_to_qiniu(storage.base_url(), "t", "k", path), Json::object());
}

// ---- The HTTP wrapper on its own ---------------------------------------------

TEST(HttpWrapper, MethodsAndReason) {
  LocalServer server;
  // Echoes the method in a header and the body as content, so each reply shows what arrived.
  server.set_handler([](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Echo-Method", req.method);
    res.set_content(req.body, "text/plain");
  });
  for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    http::Request request;
    request.method = method;
    // The colon and the bare query without "=" must reach the server unchanged, as the target
    // check below confirms.
    request.url = server.base_url() + "/json/new?about:blank";
    if (method == "PUT") {
      request.body = "payload";
      // A body is announced by this flag. The other methods leave it unset, so the POST here goes
      // out with no content.
      request.has_body = true;
    }
    http::Response response = http::perform(request);
    EXPECT_EQ(response.status, 201) << method;
    EXPECT_EQ(response.reason, "Created");
    // The server set this header as X-Echo-Method, so the lookup has to ignore case.
    EXPECT_EQ(response.header("x-echo-method"), method);
    EXPECT_EQ(response.body, method == "PUT" ? "payload" : "");
    EXPECT_EQ(server.last().target, "/json/new?about:blank");
    EXPECT_EQ(server.last().method, method);
  }
}

TEST(HttpWrapper, HeadersAsGivenAndNothingInvented) {
  RecordingPeer peer(200, "ok", "text/plain");
  http::Request request;
  request.method = "POST";
  request.url = peer.base_url() + "/p";
  // The names are out of alphabetical order, so any sorting would show. The empty value matters
  // because libcurl drops a header given as "Name:" with nothing behind it unless it is passed in
  // a special form.
  request.headers = {{"X-B", "2"}, {"X-Empty", ""}, {"X-A", "1"}};
  request.body = std::string(4096, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  request.has_body = true;
  EXPECT_EQ(http::perform(request).body, "ok");
  auto seen = peer.last();
  std::vector<std::string> mine;
  for (const auto& line : seen.head_lines)
    if (line.rfind("X-", 0) == 0) mine.push_back(line);
  EXPECT_EQ(mine, (std::vector<std::string>{"X-B: 2", "X-Empty:", "X-A: 1"}));
  // libcurl adds a form content type to a POST by default, so its absence shows that the wrapper
  // suppresses it.
  EXPECT_EQ(seen.header("Content-Type"), "<absent>");
  EXPECT_EQ(seen.header("Expect"), "<absent>");
  EXPECT_EQ(seen.body.size(), 4096u);
}

// The error must name the address that was tried, and timed_out() must be false, so that callers
// can tell a refused connection from a slow one.
TEST(HttpWrapper, TransportErrorCarriesCurlDescription) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(kavori::testing::closed_loopback_port()) + "/";
  try {
    http::perform(request);
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    EXPECT_FALSE(e.timed_out());
  }
}

TEST(HttpWrapper, TotalTimeOut) {
  LocalServer server;
  kavori::testing::Gate gate;
  server.set_handler([&](const httplib::Request&, httplib::Response& res) {
    gate.wait(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  http::Request request;
  request.url = server.base_url() + "/slow";
  // Limits the whole exchange to 300 ms, while the handler would hold its answer for up to 20 s.
  request.total_timeout = std::chrono::milliseconds(300);
  try {
    http::perform(request);
    // ADD_FAILURE lets the test go on, where FAIL would return at once and skip the gate.open()
    // that releases the handler.
    ADD_FAILURE() << "no time-out";
  } catch (const http::TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  gate.open();
}
