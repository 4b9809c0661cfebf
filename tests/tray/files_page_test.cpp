/*
 * Tests the page that lists the backed up files, from loading to the commands on a single file.
 * Activating the page asks the service for a copy of its catalogue; the reply names a file, which
 * the page loads, sorts and shows, and leaving the page drops it. The tests write that file
 * themselves, so its rows are the source of the texts, orders and menus they expect. The later
 * tests cover a reply that never comes, a damaged copy, sorting and searching, and the requests
 * and notices of the menu commands.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tray/CFilesPropPage.h"
#include "tray/CMessageBoxNoShow.h"
#include "tray/TrayClock.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayService.h"
#include "tray/TrayText.h"

using namespace qb::test;

namespace {

// The request for a copy of the catalogue; its reply carries the path of the file to load.
constexpr int kRequestCopy = 45;

// Puts a visible page over a catalogue of four files that between them cover the three states
// shown as Awaiting, Backed Up and Error. The page is not activated here, so a test can still
// change the catalogue or the reply first.
class FilesPageTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    SetServiceAdminForTest(true);
    copy = dir.File("BackupData1.dat3");
    // The second value is the state: 1 Awaiting, 2 Backed Up, 3 Error. The fourth is the size in
    // bytes, and the last two are the times of the last and the next backup, where 0 shows as
    // Never and Up to date. The rows are written out of path order.
    ASSERT_TRUE(WriteCatalogFile(copy, {
        {"/home/u/Docs/x.txt", 2, 0, 3145728, {1700000000}, 1700000100, 0},
        {"/home/u/b.bin", 1, 0, 20480, {1700000000}, 0, 1700003600},
        {"/home/u/a.txt", 3, 0, 3221225472, {1700000000}, 1700000200, 1700000300},
        {"/srv/data/c.dat", 2, 0, 5, {1700000000}, 1700000300, 0},
    }));
    fake.SetReply(kRequestCopy, {copy});
    page = std::make_unique<CFilesPropPage>(sink);
    page->resize(700, 400);
    page->show();
  }
  void TearDown() override {
    // The page is destroyed while the sink and the scripted service of the base fixture still
    // exist.
    page.reset();
    SetServiceAdminForTest(std::nullopt);
    // The show-once answers given here must not reach other tests of this program.
    RemoveTree(qb::platform::UserConfigDir() + "quilletbackup/registry/HKCU/Software/QuilletBackup/Client/NoShow");
    ServiceFixture::TearDown();
  }

  // Activates the page and waits for the copy to be loaded.
  void Activate() {
    page->OnSetActive();
    // A failed ASSERT leaves only this helper; the calling test goes on, with an empty list.
    ASSERT_TRUE(PumpUntil([&] { return page->HasFileList(); }));
  }
  QString Cell(int row, int column) {
    return page->GetModel().data(page->GetModel().index(row, column)).toString();
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (int row = 0; row < page->GetModel().GetViewCount(); ++row) paths.push_back(Cell(row, 0).toStdString());
    return paths;
  }
  // Gives the row in the order shown at present, or -1 when the path is not listed. Sorting and
  // searching move rows, so a result must not be kept across them.
  int RowOf(const std::string& path) {
    for (int row = 0; row < page->GetModel().GetViewCount(); ++row) {
      if (Cell(row, 0).toStdString() == path) return row;
    }
    return -1;
  }

  TempDir dir;
  std::string copy;
  std::unique_ptr<CFilesPropPage> page;
};

TEST_F(FilesPageTest, ActivationLoadsAFreshCopyAndShowsItsFiles) {
  TraceCapture trace;
  Activate();
  EXPECT_EQ(fake.Count(kRequestCopy), 1u);
  EXPECT_FALSE(page->IsWaiting());
  EXPECT_TRUE(trace.Contains("CFilePropPage::LoadFileList() Load Time:"));
  EXPECT_TRUE(trace.Contains("CFilePropPage::Sort() Sort Time:"));
  // By character codes the capital D, 68, would come before a, 97, and put Docs first.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/a.txt", "/home/u/b.bin", "/home/u/Docs/x.txt", "/srv/data/c.dat"}))
      << "ordered by path without regard to case";

  const int docs = RowOf("/home/u/Docs/x.txt");
  // Sizes in the unit that fits them.
  const std::pair<const char*, const char*> sizes[] = {
      {"/home/u/Docs/x.txt", "3.0 MB"}, {"/home/u/b.bin", "20.0 kB"}, {"/home/u/a.txt", "3.0 GB"}, {"/srv/data/c.dat", "5 bytes"}};
  // The units step by 1024: 3145728 is 3 * 1048576, 20480 is 20 * 1024 and 3221225472 is 3 *
  // 1073741824. Below 1024 the count is shown without decimals.
  for (const auto& [path, size] : sizes) {
    EXPECT_EQ(Cell(RowOf(path), CFilesPropPage::kColSize).toStdString(), size) << path;
  }
  EXPECT_EQ(Cell(docs, CFilesPropPage::kColStatus), QStringLiteral("Backed Up"));
  // The expected text comes from the same formatting in local time, so the test holds in whatever
  // time zone it runs.
  EXPECT_EQ(Cell(docs, CFilesPropPage::kColLastBackup), FormatLocalTime(1700000100, "%m/%d/%Y %H:%M"));
  EXPECT_EQ(Cell(docs, CFilesPropPage::kColNextBackup), QStringLiteral("Up to date"));
  const int waiting = RowOf("/home/u/b.bin");
  EXPECT_EQ(Cell(waiting, CFilesPropPage::kColStatus), QStringLiteral("Awaiting"));
  EXPECT_EQ(Cell(waiting, CFilesPropPage::kColLastBackup), QStringLiteral("Never"));
  EXPECT_EQ(Cell(RowOf("/home/u/a.txt"), CFilesPropPage::kColStatus), QStringLiteral("Error"));
  EXPECT_FALSE(page->GetModel().data(page->GetModel().index(waiting, 0), Qt::DecorationRole).isNull());
  CheckWindow(*page, QStringLiteral("files-page"));
  // The paths get what the small columns leave, also when the page grows, and those show
  // their texts whole.
  page->resize(1200, 400);
  // Widths are read only after pending events have run, so that a layout put off by the resize is
  // done.
  QCoreApplication::processEvents();
  const QTableView& list = page->GetList();
  EXPECT_GE(list.columnWidth(CFilesPropPage::kColFile) * 2, list.horizontalHeader()->width()) << "at least half";
  for (int column = CFilesPropPage::kColSize; column < CFilesPropPage::kColumnCount; ++column) {
    const QString heading = page->GetModel().headerData(column, Qt::Horizontal).toString();
    EXPECT_GT(list.columnWidth(column), list.horizontalHeader()->fontMetrics().horizontalAdvance(heading)) << column;
    EXPECT_GT(list.columnWidth(column), list.fontMetrics().horizontalAdvance(Cell(docs, column))) << column;
  }

  page->OnKillActive();
  EXPECT_FALSE(page->HasFileList()) << "leaving the page frees the copy";
  EXPECT_EQ(page->GetModel().GetViewCount(), 0);
}

// A file that waits shows when it goes up: the time the server's bounds set, or now once that
// time has passed.
TEST_F(FilesPageTest, TheNextBackupShownIsNeverATimeAlreadyPast) {
  constexpr int64_t kNow = 1800000000;
  TrayClock::SetForTest([] { return kNow; });
  // A destructor restores the system clock even when an ASSERT returns from the test early; the
  // replaced clock would otherwise stay for the tests that follow.
  struct SystemClockAgain {
    ~SystemClockAgain() { TrayClock::SetForTest(nullptr); }
  } systemClockAgain;
  // Overwrites the rows of SetUp before the page is activated; the scripted reply still names the
  // same path.
  ASSERT_TRUE(WriteCatalogFile(copy, {
      {"/home/u/waits.txt", 1, 0, 10, {1700000000}, 1700000100, kNow + 86400},
      {"/home/u/due.txt", 1, 0, 10, {1700000000}, 1700000100, 1700000200},
  }));
  Activate();
  // One day ahead of kNow is shown unchanged, while 1700000200, which lies 99999800 s before kNow,
  // is shown as kNow itself.
  EXPECT_EQ(Cell(RowOf("/home/u/waits.txt"), CFilesPropPage::kColNextBackup),
            FormatLocalTime(kNow + 86400, "%m/%d/%Y %H:%M"));
  EXPECT_EQ(Cell(RowOf("/home/u/due.txt"), CFilesPropPage::kColNextBackup), FormatLocalTime(kNow, "%m/%d/%Y %H:%M"));
}

TEST_F(FilesPageTest, ASecondRequestWhileWaitingIsRefused) {
  fake.SetNoReply(kRequestCopy);
  TraceCapture trace;
  // -2 says that the request went out and the list is still to come; -1, below, that the call was
  // turned away because one is pending.
  EXPECT_EQ(page->LoadFileList(0), -2);
  EXPECT_TRUE(page->IsWaiting());
  EXPECT_EQ(page->LoadFileList(0), -1);
  EXPECT_TRUE(trace.Contains("CFilePropPage::LoadFileList() called while waiting for list from service..."));
  // The first request must have arrived before the count means anything, as sending does not wait
  // for the service.
  ASSERT_TRUE(fake.WaitFor(kRequestCopy, 1));
  EXPECT_EQ(fake.Count(kRequestCopy), 1u);
}

TEST_F(FilesPageTest, WithoutAReplyTheServicesThirdCopyIsLoaded) {
  fake.SetNoReply(kRequestCopy);
  ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::ProductDataDir()));
  // The fallback copy has a fixed place outside the temporary folder, so the folder may have to be
  // made first and the file is removed by hand at the end. Left behind, it could be loaded by a
  // later test.
  ASSERT_TRUE(WriteCatalogFile(CFilesPropPage::FallbackCopyPath(), {{"/home/u/only.txt"}}));
  TraceCapture trace;
  page->OnSetActive();
  ASSERT_TRUE(fake.WaitFor(kRequestCopy, 1));
  page->OnTimer(CFilesPropPage::kWaitTimer);  // what timer 4 does after 2000 ms
  EXPECT_TRUE(trace.Contains("CFilePropPage::LoadFileList() TimeoutHit - loading anyway"));
  // Without a reply there is no path, and that is what sends the page to the fallback copy.
  EXPECT_TRUE(trace.Contains("CFilePropPage::LoadFileList() Got empty path from service"));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/home/u/only.txt"});
  std::remove(CFilesPropPage::FallbackCopyPath().c_str());
}

TEST_F(FilesPageTest, ADamagedCopyLeavesTheListEmptyWithoutAskingAgain) {
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows: joined, \xBF101 would be read as a single character.
  ASSERT_TRUE(WriteTextFile(copy, "\xEF\xBB\xBF" "101\r\n<\r\n/\r\nbroken|1\r\n"));
  TraceCapture trace;
  page->OnSetActive();
  // The copy is cut inside its folders: what stands before the cut loads, here no file.
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("CFilePropPage::LoadFileList() Load Time"); }));
  EXPECT_TRUE(trace.Contains("is cut short")) << trace.Text();
  EXPECT_EQ(page->GetModel().GetViewCount(), 0);
  EXPECT_FALSE(page->IsWaiting());
  // A second request that the failed load had queued would get its chance to go out before the
  // count.
  QCoreApplication::processEvents();
  EXPECT_EQ(fake.Count(kRequestCopy), 1u);
}

TEST_F(FilesPageTest, HeaderClicksToggleTheOrderAndSearchNarrowsIt) {
  Activate();
  // The sizes run 5, 20480, 3145728, 3221225472, compared as numbers and not by the text of the
  // cells, where 20.0 kB would come before 5 bytes.
  page->OnHdnItemClick(CFilesPropPage::kColSize);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/srv/data/c.dat", "/home/u/b.bin", "/home/u/Docs/x.txt", "/home/u/a.txt"}))
      << "the first click on Size sorts ascending";
  page->OnHdnItemClick(CFilesPropPage::kColSize);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/home/u/a.txt", "/home/u/Docs/x.txt", "/home/u/b.bin", "/srv/data/c.dat"}));
  // Another column starts ascending again, although Size was left descending; b.bin has 0 as its
  // last backup, the smallest value.
  page->OnHdnItemClick(CFilesPropPage::kColLastBackup);
  EXPECT_EQ(Paths().front(), "/home/u/b.bin") << "Never first";

  // Setting the text narrows the list at once. It matches any part of the path without regard to
  // case, so docs finds the Docs folder and HOME/U/ the three files below /home/u.
  page->GetSearch().setText(QStringLiteral("docs"));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/home/u/Docs/x.txt"});
  page->GetSearch().setText(QStringLiteral("HOME/U/"));
  EXPECT_EQ(Paths().size(), 3u);
  page->OnBnClickedClearSearch();
  EXPECT_EQ(Paths().size(), 4u);
  EXPECT_TRUE(page->GetSearch().text().isEmpty());
}

TEST_F(FilesPageTest, ContextMenuOffersWhatTheFileNeeds) {
  Activate();
  // Collects the command numbers the menu entries carry, in menu order; no entries when the page
  // offers no menu for the row.
  const auto commands = [&](int row) {
    QMenu menu;
    std::vector<int> ids;
    if (!page->FillContextMenu(menu, row)) return ids;
    for (QAction* action : menu.actions()) ids.push_back(action->data().toInt());
    return ids;
  };
  using P = CFilesPropPage;
  // The state decides: Awaiting adds ASAP, Error adds both retry and ASAP, and the two exclusions
  // are there in all three cases.
  EXPECT_EQ(commands(RowOf("/home/u/Docs/x.txt")), (std::vector<int>{P::kCmdDontBackup, P::kCmdDontBackupType}))
      << "a backed-up file: neither retry nor ASAP";
  EXPECT_EQ(commands(RowOf("/home/u/b.bin")),
            (std::vector<int>{P::kCmdDontBackup, P::kCmdBackupAsap, P::kCmdDontBackupType}));
  EXPECT_EQ(commands(RowOf("/home/u/a.txt")),
            (std::vector<int>{P::kCmdDontBackup, P::kCmdRetryBackup, P::kCmdBackupAsap, P::kCmdDontBackupType}));
  EXPECT_TRUE(commands(99).empty()) << "below the last row: no menu";
  // The commands the file manager offers too say what it says.
  QMenu all;
  ASSERT_TRUE(page->FillContextMenu(all, RowOf("/home/u/a.txt")));
  std::vector<std::string> texts;
  for (QAction* action : all.actions()) texts.push_back(action->text().toStdString());
  EXPECT_EQ(texts, (std::vector<std::string>{"Don't back up this file", "Retry the backup",
                                             "Back up this file as soon as possible",
                                             "Don't back up files of this type"}));

  // Rights are looked at when a menu is filled, so the same page follows the change. The entry for
  // the file type, last in the lists above, stays in the menu but is disabled.
  SetServiceAdminForTest(false);
  QMenu menu;
  ASSERT_TRUE(page->FillContextMenu(menu, 0));
  EXPECT_FALSE(menu.actions().back()->isEnabled()) << "file types are the service's admin rules";
}

TEST_F(FilesPageTest, CommandsSendTheirRequestAndShowTheNoticeOnce) {
  Activate();
  const int row = RowOf("/home/u/a.txt");
  // Pairs each menu command with the number of the request it must send and the notice it must
  // show.
  struct Case {
    int command;
    int32_t request;
    const char* notice;
  } cases[] = {{CFilesPropPage::kCmdDontBackup, 9, "File will be removed from backup."},
               {CFilesPropPage::kCmdRetryBackup, 40, "File will be retried in a moment."},
               {CFilesPropPage::kCmdBackupAsap, 12, "File will be backed up ASAP."},
               {CFilesPropPage::kCmdDontBackupType, 11, "Files of this type will not be backed up."}};
  for (const Case& c : cases) {
    std::vector<QString> texts;
    DialogScript script([&](QDialog& dialog) {
      for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts.push_back(label->text());
      }
      // The tick is remembered per notice: it silences the repeat of this command below, yet the
      // next command's notice still appears.
      dialog.findChild<QCheckBox*>()->setChecked(true);  // don't show it again
      dialog.accept();
    });
    page->RunCommand(c.command, row);
    // Stops here if nothing arrived, since back() below needs at least one received request.
    ASSERT_TRUE(fake.WaitFor(c.request, 1)) << c.command;
    EXPECT_EQ(std::get<std::string>(fake.Received(c.request).back().items.at(0)), "/home/u/a.txt");
    EXPECT_NE(std::find(texts.begin(), texts.end(), QString::fromUtf8(c.notice)), texts.end()) << c.command;
    page->RunCommand(c.command, row);
    EXPECT_EQ(script.Titles().size(), 1u) << "the notice shows once";
  }

  // The ASAP notice was silenced in the loop above, but the message that the service cannot be
  // reached still appears, in place of the notice.
  Disconnect();
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) {
    boxes.push_back(static_cast<QMessageBox&>(dialog).text());
    dialog.accept();
  });
  page->RunCommand(CFilesPropPage::kCmdBackupAsap, row);
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});
}

}  // namespace
