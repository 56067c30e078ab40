// Where failure evidence is kept: one folder per task in dated folders, named
// so that no task id can reach outside its folder, found newest first.
#include "invoicing/failure_evidence.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace kavori {
namespace {

namespace fs = std::filesystem;

// Letters, digits, "-" and "_" stay as they are, while the other bytes in these cases become "%"
// and two lowercase hex digits. The two characters of "任务" are six bytes in UTF-8, hence six
// escapes. An empty id becomes a lone "%", which no escaped byte can produce.
TEST(FailureEvidence, TaskIdsBecomeFolderNamesThatStayInsideTheirFolder) {
  struct Case {
    std::string id;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"t-1", "t-1"},          {"Task_42", "Task_42"},         {"..", "%2e%2e"}, {"../../etc", "%2e%2e%2f%2e%2e%2fetc"},
      {"a\\b:c", "a%5cb%3ac"}, {"任务", "%e4%bb%bb%e5%8a%a1"}, {"", "%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evidence_folder_name(c.id), c.folder) << c.id;
    const fs::path dir = failure_evidence_dir("/data", c.id);
    // Going up twice passes the task folder and the date folder. An id that added a level or
    // climbed out of one would not end at the evidence root.
    EXPECT_EQ(dir.parent_path().parent_path(), fs::path("/data") / FAILURE_EVIDENCE_DIR_NAME) << c.id;
    EXPECT_EQ(dir.filename().string(), c.folder);
  }
}

TEST(FailureEvidence, FolderOfTodayIsNamedByTheLocalDate) {
  const std::string day = failure_evidence_dir("/data", "t-1").parent_path().filename().string();
  ASSERT_EQ(day.size(), 10u) << day;
  EXPECT_EQ(day[4], '-');
  EXPECT_EQ(day[7], '-');
}

TEST(FailureEvidence, TheNewestFolderOfTheTaskIsFoundAndMissingFilesReadEmpty) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const fs::path data = temp.path().toStdString();
  EXPECT_FALSE(find_failure_evidence(data, "t-1"));
  const fs::path root = failure_evidence_root(data);
  // The newest day is made second of three, so neither the first nor the last folder created
  // passes for the newest.
  for (const char* day : {"2026-01-02", "2026-03-01", "2026-02-10"}) {
    fs::create_directories(root / day / "t-1");
    std::ofstream(root / day / "t-1" / EVIDENCE_LOG_FILE) << day << "\n";
  }
  // A folder without its log was never finished: it does not count.
  fs::create_directories(root / "2026-04-01" / "t-1");
  // This folder is complete and later than the others but belongs to another task, so the search
  // must match the task before the date.
  fs::create_directories(root / "2026-05-01" / "t-2");
  std::ofstream(root / "2026-05-01" / "t-2" / EVIDENCE_LOG_FILE) << "other\n";

  const auto found = find_failure_evidence(data, "t-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "2026-03-01" / "t-1");
  const FailureEvidence e = load_failure_evidence(*found);
  EXPECT_EQ(e.log_text, "2026-03-01\n");
  EXPECT_TRUE(e.screenshot.empty());
  EXPECT_EQ(e.url, "");
  EXPECT_EQ(e.page_text, "");
}

}  // namespace
}  // namespace kavori
