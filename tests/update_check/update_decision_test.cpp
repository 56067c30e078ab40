/*
 * Pins the way from version texts and a JSON answer to an update decision, and from there to the
 * words shown to the user. The version cases settle which of two versions is newer, and the
 * decision cases apply that order to the latest and the minimum version. A finished decision is
 * then sent through its JSON form and back, and finally turned into questions and notices. Most
 * rules are rows of a table whose failure output names the input, so a new case is usually one
 * more row.
 */
#include "update_check/update_decision.hpp"

#include "update/update_client.hpp"

#include <gtest/gtest.h>

namespace kavori::update_check {
namespace {

TEST(CompareVersions, NumbersOfEachPieceWithZeroPadding) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Pieces compare as numbers, so 0.10.0 is above 0.2.9, and missing pieces count as 0, which
  // makes 0.2 equal to 0.2.0. Text after the digits of a piece is dropped: 1.2rc3 reads as 1.2. A
  // piece that starts with a letter is 0, so v1.2 reads as 0.2 and is below 0.9. What follows an
  // underscore still counts, as 0.2_47 against 0.2.46 shows.
  const Case cases[] = {
      {"0.2.0", "0.2", 0},
      {"0.2.0", "0.2.1", -1},
      {"0.10.0", "0.2.9", 1},
      {"0.2.46", "0.2.46", 0},
      {"1.0-beta", "1.0", 0},
      {"0.2_47", "0.2.46", 1},
      {"", "0", 0},
      {"0.2.10", "0.2.9", 1},
      {"v1.2", "0.9", -1},
      {"1.2rc3", "1.2.0", 0},
      {"0.2.46", "0.2.46.1", -1},
      {"2", "10", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the two sides must flip the sign, and equal versions must stay at 0. Each row thus
    // tests both directions.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(BuildUpdateDecision, AvailableAndRequiredFromVersionsMinimumAndForce) {
  struct Case {
    const char* running;
    Json answer;
    bool available;
    bool required;
  };
  // Two things make an update required: a minimum above the running version, or force_update
  // together with a newer version. In every row a required update is also an available one, even
  // with 0.2.50 as the minimum and no latest version. A member that is blank after trimming counts
  // as not given.
  const Case cases[] = {
      // newer, minimum met, not forced: optional
      {"0.2.0",
       {{"latest_version", "0.2.1"}, {"minimum_supported_version", "0.2.0"}, {"force_update", false}},
       true,
       false},
      // a minimum above the running version requires even without force
      {"0.2.0", {{"latest_version", "0.2.1"}, {"minimum_supported_version", "0.2.1"}}, true, true},
      {"0.2.10", {{"latest_version", "0.2.12"}, {"minimum_supported_version", "0.2.11"}}, true, true},
      // forced and newer
      {"0.2.10", {{"latest_version", "0.2.11"}, {"force_update", true}}, true, true},
      // force_update without a newer version requires nothing
      {"0.2.11", {{"latest_version", "0.2.11"}, {"force_update", true}}, false, false},
      {"0.3.0", {{"latest_version", "0.2.11"}, {"force_update", true}}, false, false},
      // nothing announced
      {"0.2.46", Json::object(), false, false},
      {"0.2.46", {{"latest_version", ""}, {"minimum_supported_version", " "}}, false, false},
      // a minimum alone (no latest) still requires
      {"0.2.46", {{"minimum_supported_version", "0.2.50"}}, true, true},
      // texts are trimmed before comparing
      {"0.2.46", {{"latest_version", " 0.2.47 "}}, true, false},
  };
  for (const Case& c : cases) {
    const UpdateDecision d = build_update_decision(c.running, c.answer);
    EXPECT_EQ(d.available, c.available) << c.running << " " << c.answer.dump();
    EXPECT_EQ(d.required, c.required) << c.running << " " << c.answer.dump();
    // force_update makes an update required but does not ask for a full repair; the flag stays off
    // for every answer in the table.
    EXPECT_FALSE(d.force_full_repair);
  }
}

TEST(BuildUpdateDecision, CarriesTheAnswersMembersTrimmedWithTheirFallbacks) {
  const Json answer = {{"latest_version", "0.2.1"},
                       {"minimum_supported_version", "0.2.0"},
                       {"force_update", false},
                       {"download_url", " https://dl.example.cn/setup.exe "},
                       {"release_notes_url", "https://example.cn/notes"},
                       {"manifest_url", "https://u.example.cn/m.json"},
                       {"routes_url", "https://u.example.cn/r.json"},
                       {"package_type", "inno"},
                       {"sha256", "ab12"},
                       {"size", 4096},
                       {"message", " 新功能 "}};
  const UpdateDecision d = build_update_decision("0.2.0", answer);
  EXPECT_TRUE(d.available);
  EXPECT_FALSE(d.required);
  EXPECT_EQ(d.latest_version, "0.2.1");
  EXPECT_EQ(d.minimum_supported_version, "0.2.0");
  EXPECT_EQ(d.download_url, "https://dl.example.cn/setup.exe");
  EXPECT_EQ(d.release_notes_url, "https://example.cn/notes");
  EXPECT_EQ(d.manifest_url, "https://u.example.cn/m.json");
  EXPECT_EQ(d.full_manifest_url, "https://u.example.cn/m.json");  // falls back to the manifest
  EXPECT_EQ(d.routes_url, "https://u.example.cn/r.json");
  // The answer has no support_url, so the address is made from the support host.
  EXPECT_EQ(d.support_url, "https://" + update::support_host() + "/");
  EXPECT_EQ(d.package_type, "inno");
  EXPECT_EQ(d.sha256, "ab12");
  EXPECT_EQ(d.size, 4096);
  EXPECT_EQ(d.message, "新功能");

  // Starts from the same answer, so only the three members set here can explain a different
  // result.
  Json own = answer;
  own["full_manifest_url"] = "https://u.example.cn/full.json";
  own["support_url"] = "https://help.example.cn/";
  // A null member reads as an empty text. The minimum is still there, but 0.2.0 is not above the
  // running 0.2.0, so no update is available.
  own["latest_version"] = nullptr;
  const UpdateDecision e = build_update_decision("0.2.0", own);
  EXPECT_EQ(e.full_manifest_url, "https://u.example.cn/full.json");
  EXPECT_EQ(e.support_url, "https://help.example.cn/");
  EXPECT_EQ(e.latest_version, "");
  EXPECT_FALSE(e.available);
}

TEST(BuildUpdateDecision, SizeReadsAsANumberOrZero) {
  struct Case {
    Json size;
    long long expected;
  };
  // Digits in a text are accepted, so "2048" gives 2048. Other texts, null and an array give 0
  // instead of an error.
  const Case cases[] = {{"bad", 0}, {"", 0}, {nullptr, 0}, {"2048", 2048}, {1024, 1024}, {Json::array(), 0}};
  for (const Case& c : cases) {
    const UpdateDecision d = build_update_decision("0.2.0", {{"latest_version", "0.2.1"}, {"size", c.size}});
    EXPECT_EQ(d.size, c.expected) << c.size.dump();
    // An unreadable size does not cost the user the update: the rest of the answer still counts.
    EXPECT_TRUE(d.available);
  }
  EXPECT_EQ(build_update_decision("0.2.0", {{"latest_version", "0.2.1"}}).size, 0);
}

TEST(UpdateDecision, SurvivesTheEventPayloadAndRejectsNonObjects) {
  UpdateDecision d = build_update_decision("0.2.0", {{"latest_version", "0.2.1"},
                                                     {"manifest_url", "https://u.example.cn/m.json"},
                                                     {"size", 7},
                                                     {"force_update", true}});
  // Set by hand, because build_update_decision leaves it off.
  d.force_full_repair = true;
  const Json payload = d.to_json();
  EXPECT_TRUE(payload.value("force_full_repair", false));
  // from_json returns an optional, so this fails for an empty result as well as for any member
  // that compares unequal.
  EXPECT_EQ(UpdateDecision::from_json(payload), d);
  // The flag is written only when it is on. A reader has to take a missing member as false.
  EXPECT_FALSE(build_update_decision("0.2.0", {}).to_json().contains("force_full_repair"));
  // Valid JSON that is not an object gives an empty result and does not throw.
  for (const Json& bad : {Json(nullptr), Json("decision"), Json::array({1}), Json(3)})
    EXPECT_FALSE(UpdateDecision::from_json(bad).has_value()) << bad.dump();
}

TEST(UpdateTexts, ForcedOptionalAndRepairQuestions) {
  // The host is taken from support_host(), so these texts follow when it changes.
  const std::string support = "若更新失败或需要协助，请到 " + update::support_host() + " 联系客服，我们会提供帮助。";
  EXPECT_EQ(force_update_support_text(), support);

  UpdateDecision d = build_update_decision("0.2.46", {{"latest_version", "0.2.47"}});
  EXPECT_EQ(optional_update_text(d, "0.2.46"),
            "发现新版本 0.2.47。\n\n当前版本：0.2.46\n最新版本：0.2.47\n\n是否立即更新？");
  // The same decision serves both texts although it is not required: the caller chooses the
  // wording, and the functions do not look at the flag.
  EXPECT_EQ(
      forced_update_text(d, "0.2.46"),
      "发现新版本 0.2.47。\n\n当前版本：0.2.46\n最新版本：0.2.47\n\n当前客户端必须更新后才能继续使用。\n\n" + support);

  // A message in the answer replaces the opening sentence about the new version. With no latest
  // version known, its line shows the words 最新版本 instead of a blank.
  d.message = "请更新到新版本";
  d.latest_version = "";
  EXPECT_EQ(optional_update_text(d, "0.2.46"),
            "请更新到新版本\n\n当前版本：0.2.46\n最新版本：最新版本\n\n是否立即更新？");

  // The two texts below take no decision, so they can be shown without an answer, and both close
  // with the support paragraph.
  EXPECT_EQ(repair_prompt_text(),
            "检测到客户端文件存在异常变动，为保证开票和数据安全，必须重新更新客户端后才能继续使用。\n\n" + support);
  EXPECT_EQ(unusable_text(), "当前客户端暂时不能继续使用，请先完成更新。\n\n" + support);
}

}  // namespace
}  // namespace kavori::update_check
