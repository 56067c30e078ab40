// The retention setting and the clean-up of old invoice PDFs, on real files
// whose modification times are set into the past.
#include "history/pdf_retention.hpp"
#include "store/client_store.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Surrounding blanks and a leading sign are accepted, but everything left must be a whole number:
// "12abc" and "3.5" give the fallback, not 12 or 3. Numbers are held between 1 and INT_MAX. A
// number too large for int still counts as a number, so the twenty-digit text gives INT_MAX and
// its negative gives 1 instead of 180.
TEST(ParseRetentionDays, ReadsWholeNumbersAndFallsBackOtherwise) {
  struct Case {
    std::string text;
    int expected;
  };
  const std::vector<Case> cases = {
      {"", 180},
      {"   ", 180},
      {"30", 30},
      {" 45\t", 45},
      {"+7", 7},
      {"0", 1},
      {"-5", 1},
      {"abc", 180},
      {"12abc", 180},
      {"3.5", 180},
      {"1", 1},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retention_days(c.text), c.expected) << "text: '" << c.text << "'";
  // The second argument takes the place of 180, for unreadable text and for empty text alike.
  EXPECT_EQ(parse_retention_days("not a number", 90), 90);
  EXPECT_EQ(parse_retention_days("", 90), 90);
}

TEST(RetentionSetting, MissingReadsAsDefaultAndSavedValuesReadBack) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ClientStore store(fs::path(dir.path().toStdString()) / "client.db");
  EXPECT_EQ(read_retention_days(store), 180);
  save_retention_days(store, 7);
  EXPECT_EQ(store.get_setting(HISTORY_PDF_RETENTION_KEY), "7");
  EXPECT_EQ(read_retention_days(store), 7);
  // Raw text written past save_retention_days shows that reading checks the value too: "zero"
  // reads as 180, and a stored "0" is raised to 1.
  store.set_setting(HISTORY_PDF_RETENTION_KEY, "zero");
  EXPECT_EQ(read_retention_days(store), 180);
  store.set_setting(HISTORY_PDF_RETENTION_KEY, "0");
  EXPECT_EQ(read_retention_days(store), 1);
  // Saving applies the lower limit before it writes, so -3 is stored as "1" and the raw setting is
  // already in range.
  save_retention_days(store, -3);
  EXPECT_EQ(store.get_setting(HISTORY_PDF_RETENTION_KEY), "1");
}

// SetUp only names root_ and does not create it. A test that makes no file through make_file has
// to create the folder itself, or the clean-up meets a missing root.
class PdfCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    root_ = fs::path(temp_.path().toStdString()) / "fapiao_pdf";
  }
  // A file aged `age` before now.
  fs::path make_file(const std::string& relative, std::chrono::hours age) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "%PDF-1.4\n";
    // The stream above is a temporary, closed at the end of its statement. The time must be set
    // after that, since a later write would move it back to now and the file would no longer look
    // old.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  QTemporaryDir temp_;
  fs::path root_;
};

TEST_F(PdfCleanupTest, OldPdfsGoAndTheFoldersTheyEmptiedGoDeepestFirst) {
  const auto long_ago = 24h * 400;
  const fs::path old_day = make_file("2026-01-01/甲公司_1.pdf", long_ago);
  const fs::path nested = make_file("2026-01-02/inbox/b.pdf", long_ago);
  // The ending in capitals checks that the extension is compared without regard to case.
  const fs::path upper = make_file("2026-01-03/C.PDF", long_ago);
  const fs::path recent = make_file("2026-01-04/recent.pdf", 24h * 2);
  // An old file that is no PDF stays, and because it stays its dated folder is not empty and stays
  // too.
  const fs::path text = make_file("2026-01-05/notes.txt", long_ago);
  // These folders were just made and never held a file, so they go for being empty, whatever their
  // age. The inner one must go first, or 2026-01-06 would not be empty when its turn comes.
  fs::create_directories(root_ / "2026-01-06" / "empty");

  const PdfCleanupResult r = cleanup_old_invoice_pdfs(root_, 30);
  EXPECT_EQ(r.deleted_files, 3);
  // 2026-01-01, inbox, 2026-01-02, 2026-01-03, empty and 2026-01-06.
  EXPECT_EQ(r.deleted_dirs, 6);
  EXPECT_FALSE(fs::exists(old_day));
  EXPECT_FALSE(fs::exists(old_day.parent_path()));
  EXPECT_FALSE(fs::exists(nested.parent_path().parent_path()));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_FALSE(fs::exists(root_ / "2026-01-06"));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_TRUE(fs::is_directory(root_));

  // A second pass finds nothing more to do.
  const PdfCleanupResult again = cleanup_old_invoice_pdfs(root_, 30);
  EXPECT_EQ(again.deleted_files, 0);
  EXPECT_EQ(again.deleted_dirs, 0);
}

TEST_F(PdfCleanupTest, RetentionOfOneDayKeepsWhatIsYoungerThanADay) {
  const fs::path two_days = make_file("2026-01-01/a.pdf", 48h);
  const fs::path one_hour = make_file("2026-01-02/b.pdf", 1h);
  // The text "0" becomes one day, so the limit lies 24 hours back: the file of 48 hours goes with
  // its folder, the one of 1 hour stays.
  const PdfCleanupResult r = cleanup_old_invoice_pdfs(root_, parse_retention_days("0"));
  EXPECT_EQ(r.deleted_files, 1);
  EXPECT_EQ(r.deleted_dirs, 1);
  EXPECT_FALSE(fs::exists(two_days.parent_path()));
  EXPECT_TRUE(fs::exists(one_hour));
}

// The root is never counted among the emptied folders, even when it holds nothing, and a path that
// does not exist gives zero counts instead of an exception.
TEST_F(PdfCleanupTest, AnEmptyRootStaysAndAMissingRootGivesNothing) {
  fs::create_directories(root_);
  const PdfCleanupResult empty = cleanup_old_invoice_pdfs(root_, 1);
  EXPECT_EQ(empty.deleted_files, 0);
  EXPECT_EQ(empty.deleted_dirs, 0);
  EXPECT_TRUE(fs::is_directory(root_));

  const PdfCleanupResult missing = cleanup_old_invoice_pdfs(root_ / "nope", 1);
  EXPECT_EQ(missing.deleted_files, 0);
  EXPECT_EQ(missing.deleted_dirs, 0);
}

TEST_F(PdfCleanupTest, AHugeRetentionDeletesNoFileButStillRemovesEmptyFolders) {
  const fs::path old = make_file("2000-01-01/a.pdf", 24h * 365 * 30);
  fs::create_directories(root_ / "2026-01-06");
  // INT_MAX days are nearly six million years, while 64 bits of nanoseconds hold about 292. A
  // plain subtraction from now could wrap round and make the file of 30 years look expired, so the
  // limit has to cope with values this large.
  const PdfCleanupResult r = cleanup_old_invoice_pdfs(root_, INT_MAX);
  EXPECT_EQ(r.deleted_files, 0);
  EXPECT_EQ(r.deleted_dirs, 1);
  EXPECT_TRUE(fs::exists(old));
}

// Failure evidence is kept by the same rule: every kind of file in it goes
// once old enough, and the task and date folders it empties go with it.
TEST_F(PdfCleanupTest, OldFailureEvidenceGoesWholeByTheSameRule) {
  const auto long_ago = 24h * 400;
  std::vector<fs::path> old;
  // All four files share one folder, so t-1 is empty only after the last has gone, and the date
  // folder only after t-1: four files and two folders in the counts below.
  for (const char* name : {"screenshot.png", "page_text.txt", "url.txt", "log.txt"})
    old.push_back(make_file(std::string("2026-01-01/t-1/") + name, long_ago));
  const fs::path recent = make_file("2026-05-01/t-2/log.txt", 24h * 2);
  const fs::path recent_png = make_file("2026-05-01/t-2/screenshot.png", 24h * 2);

  const PdfCleanupResult r = cleanup_old_failure_evidence(root_, 30, std::chrono::system_clock::now());
  EXPECT_EQ(r.deleted_files, 4);
  EXPECT_EQ(r.deleted_dirs, 2);  // t-1 and 2026-01-01
  for (const fs::path& p : old) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(root_ / "2026-01-01"));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(recent_png));

  // The invoice rule alone would have left every one of them.
  const fs::path png = make_file("2026-01-02/t-3/screenshot.png", long_ago);
  // The recent files are still there as well, but the old picture is what matters: its age passes
  // the limit and only its kind keeps it.
  EXPECT_EQ(cleanup_old_invoice_pdfs(root_, 30).deleted_files, 0);
  EXPECT_TRUE(fs::exists(png));
}

}  // namespace
}  // namespace kavori::history
