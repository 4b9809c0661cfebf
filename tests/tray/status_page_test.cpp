#include <gtest/gtest.h>

#include "TrayTestSupport.h"
#include "tray/CStatusPropPage.h"
#include "tray/TrayText.h"

using namespace qb::test;

namespace {

BackupStats Stats(int64_t total, int64_t backedUp, const std::string& file = std::string(), int phase = 0,
                  int percent = 0) {
  BackupStats stats;
  stats.files = 40;
  stats.pendingReady = 10;
  stats.totalBytes = total;
  stats.backedUpBytes = backedUp;
  stats.currentFile = file;
  stats.phase = phase;
  stats.percent = percent;
  return stats;
}

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page.resize(640, 400);
    page.show();
  }
  UserSettings settings;
  CStatusPropPage page{settings};
};

TEST_F(StatusPageTest, CountsStorageAndOverallProgress) {
  page.SetBackupStats(Stats(0, 0));
  EXPECT_EQ(page.OverallText(), QStringLiteral("100% Complete")) << "nothing to back up is all done";
  EXPECT_EQ(page.FilesBackedUpText(), QStringLiteral("30"));
  EXPECT_EQ(page.FilesAwaitingText(), QStringLiteral("10"));

  page.SetBackupStats(Stats(400000000, 99999999));
  EXPECT_EQ(page.StorageText(), QStringLiteral("95.367 MB"));
  EXPECT_EQ(page.OverallText(), QStringLiteral("24% Complete"));
  EXPECT_EQ(page.OverallBar().value(), 24);
  page.SetBackupStats(Stats(400000000, 100000000));
  EXPECT_EQ(page.StorageText(), QStringLiteral("0.093 GB"));
  EXPECT_EQ(page.OverallBar().value(), 25);
}

TEST_F(StatusPageTest, CurrentFileLabelsAndPercent) {
  struct Case {
    const char* path;
    int phase;
    int percent;
    const char* label;
  } cases[] = {
      {"/home/u/a.txt", 1, 10, "Copying File:"},     {"/home/u/a.txt", 2, 10, "Preparing File:"},
      {"/home/u/b.txt", 3, 10, "Uploading File:"},   {"/home/u/c.txt", 0, 97, "Uploading File:"},
      {"/home/u/c.txt", 0, 95, "Preparing File:"},   {"", 0, 5, "No File in Progress:"},
  };
  for (const Case& c : cases) {
    page.SetBackupStats(Stats(100, 50, c.path, c.phase, c.percent));
    EXPECT_EQ(page.CurrentFileLabel(), QString::fromUtf8(c.label)) << c.path << " " << c.phase << " " << c.percent;
    EXPECT_EQ(page.CurrentPercentText(), QString::asprintf("%d%% Complete", c.percent));
  }
  EXPECT_EQ(page.CurrentFileText(), QStringLiteral("None"));

  // A new file at 0 % right after another at 0 %: the one before is shown done.
  page.SetBackupStats(Stats(100, 50, "/home/u/d.txt", 2, 0));
  page.SetBackupStats(Stats(100, 50, "/home/u/e.txt", 2, 0));
  EXPECT_EQ(page.GetCurrentPercent(), 100);
  EXPECT_EQ(page.CurrentBar().value(), 100);
  page.SetBackupStats(Stats(100, 50, "/home/u/e.txt", 2, 0));
  EXPECT_EQ(page.GetCurrentPercent(), 0);

  const std::string longPath = "/home/u/" + std::string(300, 'x') + ".txt";
  page.SetBackupStats(Stats(100, 50, longPath, 3, 40));
  const QString shown = page.CurrentFileText();
  const int keep = page.LongestFileText() / 2 - 1;
  EXPECT_EQ(shown, ShortenPath(QString::fromStdString(longPath), page.LongestFileText()));
  EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/u/xx")));
  EXPECT_TRUE(shown.endsWith(QStringLiteral("xx.txt")));
  EXPECT_EQ(shown.size(), 2 * keep + 4);
  CheckWindow(page, QStringLiteral("status-page"));
}

TEST_F(StatusPageTest, StateActiveSuspendedOrUpgradeRequired) {
  EXPECT_EQ(page.StateText(), QStringLiteral("Active"));
  EXPECT_FALSE(page.StateIsAlert());
  settings.bSuspended = 1;
  settings.ResumeTime = 1700000000;
  EXPECT_EQ(page.StateText(), FormatLocalTime(1700000000, "Suspended: Will resume at %c"));
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Suspended: Will resume at ")));
  EXPECT_TRUE(page.StateIsAlert());
  CheckWindow(page, QStringLiteral("status-page-suspended"));
  page.SetUpgradeRequired(1);
  EXPECT_EQ(page.StateText(), QStringLiteral("Software Upgrade Required")) << "the upgrade wins over suspension";
}

TEST_F(StatusPageTest, EveryStateFitsItsPlaceWhole) {
  settings.bSuspended = 1;
  settings.ResumeTime = 1700000000;
  EXPECT_TRUE(page.StateTextFits()) << page.StateText().toStdString();
  page.SetServiceRunning(false);
  EXPECT_TRUE(page.StateIsAlert());
  EXPECT_TRUE(page.StateTextFits()) << page.HintText().toStdString();
  CheckWindow(page, QStringLiteral("status-page-no-service"));
}

TEST_F(StatusPageTest, WithoutTheServiceNoLastCountsShow) {
  page.SetBackupStats(Stats(200, 100, "/home/u/a.txt", 3, 40));
  page.SetServiceRunning(false);
  const std::pair<QString, QString> shown[] = {
      {page.FilesBackedUpText(), QStringLiteral("-")}, {page.FilesAwaitingText(), QStringLiteral("-")},
      {page.StorageText(), QStringLiteral("-")},       {page.OverallText(), QStringLiteral("-")},
      {page.CurrentFileText(), QStringLiteral("None")}, {page.CurrentFileLabel(), QStringLiteral("No File in Progress:")},
      {page.StateText(), QStringLiteral("The backup service is not running")},
  };
  for (const auto& [text, expected] : shown) EXPECT_EQ(text, expected);
  EXPECT_EQ(page.OverallBar().value(), 0);
  page.SetServiceRunning(true);
  EXPECT_EQ(page.FilesBackedUpText(), QStringLiteral("30"));
  EXPECT_EQ(page.OverallBar().value(), 50);
  EXPECT_TRUE(page.HintText().isEmpty());
}

// A suspension, an upgrade required or a missing service is what the user must know first; the
// first walk stands still while backup is suspended.
TEST_F(StatusPageTest, TheFirstWalkGivesWayToStatesTheUserMustActOn) {
  BackupStats walking = Stats(0, 0);
  walking.scanState = 101;
  walking.scanFiles = 7;
  walking.scanFolder = "/home/u/";
  page.SetBackupStats(walking);
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Looking for files to back up")));
  settings.bSuspended = 1;
  settings.ResumeTime = 1700000000;
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Suspended: Will resume at ")));
  EXPECT_TRUE(page.HintText().isEmpty());
  settings.bSuspended = 0;
  page.SetUpgradeRequired(1);
  EXPECT_EQ(page.StateText(), QStringLiteral("Software Upgrade Required"));
  page.SetServiceRunning(false);
  EXPECT_FALSE(page.IsFirstScan());
  EXPECT_EQ(page.StateText(), QStringLiteral("The backup service is not running"));
  EXPECT_EQ(page.OverallText(), QStringLiteral("-"));
}

TEST_F(StatusPageTest, HiddenPageKeepsValuesAndShowsThemLater) {
  page.hide();
  page.SetBackupStats(Stats(200, 100));
  EXPECT_NE(page.OverallBar().value(), 50) << "a hidden page does not move its bars";
  page.show();
  EXPECT_EQ(page.OverallBar().value(), 50);
}

}  // namespace
