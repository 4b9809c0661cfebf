/*
 * Drives a single status page widget directly, without a service: tests hand it made-up counts,
 * service states and settings and read back the labels, bars and hints it would show. Counts and
 * service state are handed over by calls and stay in force until the next such call, so the order
 * of calls within a test matters. Suspension is different: tests write it straight into the shared
 * settings, and the page's next answer already follows it. The expected texts also fix which state
 * wins when several hold at once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TrayTestSupport.h"
#include "tray/CStatusPropPage.h"
#include "tray/TrayText.h"

using namespace qb::test;

namespace {

// The counts are the same in every result: 40 files, 10 of them ready and awaiting backup, which
// the page shows as 30 backed up. A test that needs other counts changes the returned struct
// before handing it over.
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
    // The page has to be visible before bar values can be checked, as a hidden page stores new
    // counts without moving its bars.
    page.resize(640, 400);
    page.show();
  }
  // Keep this above page: members are built in this order and page is constructed from it. Tests
  // change its fields later and expect the page to follow without being told.
  UserSettings settings;
  CStatusPropPage page{settings};
};

TEST_F(StatusPageTest, CountsStorageAndOverallProgress) {
  BackupStats nothing = Stats(0, 0);
  // With the 10 pending files left in, the same zero bytes would read 0%, as the first row below
  // shows.
  nothing.pendingReady = 0;
  page.SetBackupStats(nothing);
  EXPECT_EQ(page.OverallText(), QStringLiteral("100% of the bytes backed up")) << "nothing to back up is all done";
  // Files that await backup are not done, whatever their share of the bytes.
  struct Awaiting {
    int64_t total, backedUp;
    // Bytes alone do not decide the percentage. With 10 files pending, 0 of 0 bytes is 0%, and
    // 5000 of 5000 is held at 99% until no file is left.
    const char* text;
  } awaiting[] = {{0, 0, "0% of the bytes backed up"}, {5000, 5000, "99% of the bytes backed up"}};
  for (const Awaiting& a : awaiting) {
    page.SetBackupStats(Stats(a.total, a.backedUp));
    EXPECT_EQ(page.OverallText(), QString::fromUtf8(a.text)) << a.total;
  }
  page.SetBackupStats(Stats(0, 0));
  EXPECT_EQ(page.FilesBackedUpText(), QStringLiteral("30"));
  EXPECT_EQ(page.FilesAwaitingText(), QStringLiteral("10"));
  BackupStats delayed = Stats(0, 0);
  // Both kinds of pending files count: 10 ready + 5 waiting = 15 awaiting, and 40 - 15 = 25 backed
  // up.
  delayed.pendingWaiting = 5;
  page.SetBackupStats(delayed);
  EXPECT_EQ(page.FilesAwaitingText(), QStringLiteral("15")) << "files waiting for their delay await backup too";
  EXPECT_EQ(page.FilesBackedUpText(), QStringLiteral("25"));

  // 99999999 / 1048576 = 95.367 MB. The share is 24.99999975%, which is cut to 24 and not rounded
  // up to 25.
  page.SetBackupStats(Stats(400000000, 99999999));
  EXPECT_EQ(page.StorageText(), QStringLiteral("95.367 MB"));
  EXPECT_EQ(page.OverallText(), QStringLiteral("24% of the bytes backed up"));
  EXPECT_EQ(page.OverallBar().value(), 24);
  // One byte more changes both texts: from 100000000 bytes on the unit is GB, still divided by
  // 1024 three times (0.0931), and the share is exactly 25%.
  page.SetBackupStats(Stats(400000000, 100000000));
  EXPECT_EQ(page.StorageText(), QStringLiteral("0.093 GB"));
  EXPECT_EQ(page.OverallBar().value(), 25);
  // Below a megabyte a unit that shows what is stored, not "0.000 MB".
  const std::pair<int64_t, const char*> small[] = {
      {26, "26 bytes"}, {20480, "20.0 kB"}, {1048576, "1.000 MB"}};
  // 20480 / 1024 gives 20.0 with one decimal in kB, while 1048576 bytes, exactly 1024 * 1024, is
  // the first of these values to be shown in MB, with three decimals.
  for (const auto& [bytes, text] : small) {
    page.SetBackupStats(Stats(400000000, bytes));
    EXPECT_EQ(page.StorageText().toStdString(), text) << bytes;
  }
}

// Files awaiting backup that are not due yet are counted with a word of why, under the count.
TEST_F(StatusPageTest, AwaitingFilesNotDueYetAreSaidToWaitAndWhy) {
  page.SetServiceState(ServiceState::kRunning);
  // Ten files are pending here, but all are ready. Only pendingWaiting brings up the explanation.
  page.SetBackupStats(Stats(0, 0));
  EXPECT_TRUE(page.AwaitingWhyText().isEmpty()) << "all due";
  BackupStats restored = Stats(0, 0);
  restored.pendingWaiting = 3;
  // Each wait is named as it holds: the delay after a change (none when it is 0), the
  // servers' interval after a backup when the service tells it, a restored copy's day.
  const struct {
    // Goes into the settings as the delay after a change, while intervalSecs comes with the
    // counts. A zero in either must drop its clause from the sentence, not print "waits 0".
    // Intervals are put in words: 86400 seconds is 1 day, 7200 is 2 hours, and 90 is 2 minutes,
    // not cut to 1.
    int minutes;
    int32_t intervalSecs;
    const char* said;
    const char* unsaid;
  } rows[] = {
      {10, 0, "a change waits 10 minutes,", "after its backup"},
      {1, 0, "a change waits 1 minute,", "after its backup"},
      {0, 86400, ": a backed-up file 1 day after its backup,", "a change waits"},
      {10, 7200, "a change waits 10 minutes, a backed-up file 2 hours after its backup,", "waits 0"},
      {5, 90, "a backed-up file 2 minutes after its backup", "waits 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.said);
    settings.FileDebounceTime = row.minutes;
    restored.minIntervalSecs = row.intervalSecs;
    page.SetBackupStats(restored);
    const QString why = page.AwaitingWhyText();
    // The 3 is pendingWaiting alone, though 13 files await backup in all.
    EXPECT_TRUE(why.startsWith(QStringLiteral("3 of them not due yet"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromUtf8(row.said))) << why.toStdString();
    EXPECT_FALSE(why.contains(QString::fromUtf8(row.unsaid))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("a file restored elsewhere a day"))) << why.toStdString();
    for (int width : {640, 560}) {
      page.resize(width, 400);
      // Lets the layout take up the new width first; otherwise the fit would be measured against
      // the old size.
      QCoreApplication::processEvents();
      EXPECT_TRUE(page.AwaitingWhyFits()) << width;
    }
  }
  CheckWindow(page, QStringLiteral("status-page-not-due-yet"));
  page.SetServiceState(ServiceState::kNotRunning);
  EXPECT_TRUE(page.AwaitingWhyText().isEmpty()) << "no counts, no word of them";
}

TEST_F(StatusPageTest, CurrentFileLabelsAndPercent) {
  // Phases 1, 2 and 3 name the step themselves. Phase 0 does not, so the percentage decides: 97
  // reads as uploading and 95 as preparing. An empty path overrides both.
  struct Case {
    const char* path;
    int phase;
    int percent;
    const char* label;
  } cases[] = {
      {"/home/u/a.txt", 1, 10, "Copying File:"},     {"/home/u/a.txt", 2, 10, "Preparing File:"},
      {"/home/u/b.txt", 3, 10, "Uploading File:"},   {"/home/u/c.txt", 0, 97, "Uploading File:"},
      {"/home/u/c.txt", 0, 95, "Preparing File:"},   {"", 0, 5, "No File in Progress:"},
      // A phase left from the last file without a file: nothing is in progress.
      {"", 1, 100, "No File in Progress:"},
  };
  for (const Case& c : cases) {
    page.SetBackupStats(Stats(100, 50, c.path, c.phase, c.percent));
    EXPECT_EQ(page.CurrentFileLabel(), QString::fromUtf8(c.label)) << c.path << " " << c.phase << " " << c.percent;
    EXPECT_EQ(page.CurrentPercentText(), *c.path ? QString::asprintf("%d%% Complete", c.percent) : QString());
  }
  // The last row is still in force: no path, but phase 1 and 100%. The bar must stand at 0 all the
  // same.
  EXPECT_EQ(page.CurrentFileText(), QStringLiteral("None"));
  EXPECT_EQ(page.CurrentBar().value(), 0);
  CheckWindow(page, QStringLiteral("status-page-no-file"));

  // A new file at 0 % right after another at 0 %: the one before is shown done.
  page.SetBackupStats(Stats(100, 50, "/home/u/d.txt", 2, 0));
  page.SetBackupStats(Stats(100, 50, "/home/u/e.txt", 2, 0));
  EXPECT_EQ(page.GetCurrentPercent(), 100);
  EXPECT_EQ(page.CurrentBar().value(), 100);
  // The same file reported again at 0% now shows its real value, so the 100 lasts for one update
  // only.
  page.SetBackupStats(Stats(100, 50, "/home/u/e.txt", 2, 0));
  EXPECT_EQ(page.GetCurrentPercent(), 0);

  // 312 characters, well over what the page shows. The middle is dropped so that both the folder
  // and the file's ending stay readable: keep characters from each end and four more between them.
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
  // The date depends on locale and time zone, so the expected text is made by the same formatter.
  // The next check pins the fixed wording on its own.
  EXPECT_EQ(page.StateText(), FormatLocalTime(1700000000, "Suspended: Will resume at %c"));
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Suspended: Will resume at ")));
  EXPECT_TRUE(page.StateIsAlert());
  CheckWindow(page, QStringLiteral("status-page-suspended"));
  // bSuspended is still 1 here, so both states hold at once.
  page.SetUpgradeRequired(1);
  EXPECT_EQ(page.StateText(), QStringLiteral("Software Upgrade Required")) << "the upgrade wins over suspension";
}

TEST_F(StatusPageTest, EveryStateFitsItsPlaceWhole) {
  // The suspended text carries a whole date and time, so its fit is checked as well as that of the
  // service states below.
  settings.bSuspended = 1;
  settings.ResumeTime = 1700000000;
  EXPECT_TRUE(page.StateTextFits()) << page.StateText().toStdString();
  const std::pair<ServiceState, const char*> states[] = {
      {ServiceState::kNotRunning, "status-page-no-service"},
      {ServiceState::kNotResponding, "status-page-not-responding"},
      {ServiceState::kServersUnreachable, "status-page-no-servers"},
  };
  for (const auto& [state, picture] : states) {
    page.SetServiceState(state);
    EXPECT_TRUE(page.StateIsAlert());
    EXPECT_TRUE(page.StateTextFits()) << page.StateText().toStdString() << " " << page.HintText().toStdString();
    CheckWindow(page, QString::fromUtf8(picture));
  }
}

TEST_F(StatusPageTest, WithoutAnswersNoLastCountsShowWithoutServersTheyDo) {
  struct Case {
    ServiceState state;
    const char* state_text;
    bool counts;
  } cases[] = {
      {ServiceState::kNotRunning, "The backup service is not running", false},
      {ServiceState::kNotResponding, "The backup service is not responding", false},
      {ServiceState::kServersUnreachable, "Cannot reach the backup servers", true},
  };
  for (const Case& c : cases) {
    // Each round starts again from a running service with fresh counts, so dashes left by the
    // round before cannot pass for this round's result.
    page.SetServiceState(ServiceState::kRunning);
    page.SetBackupStats(Stats(200, 100, "/home/u/a.txt", 3, 40));
    // Counts stay when only the servers are out of reach, as the service itself still answers. In
    // the other two states nobody vouches for them, so dashes and an empty bar replace 30 files
    // and 50%.
    page.SetServiceState(c.state);
    EXPECT_EQ(page.StateText(), QString::fromUtf8(c.state_text));
    EXPECT_FALSE(page.HintText().isEmpty());
    EXPECT_EQ(page.FilesBackedUpText(), c.counts ? QStringLiteral("30") : QStringLiteral("-"));
    EXPECT_EQ(page.OverallText(), c.counts ? QStringLiteral("50% of the bytes backed up") : QStringLiteral("-"));
    EXPECT_EQ(page.CurrentFileLabel(), c.counts ? QStringLiteral("Uploading File:") : QStringLiteral("No File in Progress:"));
    EXPECT_EQ(page.OverallBar().value(), c.counts ? 50 : 0);
  }
  page.SetServiceState(ServiceState::kRunning);
  EXPECT_EQ(page.FilesBackedUpText(), QStringLiteral("30"));
  EXPECT_EQ(page.OverallBar().value(), 50);
  EXPECT_TRUE(page.HintText().isEmpty());
  EXPECT_EQ(page.StateText(), QStringLiteral("Active"));
}

// A suspension, an upgrade required or a missing service is what the user must know first; the
// first walk stands still while backup is suspended.
TEST_F(StatusPageTest, TheFirstWalkGivesWayToStatesTheUserMustActOn) {
  BackupStats walking = Stats(0, 0);
  // 101 marks the first walk as still going on; the page then shows the walk in place of "Active".
  walking.scanState = 101;
  walking.scanFiles = 7;
  walking.scanFolder = "/home/u/";
  page.SetBackupStats(walking);
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Looking for files to back up")));
  settings.bSuspended = 1;
  settings.ResumeTime = 1700000000;
  EXPECT_TRUE(page.StateText().startsWith(QStringLiteral("Suspended: Will resume at ")));
  // The walk's folder is still in the stored counts but must not show as a hint while backup is
  // suspended.
  EXPECT_TRUE(page.HintText().isEmpty());
  settings.bSuspended = 0;
  page.SetUpgradeRequired(1);
  EXPECT_EQ(page.StateText(), QStringLiteral("Software Upgrade Required"));
  // The upgrade is still required and scanState still 101, yet the missing service wins over both.
  // Together with the suspension test the order is: no service, upgrade, suspension, first walk.
  page.SetServiceState(ServiceState::kNotRunning);
  EXPECT_FALSE(page.IsFirstScan());
  EXPECT_EQ(page.StateText(), QStringLiteral("The backup service is not running"));
  EXPECT_EQ(page.OverallText(), QStringLiteral("-"));
}

TEST_F(StatusPageTest, HiddenPageKeepsValuesAndShowsThemLater) {
  page.hide();
  page.SetBackupStats(Stats(200, 100));
  EXPECT_NE(page.OverallBar().value(), 50) << "a hidden page does not move its bars";
  // Showing the page is enough: the stored 100 of 200 bytes reach the bar without another
  // SetBackupStats.
  page.show();
  EXPECT_EQ(page.OverallBar().value(), 50);
}

}  // namespace
