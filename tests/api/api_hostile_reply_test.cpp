// The transport against answers shaped to hurt: nesting deep enough to exhaust
// a small thread stack, header values that would add header lines, numbers a
// double cannot hold, and peers that stall after some data has moved.
#include "api/http.hpp"
#include "api/merchant_client_api.hpp"
#include "api_error.hpp"
#include "local_server.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

using namespace kavori;
using kavori::testing::api_error;
using kavori::testing::Gate;
using kavori::testing::LocalServer;
using kavori::testing::RawPeer;
using kavori::testing::RecordingPeer;

namespace {

// Runs fn on a thread with a 1 MB stack, the size Windows gives a thread.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

}  // namespace

TEST(HostileReply, DeepNestingIsAnUnreadableAnswerNotACrash) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::string deep = nested(20000);  // 40 KB
  const std::vector<Case> cases = {
      {200, R"({"requests":)" + deep + "}", "服务返回的内容无法解析为 JSON（HTTP 200）"},
      // An error body too deep to read is shown as the body text.
      {400, R"({"message":)" + deep + "}", R"({"message":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    std::string text;
    on_small_stack([&] {
      text = api_error([&] {
        Json requests = api.pending_requests().requests;
        dump_json(requests);  // what the store does with them
      });
    });
    EXPECT_EQ(text, c.expected) << c.status;
  }
  // Ordinary depth is read as before.
  server.reply(200, R"({"requests":[{"id":"r1","items":)" + nested(40, "1") + "}]}");
  on_small_stack([&] { EXPECT_EQ(json_text(api.pending_requests().requests.at(0), "id"), "r1"); });
}

TEST(HostileReply, ControlCharactersInHeadersAreRefusedBeforeSending) {
  RecordingPeer peer;
  struct Case {
    std::string device_id, device_token, version, header;
  };
  const std::vector<Case> cases = {
      {"dev-1\r\nX-Injected: 1", "tok", "0.2.8", "X-Device-ID"},
      {"dev-1", "tok\nX-Injected: 1", "0.2.8", "X-Device-Token"},
      {"dev-1", "tok", "0.2.8\r", "X-Client-Version"},
      {"dev-1", std::string("tok\0x", 5), "0.2.8", "X-Device-Token"},
  };
  for (const auto& c : cases) {
    MerchantClientApi api(peer.base_url(), c.device_id, c.device_token, c.version);
    for (auto call :
         {std::function<void()>([&] { api.fetch_subjects(); }), std::function<void()>([&] { api._download("/a/"); }),
          std::function<void()>([&] { api.complete_task("t1", Json::object()); })}) {
      std::string text = api_error(call);
      EXPECT_EQ(text, "请求未发送: 请求头 " + c.header + " 含有换行等控制字符") << c.header;
      // The secret itself never appears in the message.
      EXPECT_EQ(text.find("tok"), std::string::npos);
    }
  }
  EXPECT_TRUE(peer.exchanges().empty());

  // The transport checks names too, and still sends a tab inside a value.
  http::Request bad_name;
  bad_name.url = peer.base_url() + "/p";
  bad_name.headers = {{"X-A\r\nX-B", "1"}};
  EXPECT_THROW(http::perform(bad_name), http::InvalidRequestError);
  EXPECT_TRUE(peer.exchanges().empty());
  http::Request tab;
  tab.url = peer.base_url() + "/p";
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_EQ(http::perform(tab).status, 200);
  EXPECT_EQ(peer.last().header("X-Tab"), "a\tb");
}

TEST(HostileReply, OutOfRangeNumbersDoNotSpoilTheAnswer) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  server.reply(200, R"({"tasks":[{"task_id":"t1","note":"1e400","weight":1e400,"debt":-2.5E+999,"tiny":1e-400,)"
                    R"("big":123456789012345678901234567890123}],"extra":[1e400]})");
  Json tasks = api.pull_waiting_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(json_text(tasks[0], "task_id"), "t1");
  EXPECT_EQ(json_text(tasks[0], "note"), "1e400");  // text stays text
  EXPECT_EQ(tasks[0]["weight"].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(tasks[0]["debt"].get<double>(), -std::numeric_limits<double>::max());
  EXPECT_EQ(tasks[0]["tiny"].get<double>(), 0.0);
  EXPECT_GT(tasks[0]["big"].get<double>(), 1e32);
}

TEST(HostileReply, EveryWaitForDataEndsAtTheTimeOut) {
  // 1 s time-out; libcurl's average-speed rule let these wait about 7 s.
  struct Case {
    const char* name;
    std::function<void(int, Gate&)> behave;
    bool post;
  };
  const std::vector<Case> cases = {
      {"silent after the request body", [](int, Gate& release) { release.wait(std::chrono::seconds(20)); }, true},
      {"reply stalls midway",
       [](int fd, Gate& release) {
         const std::string partial =
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"tasks\":[";
         ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
         release.wait(std::chrono::seconds(20));
       },
       false},
  };
  for (const auto& c : cases) {
    Gate release;
    RawPeer peer([&](int fd) { c.behave(fd, release); });
    MerchantClientApi api("http://127.0.0.1:" + std::to_string(peer.port()), "d", "t", "v", 1);
    auto started = std::chrono::steady_clock::now();
    std::string text = c.post ? api_error([&] {
      api.save_task("t1", Json{{"note", std::string(2000, 'x')}});
    })
                              : api_error([&] { api.pull_waiting_tasks(); });
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(text.rfind("网络连接失败: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << c.name << ": " << text;
    EXPECT_GE(waited, std::chrono::milliseconds(950)) << c.name;
    EXPECT_LT(waited, std::chrono::milliseconds(3500)) << c.name;
    release.open();
  }
}
