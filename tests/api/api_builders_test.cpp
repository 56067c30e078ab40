// Pure parts of the API client: address composition, URL, query and path
// encoding, headers, the multipart body.
#include "api/merchant_client_api.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace kavori;

namespace {

// The variables of the case being run. They sit at namespace scope because lookup_fake_env is a
// plain function and cannot capture a case's table.
std::map<std::string, std::string> fake_env;

// Stands in for reading the process environment. An unset variable gives nullopt and one set to ""
// gives an empty string; the two must stay apart, because only an unset variable falls back to a
// default.
std::optional<std::string> lookup_fake_env(const char* name) {
  auto it = fake_env.find(name);
  if (it == fake_env.end()) return std::nullopt;
  return it->second;
}

struct BaseUrlCase {
  std::map<std::string, std::string> env;
  std::string expected;
};

}  // namespace

TEST(DefaultBaseUrl, ComposedFromEnvironment) {
  const std::string root = KAVORI_TEST_PUBLIC_ROOT_DOMAIN;
  const std::vector<BaseUrlCase> cases = {
      {{}, "https://api." + root},
      {{{"CLIENT_API_BASE_URL", "  http://10.0.0.1:9000/ "}}, "http://10.0.0.1:9000"},
      {{{"CLIENT_API_BASE_URL", "https://svc.test//"}, {"PUBLIC_API_HOST", "ignored"}}, "https://svc.test"},
      {{{"PUBLIC_SCHEME", " http "}}, "http://api." + root},
      {{{"PUBLIC_ROOT_DOMAIN", "shop.cn"}}, "https://api.shop.cn"},
      {{{"PUBLIC_ROOT_DOMAIN", "shop.cn"}, {"PUBLIC_API_HOST", "gw.other.cn:8443/"}}, "https://gw.other.cn:8443"},
      // A variable set to blanks counts as set.
      {{{"CLIENT_API_BASE_URL", "   "}}, ""},
      {{{"PUBLIC_API_HOST", ""}}, "https:"},  // trailing "/" removed, whatever precedes it
  };
  for (const auto& c : cases) {
    // The whole table is replaced, so no variable of the previous case stays set.
    fake_env = c.env;
    EXPECT_EQ(compose_default_base_url(&lookup_fake_env), c.expected);
  }
  // The table outlives this test, so it is emptied for whatever runs next in the process.
  fake_env.clear();
}

TEST(DefaultBaseUrl, LegacyAddressesNormaliseToDefault) {
  const std::string legacy = KAVORI_TEST_LEGACY_BASE_URL;
  // The checks below know one legacy address. If the list grows this stops the test, as the new
  // entries would need checks of their own.
  ASSERT_EQ(legacy_base_urls(), std::vector<std::string>{legacy});
  EXPECT_EQ(normalize_client_base_url(legacy), default_base_url());
  EXPECT_EQ(normalize_client_base_url("  " + legacy + "/  "), default_base_url());
  EXPECT_EQ(normalize_client_base_url(legacy + "//"), default_base_url());
  EXPECT_EQ(normalize_client_base_url(" https://other.example/ "), "https://other.example");
  EXPECT_EQ(normalize_client_base_url("   "), "");
  EXPECT_EQ(normalize_client_base_url(""), "");

  // Unlike normalize_client_base_url, which returns other addresses trimmed, this gives nullopt
  // when there is nothing to replace, so a caller can tell a legacy address from an ordinary one.
  // Trailing slashes do not hide a match.
  EXPECT_EQ(legacy_base_url_replacement(legacy + "/"), default_base_url());
  EXPECT_EQ(legacy_base_url_replacement("https://other.example/"), std::nullopt);
  EXPECT_EQ(legacy_base_url_replacement("  "), std::nullopt);
}

// Slashes at the end of the base address are dropped, however many, while the path keeps its own:
// the endpoints under /api/ end in "/" and latest.json does not.
TEST(MerchantClientApi, UrlJoinsWithOneSlash) {
  EXPECT_EQ(MerchantClientApi("https://h.test/")._url("/api/client/login/"), "https://h.test/api/client/login/");
  EXPECT_EQ(MerchantClientApi("https://h.test")._url("/updates/latest.json"), "https://h.test/updates/latest.json");
  EXPECT_EQ(MerchantClientApi("https://h.test///")._url("/x/"), "https://h.test/x/");
}

TEST(MerchantClientApi, FieldsAndDefaults) {
  MerchantClientApi api("https://h.test");
  EXPECT_EQ(api.device_id(), "");
  EXPECT_EQ(api.device_token(), "");
  EXPECT_EQ(api.client_version(), "");
  // 30 is the timeout when the fifth constructor argument is left out.
  EXPECT_EQ(api.timeout(), 30);
  EXPECT_EQ(MerchantClientApi("u", "d", "t", "v", 5).timeout(), 5);
}

TEST(MerchantClientApi, HeaderRules) {
  struct Case {
    MerchantClientApi api;
    std::string content_type;
    HeaderList expected;
  };
  // The device id and token go out as a pair or not at all, so a token without an id is dropped
  // too, as the "text/plain" case shows. An empty version or content type leaves out its header
  // instead of sending an empty one.
  const std::vector<Case> cases = {
      {MerchantClientApi("u", "dev-1", "tok-1", "0.2.8"),
       "application/json",
       {{"Content-Type", "application/json"},
        {"X-Client-Version", "0.2.8"},
        {"X-Device-ID", "dev-1"},
        {"X-Device-Token", "tok-1"}}},
      {MerchantClientApi("u", "dev-1", "tok-1", "0.2.8"),
       "",
       {{"X-Client-Version", "0.2.8"}, {"X-Device-ID", "dev-1"}, {"X-Device-Token", "tok-1"}}},
      // An id without a token sends no device header at all.
      {MerchantClientApi("u", "dev-1", "", "0.2.8"), "", {{"X-Client-Version", "0.2.8"}}},
      {MerchantClientApi("u", "", "tok-1", ""), "text/plain", {{"Content-Type", "text/plain"}}},
      {MerchantClientApi("u", "dev-1", "tok-1", ""), "", {{"X-Device-ID", "dev-1"}, {"X-Device-Token", "tok-1"}}},
      {MerchantClientApi("u"), "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.api._headers(c.content_type), c.expected);
}

TEST(QueryEncoding, FormEncodedInOrder) {
  EXPECT_EQ(form_encode_query({}), "");
  EXPECT_EQ(form_encode_query({{"status", "waiting"}, {"subject_id", "s-1"}}), "status=waiting&subject_id=s-1");
  // Form encoding writes a blank as "+" and other characters outside the unreserved set as one %XX
  // per UTF-8 byte: 张 is three bytes and becomes %E5%BC%A0. A "+" in the value must therefore
  // become %2B, or it would be read back as a blank.
  EXPECT_EQ(form_encode_query({{"q", "张三 公司"}}), "q=%E5%BC%A0%E4%B8%89+%E5%85%AC%E5%8F%B8");
  EXPECT_EQ(form_encode_query({{"q", "a&b=c+d/e?f%"}}), "q=a%26b%3Dc%2Bd%2Fe%3Ff%25");
  EXPECT_EQ(form_encode_query({{"q", "A-z_0.9~"}}), "q=A-z_0.9~");
  EXPECT_EQ(form_encode_query({{"q", ""}}), "q=");
  // Without parameters no "?" is added.
  EXPECT_EQ(path_with_query("/p/", {}), "/p/");
  EXPECT_EQ(path_with_query("/p/", {{"days", "30"}}), "/p/?days=30");
}

// An id must stay one segment of the path, so "/", "?" and "#" are encoded, and a blank is %20
// here, not the "+" of a query. "." and ".." are encoded whole because as bare segments they mean
// the current and the parent directory. "..." has no such meaning and stays as it is.
TEST(PathSegment, OrdinaryIdsUnchangedOthersEncoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"task-1", "task-1"},
      {"9f1c2d3e-0000-4a5b-8c7d-112233445566", "9f1c2d3e-0000-4a5b-8c7d-112233445566"},
      {"v1.2_x~", "v1.2_x~"},
      {"a/b", "a%2Fb"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b", "a%20b"},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},
      {"任务", "%E4%BB%BB%E5%8A%A1"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(path_segment(id), expected) << id;
  EXPECT_EQ(executor_complete_path("t-9"), "/api/executor/tasks/t-9/complete/");
  EXPECT_EQ(executor_fail_path("a/b"), "/api/executor/tasks/a%2Fb/fail/");
}

// Either the Chinese sentence or the code password_changed counts, also in the middle of a longer
// text. The word 密码 alone is not enough: a wrong password must not be taken for a changed one.
TEST(PasswordChangedSignal, FoundInText) {
  EXPECT_TRUE(is_password_changed_error("账号密码已修改，请重新登录。"));
  EXPECT_TRUE(is_password_changed_error("device refused: password_changed"));
  EXPECT_TRUE(is_password_changed_error(MerchantClientApiError("password_changed")));
  EXPECT_FALSE(is_password_changed_error("密码错误"));
  EXPECT_FALSE(is_password_changed_error(""));
}

TEST(Multipart, BoundaryIsFreshAndWellFormed) {
  std::string a = new_multipart_boundary();
  std::string b = new_multipart_boundary();
  // The prefix is followed by 32 small hexadecimal digits. regex_match needs the whole string to
  // fit, so nothing may come before or after them.
  EXPECT_TRUE(std::regex_match(a, std::regex("----Kavori[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

// The extension is compared without regard to case. An unknown or missing one falls back to
// application/pdf.
TEST(Multipart, ContentTypeByExtension) {
  EXPECT_EQ(upload_content_type_for("invoice.pdf"), "application/pdf");
  EXPECT_EQ(upload_content_type_for("INVOICE.PDF"), "application/pdf");
  EXPECT_EQ(upload_content_type_for("qr.png"), "image/png");
  EXPECT_EQ(upload_content_type_for("data.kavori-unknown"), "application/pdf");
  EXPECT_EQ(upload_content_type_for("no_extension"), "application/pdf");
}

TEST(Multipart, BodyBytes) {
  // The length is given because the content holds a zero byte, at which a string built from the
  // literal alone would end. It counts six characters of "%PDF-1", the bytes 00 and FF, and CR LF:
  // 10.
  const std::string file("%PDF-1\x00\xff\r\n", 10);
  // The order of the parts is token, key, file. The file's own CR LF is content and must be kept,
  // so a second CR LF follows it, which belongs to the closing boundary. The closing boundary
  // differs from the others by its final "--".
  const std::string expected = std::string(
                                   "--B\r\n"
                                   "Content-Disposition: form-data; name=\"token\"\r\n"
                                   "\r\n"
                                   "tok:abc\r\n"
                                   "--B\r\n"
                                   "Content-Disposition: form-data; name=\"key\"\r\n"
                                   "\r\n"
                                   "official/t-1/发票.pdf\r\n"
                                   "--B\r\n"
                                   "Content-Disposition: form-data; name=\"file\"; filename=\"发票 1.pdf\"\r\n"
                                   "Content-Type: application/pdf\r\n"
                                   "\r\n") +
                               file +
                               "\r\n"
                               "--B--\r\n";
  EXPECT_EQ(build_qiniu_multipart_body("B", "tok:abc", "official/t-1/发票.pdf", "发票 1.pdf", "application/pdf", file),
            expected);
}

TEST(Multipart, FileNameCannotBreakTheHeader) {
  // A raw quote would end the filename value and a raw line break would start a new header line.
  // They become %22, %0D and %0A, so the name stays inside its quotes.
  std::string body = build_qiniu_multipart_body("B", "t", "k", "a\"b\r\nc.pdf", "application/pdf", "x");
  EXPECT_NE(body.find("filename=\"a%22b%0D%0Ac.pdf\"\r\n"), std::string::npos) << body;
}
