// libcurl comes into the process with the first call of one of its functions,
// and each kind of option argument (long, pointer, function, curl_off_t,
// blob) and answer reaches it unchanged, over real loopback HTTP.
#include "net/curl_loader.hpp"
#include "net/curl_easy.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace kavori;

namespace {

// Before main: whatever the program links is loaded by now.
const bool loaded_before_main = net::libcurl_loaded();

size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

TEST(CurlLoader, LibcurlIsLoadedByTheFirstHandleNotAtStart) {
  EXPECT_FALSE(loaded_before_main);
  net::EasyHandle h = net::new_easy_handle();
  ASSERT_TRUE(h);
  EXPECT_TRUE(net::libcurl_loaded());
}

TEST(CurlLoader, EveryKindOfArgumentAndAnswerReachesLibcurl) {
  httplib::Server server;
  std::string seen_body, seen_header;
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_header = req.get_header_value("X-Probe");
    res.status = 201;
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { server.listen_after_bind(); });

  net::EasyHandle h = net::new_easy_handle();
  ASSERT_TRUE(h);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
  const std::string body = "hello world";
  std::string reply;
  net::Slist headers(curl_slist_append(nullptr, "X-Probe: 7"));
  ASSERT_TRUE(headers);
  // A blob is taken (and copied) even where the transfer does not use it.
  std::string ca = "not a certificate";
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_POST, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data()), CURLE_OK);
  // Only the first five bytes: a size passed wrongly would send more or fail.
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(5)), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &append_to), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(h.get()), CURLE_OK);
  server.stop();
  serve.join();

  EXPECT_EQ(seen_body, "hello");
  EXPECT_EQ(seen_header, "7");
  EXPECT_EQ(reply, "got 5");
  long status = 0;
  EXPECT_EQ(curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 201);
  curl_off_t uploaded = 0;
  EXPECT_EQ(curl_easy_getinfo(h.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
  EXPECT_EQ(uploaded, 5);
  char* effective = nullptr;
  EXPECT_EQ(curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(std::string(effective ? effective : ""), url);
}

TEST(CurlLoader, EscapeUrlPartsAndErrorTextsComeFromLibcurl) {
  net::EasyHandle h = net::new_easy_handle();
  ASSERT_TRUE(h);
  char* escaped = curl_easy_escape(h.get(), "a b/é", 0);
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(std::string(escaped), "a%20b%2F%C3%A9");
  curl_free(escaped);

  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(curl_url_set(url, CURLUPART_SCHEME, "smtp", 0), CURLUE_OK);
  EXPECT_EQ(curl_url_set(url, CURLUPART_PORT, "not a port", 0), CURLUE_BAD_PORT_NUMBER);
  curl_url_cleanup(url);

  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)), "Couldn't connect to server");
}
