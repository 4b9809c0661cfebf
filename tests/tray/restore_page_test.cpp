/*
 * Drives the tray's Restore page and its wizard against a fake service and checks both what the
 * user is shown and which requests arrive. A test passes a drive function to Run, which opens the
 * wizard from the page. The script made by Answer then handles the dialogs that open on the way:
 * it waits out the connecting dialog, hands the wizard to the drive, and records message boxes and
 * folder choosers. Run ends by sending a marker request and waiting for it, so that the restore
 * requests it returns are complete. The listing file, the boxes and the fake's record are shared
 * by all runs of one test, so a test with several runs clears or rewrites them in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <atomic>
#include <thread>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CFinishedRestoringDlg.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"
#include "tray/CRestoreModeNoticeDlg.h"
#include "tray/CRestorePropPage.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayText.h"
#include "tray/UserFolders.h"

using namespace qb::test;

namespace {

// The message types are the numbers the fake service records and answers by. The listing request
// carries one int32: 0 for the plain listing, 1 for the one with older versions.
constexpr int kRequestListing = 13;
constexpr int kRestoreFile = 15;
constexpr int kRestorePath = 16;
constexpr int kCancelRestore = 24;
// RequestBackupStats sends this type. No test looks at its content; its arrival shows that what
// was sent earlier has arrived too.
constexpr int kMarker = 18;
// The question Finish asks after its request, to learn whether the service has handled it.
constexpr int kStatusQuery = 6;

// The one file SetUp lists with three versions, so version tests and single-file tests can share
// it.
const std::string kReport = "/home/tester/Docs/report.txt";
// Expected when the listing request is answered with something that is no listing. A service that
// cannot be reached, and a listing that arrives but cannot be read, have texts of their own.
const QString kConnectionError = QStringLiteral(
    "There was an error communicating with the Quillet Backup servers. Unable to complete the request at this "
    "time. Please check your Internet connection and try again later.");

class RestorePageTest : public ServiceFixture {
 protected:
  // The mode has to be in the welcome before ServiceFixture::SetUp runs, and the page is made
  // last, when the listing and its reply are ready. A derived fixture must therefore set
  // restoreMode before it calls this.
  void SetUp() override {
    if (restoreMode) fake.SetWelcome("guid", 1, CRestorePropPage::kInstallModeRestore, "tester@example.com");
    ServiceFixture::SetUp();
    listing = dir.File("TmpRestoreListing.tmp2");
    // The report's versions stand newest first, and old.txt is the deleted one. The reply set
    // below names this file by path only, so a test can change what the next listing holds by
    // rewriting the file, with no new SetReply.
    ASSERT_TRUE(WriteCatalogFile(listing, {
        {kReport, 2, 0, 400, {1700000300, 1700000200, 1700000100}},
        {"/home/tester/Docs/old.txt", 2, 1, 10},
        {"/home/tester/pics/a.png", 2, 0, 99},
    }));
    fake.SetReply(kRequestListing, {listing});
    page = std::make_unique<CRestorePropPage>(&mainWindow, sink);
    page->resize(620, 380);
    page->show();
  }
  // The page goes first, while the fixture parts it was built on still exist. Clearing the admin
  // override keeps one test's setting from reaching the next.
  void TearDown() override {
    page.reset();
    SetServiceAdminForTest(std::nullopt);
    ServiceFixture::TearDown();
  }

  // Answers the dialogs of a wizard run: the connecting dialog until the listing has come (or
  // cancelled), the wizard by drive, message boxes by recording their text.
  DialogHost::Script Answer(std::function<void(CResWizPropSheet&)> drive) {
    // drive is captured by value because the script is called long after Answer has returned. What
    // drive itself captured by reference must still live while the dialogs run.
    return [this, drive](QDialog& dialog) {
      if (auto* wizard = dynamic_cast<CResWizPropSheet*>(&dialog)) {
        drive(*wizard);
      } else if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
        // One connecting dialog stands for one listing, so this count tells whether the wizard
        // fetched a second one.
        ++connects;
        if (cancelConnect) {
          dialog.reject();
          return;
        }
        // Events have to be pumped here, since the reply that closes the dialog is handled on this
        // same thread.
        PumpUntil([&] { return !dialog.isVisible(); });
      } else if (auto* box = dynamic_cast<QMessageBox*>(&dialog)) {
        boxes.push_back(box->text());
        box->accept();
      } else if (auto* browser = dynamic_cast<QFileDialog*>(&dialog)) {
        browserTitles.push_back(browser->windowTitle());
        browserStarts.push_back(browser->directory().absolutePath());
        browser->setDirectory(QString::fromStdString(browseTo));
        // QFileDialog::accept is protected, while QDialog's is public. The call through the base
        // is virtual and still runs the file dialog's own version.
        static_cast<QDialog*>(browser)->accept();
      }
    };
  }
  // Runs the wizard with drive and returns the restore requests (15 and 16) the service got.
  std::vector<ReceivedMessage> Run(std::function<void(CResWizPropSheet&)> drive) {
    // The script stays in place until Run returns, so that a box opened by the events processed
    // after the wizard is recorded too.
    DialogScript script(Answer(std::move(drive)));
    page->OnBtnRestoreWizard();
    QCoreApplication::processEvents();
    // Messages arrive in order: once a marker sent now has come, so has every request before it.
    const size_t markers = fake.Count(kMarker) + 1;
    // After a test has cut the connection the marker cannot be sent, and waiting for it would only
    // run into the time limit. The requests recorded so far are returned all the same.
    if (service->RequestBackupStats(0) == 0) {
      EXPECT_TRUE(fake.WaitFor(kMarker, markers));
    }
    // The fake's whole record is searched, not just what this run added. A test that calls Run
    // twice and counts requests needs ClearRecord in between.
    std::vector<ReceivedMessage> requests;
    for (const ReceivedMessage& message : fake.Received()) {
      if (message.type == kRestoreFile || message.type == kRestorePath) requests.push_back(message);
    }
    return requests;
  }
  // Selects the row of path on the items page.
  static void SelectItem(CResWizSelectItemsPage& items, const std::string& path) {
    // Rows are matched by full path, as two folders may hold files of the same name. If no row
    // matches, the failure is recorded but the drive goes on with nothing selected.
    for (int row = 0; row < items.GetModel().GetViewCount(); ++row) {
      const CFileItem* item = items.GetModel().GetViewItem(row);
      std::string full = item->GetFullPath();
      if (full == path) {
        items.GetList().selectRow(row);
        return;
      }
    }
    ADD_FAILURE() << "no row " << path;
  }
  // Takes the wizard to its target page with the report chosen, to its own place.
  static void ChooseReportToItsOwnPlace(CResWizPropSheet& wizard) {
    // This reaches the item list only where the wizard opens with one file chosen, as it does
    // outside restore mode. In restore mode all files are preselected and Next would go straight
    // to the target page.
    wizard.next();
    SelectItem(wizard.ItemsPage(), kReport);
    wizard.next();
    wizard.TargetPage().OriginalRadio().setChecked(true);
  }
  // Reads the first column in the order the list shows it, so filtering and sorting are visible in
  // the result. Files appear by bare name, folders by full path.
  static std::vector<std::string> Rows(CResWizSelectItemsPage& items) {
    std::vector<std::string> rows;
    for (int row = 0; row < items.GetModel().GetViewCount(); ++row) {
      rows.push_back(items.GetModel().data(items.GetModel().index(row, 0)).toString().toStdString());
    }
    return rows;
  }
  // The order is that of the items in the request. An empty target means that everything goes to
  // its original place, and version 0 asks for the newest. The version must stay int64_t: items of
  // different integer types compare unequal even when the numbers match.
  static BusItems RestoreItems(const std::string& source, const std::string& target, const std::string& exceptions,
                               int64_t version) {
    return {source, target, exceptions, version};
  }

  // Read once, in SetUp; changing it later has no effect on the page.
  bool restoreMode = false;
  // Stands in for the main window and keeps the commands the page sends to it, which the tests of
  // Done Restoring check.
  MainWindowRecorder mainWindow;
  TempDir dir;
  std::string listing;
  std::unique_ptr<CRestorePropPage> page;
  int connects = 0;
  // Read anew whenever a connecting dialog opens, so a drive can let the first listing through and
  // cancel the second.
  bool cancelConnect = false;
  // Texts pile up over all runs of a test, in the order shown. Clear this before a run whose boxes
  // are compared on their own.
  std::vector<QString> boxes;
  std::string browseTo;  // the folder the folder browser picks
  std::vector<QString> browserTitles;
  std::vector<QString> browserStarts;  // the folder each browser opened in
};

TEST_F(RestorePageTest, AllFilesToTheirOriginalPlaces) {
  const std::string exceptions = DesktopFolder() + "QB Restored Files Exceptions/";
  EXPECT_EQ(page->GetExceptionsFolder(), exceptions);
  // Has to exist before the run, as it is asked about lines written while the wizard was open.
  TraceCapture trace;
  const auto requests = Run([](CResWizPropSheet& wizard) {
    EXPECT_TRUE(wizard.TypePage().SingleFileRadio().isChecked()) << "outside restore mode: one file";
    wizard.TypePage().AllFilesRadio().setChecked(true);
    QCoreApplication::processEvents();
    // Taken after events were processed, when the window has its final geometry. Taken earlier, it
    // could differ from the later one without the wizard having moved.
    const QRect place = wizard.geometry();
    wizard.next();
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.currentId(), CResWizPropSheet::kTargetPage) << "all files skip the item list";
    EXPECT_EQ(wizard.geometry(), place) << "the wizard keeps one size and place";
    // Back and Next again show that the way past the item list holds in both directions and that
    // the target page still has its default choice.
    wizard.back();
    EXPECT_EQ(wizard.currentId(), CResWizPropSheet::kTypePage);
    wizard.next();
    EXPECT_TRUE(wizard.TargetPage().DesktopRadio().isChecked());
    wizard.TargetPage().OriginalRadio().setChecked(true);
    wizard.accept();
  });
  // Restoring everything needs no older versions, so the listing fetched before the wizard opened
  // is the only one.
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(trace.Contains("SetWizardSize() nDlgID=138 cx="));
  EXPECT_TRUE(trace.Contains("SetWizardSize() nDlgID=139 cx="));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, kRestorePath);
  EXPECT_EQ(requests[0].items, RestoreItems("/", "", exceptions, 0));
  EXPECT_TRUE(boxes.empty());
  const auto listingRequests = fake.Received(kRequestListing);
  ASSERT_EQ(listingRequests.size(), 1u);
  EXPECT_EQ(listingRequests[0].items, BusItems{int32_t{0}});
}

// Versions of one file never read the same: a time two share gets the size, and where that is
// the same too, the version's place; a time not known says so.
TEST(RestoreWizardVersions, NoTwoVersionsReadTheSame) {
  // Only time and size are filled in, the two values the texts are made from besides a version's
  // place in the list.
  auto version = [](int64_t time, int64_t size) {
    CFileItemHistoryEntry entry;
    entry.m_nModTime = time;
    entry.m_nSize = size;
    return entry;
  };
  // The \"%c\" form depends on locale and time zone, so the expected texts come from the same
  // function and not from fixed strings.
  const QString t1 = FormatLocalTime(1700000100, "%c");
  const QString t2 = FormatLocalTime(1700000200, "%c");
  struct Case {
    std::vector<CFileItemHistoryEntry> versions;
    QStringList texts;
  };
  // The place counts within the whole list, not within the group that shares a time. With times 0,
  // 0 and 1700000200, the first two read \"version 1 of 3\" and \"version 2 of 3\", while the
  // third needs nothing beyond its time.
  const Case cases[] = {
      {{version(1700000200, 10), version(1700000100, 5)}, {t2, t1}},
      {{version(1700000100, 10), version(1700000100, 5)}, {t1 + ", 10 bytes", t1 + ", 5 bytes"}},
      {{version(0, 0), version(0, 0), version(1700000200, 7)},
       {"time not known, 0 bytes (version 1 of 3)", "time not known, 0 bytes (version 2 of 3)", t2}},
      // Three of one time, two of one size: all three take their place, the third too.
      {{version(1700000100, 10), version(1700000100, 10), version(1700000100, 5)},
       {t1 + ", 10 bytes (version 1 of 3)", t1 + ", 10 bytes (version 2 of 3)", t1 + ", 5 bytes (version 3 of 3)"}},
  };
  for (const Case& c : cases) {
    const QStringList texts = CResWizSelectItemsPage::VersionTexts(c.versions);
    EXPECT_EQ(texts, c.texts) << texts.join(QStringLiteral(" | ")).toStdString();
  }
}

TEST_F(RestorePageTest, OneFileToTheDesktopWithItsThirdVersion) {
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    // Ticking this makes Next fetch the listing again, this time with older versions, before the
    // item list is shown.
    wizard.TypePage().OlderVersionsCheck().setChecked(true);
    QCoreApplication::processEvents();
    const QRect place = wizard.geometry();
    wizard.next();
    QCoreApplication::processEvents();
    // ASSERT inside the drive leaves only this lambda; the checks after Run still take place.
    ASSERT_EQ(wizard.currentId(), CResWizPropSheet::kItemsPage);
    EXPECT_EQ(wizard.geometry(), place) << "the item list's page has the wizard's one size and place";
    CResWizSelectItemsPage& items = wizard.ItemsPage();
    EXPECT_EQ(Rows(items), (std::vector<std::string>{"a.png", "old.txt", "report.txt"}));
    EXPECT_TRUE(items.GetVersions().isEnabled());
    SelectItem(items, kReport);
    ASSERT_EQ(items.GetVersions().count(), 3) << "one line per version";
    EXPECT_EQ(items.GetVersions().currentRow(), 0);
    // The list keeps the listing's order: rows 0, 1 and 2 are 1700000300, 1700000200 and
    // 1700000100.
    EXPECT_EQ(items.GetVersions().item(2)->text(), FormatLocalTime(1700000100, "%c"));
    CheckWindow(wizard, QStringLiteral("restore-wizard-items"));
    items.GetVersions().setCurrentRow(2);
    wizard.next();
    CheckWindow(wizard, QStringLiteral("restore-wizard-target"));
    EXPECT_EQ(wizard.TargetPage().windowTitle(), QStringLiteral("Select Restore Location"));
    // The target page was left as it opened, so this also checks that the desktop is the default.
    wizard.accept();
  });
  EXPECT_EQ(connects, 2) << "the listing again, with older versions";
  EXPECT_EQ(fake.Received(kRequestListing).back().items, BusItems{int32_t{1}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, kRestoreFile);
  // A chosen older version travels as its modification time, not as its row: row 2 becomes
  // 1700000100. The desktop target is the full path of the new file, with only the source's name
  // kept.
  EXPECT_EQ(requests[0].items,
            RestoreItems(kReport, DesktopFolder() + "Restored Files/report.txt", page->GetExceptionsFolder(), 1700000100));
}

// Each opening of the wizard shows its buttons whole on the screen, also over a window moved
// to the screen's corner, and its file column widens with the window, keeping its share of
// the list.
TEST_F(RestorePageTest, EachOpeningShowsItsButtonsWholeAndTheFileColumnWidensWithTheWindow) {
  // Two checks in two coordinate systems: within the wizard's own rectangle, so that the window
  // does not cut a button off, and within the available screen, so that the window's place does
  // not. Buttons that are not visible on the page are passed over.
  const auto buttonsWhole = [](CResWizPropSheet& wizard) {
    const QRect screen = wizard.screen()->availableGeometry();
    for (const QWizard::WizardButton which : {QWizard::BackButton, QWizard::NextButton, QWizard::CancelButton}) {
      const QAbstractButton* button = wizard.button(which);
      const QRect at(button->mapTo(&wizard, QPoint(0, 0)), button->size());
      const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
      if (button->isVisible() && (!wizard.rect().contains(at) || !screen.contains(onScreen))) return false;
    }
    return true;
  };
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    // The second time the Control Center lies in the screen's bottom right corner.
    if (opening == 2) {
      const QRect screen = page->screen()->availableGeometry();
      // move takes the top left corner. On a screen 1920 wide starting at 0, right() is 1919, so a
      // page 620 wide goes to x = 1299 and ends at the screen's edge. A wizard placed relative to
      // it would then run off the screen unless it is moved back.
      page->move(screen.right() - page->width(), screen.bottom() - page->height());
    }
    Run([&](CResWizPropSheet& wizard) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(buttonsWhole(wizard)) << "type page";
      wizard.next();
      QCoreApplication::processEvents();
      EXPECT_TRUE(buttonsWhole(wizard)) << "items page";
      CheckWindow(wizard, QStringLiteral("restore-wizard-items-opening%1").arg(opening));
      QTableView& list = wizard.ItemsPage().GetList();
      // The factor 1.0 keeps the division from being done in integers, which would give 0 for any
      // column narrower than the list.
      const double share = 1.0 * list.columnWidth(CResWizSelectItemsPage::kColName) / list.viewport()->width();
      const int file = list.columnWidth(CResWizSelectItemsPage::kColName);
      wizard.resize(wizard.width() + 300, wizard.height());
      // Column widths follow the resize only once its events have been handled.
      QCoreApplication::processEvents();
      EXPECT_GT(list.columnWidth(CResWizSelectItemsPage::kColName), file) << "the file column kept its width";
      // The share is compared with some slack because widths are whole pixels: 0.02 of a list 700
      // pixels wide is 14 pixels.
      EXPECT_NEAR(1.0 * list.columnWidth(CResWizSelectItemsPage::kColName) / list.viewport()->width(), share, 0.02);
      // Back sizes the wizard for the type page while the list is hidden; Next shows it again.
      wizard.back();
      QCoreApplication::processEvents();
      wizard.next();
      QCoreApplication::processEvents();
      EXPECT_NEAR(1.0 * list.columnWidth(CResWizSelectItemsPage::kColName) / list.viewport()->width(), share, 0.02)
          << "after Back and Next the folder column keeps its room";
      wizard.reject();
    });
  }
}

TEST_F(RestorePageTest, ARestoreTheServiceRefusesIsShownAndTheWizardStays) {
  const std::string refusedText = "a folder you may not write";
  // The refusal names the file and gives the reason as text. Both must turn up in the message box,
  // which is why they are checked separately.
  fake.SetReply(kRestoreFile, {kReport, int32_t{8}, refusedText, int32_t{13}});
  bool stayed = false;
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    ChooseReportToItsOwnPlace(wizard);
    wizard.accept();
    // Noted inside the drive, since the wizard no longer exists once Run has returned.
    stayed = wizard.isVisible() && wizard.currentId() == CResWizPropSheet::kTargetPage;
    // Somewhere the service takes: the wizard closes.
    fake.SetNoReply(kRestoreFile);
    wizard.TargetPage().DesktopRadio().setChecked(true);
    wizard.accept();
  });
  EXPECT_TRUE(stayed) << "the refused request kept the wizard open";
  // Exactly one box for two presses of Finish: the second request was not refused and closed the
  // wizard silently.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].contains(QString::fromStdString(kReport))) << boxes[0].toStdString();
  EXPECT_TRUE(boxes[0].contains(QString::fromStdString(refusedText))) << boxes[0].toStdString();
  // The refused request counts as well, as it did reach the service. Index 1 is therefore the
  // second try, and its item 1 is the target.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<std::string>(requests[1].items[1]), DesktopFolder() + "Restored Files/report.txt");
}

// Finish sends the request and then asks whether the service has handled it, in that order,
// also while the pipe client's thread is busy: the refusal is shown. Should the question ever
// overtake the request, the service answers the question and then nothing more, so the
// refusal could not come.
TEST_F(RestorePageTest, ARefusalIsShownAlsoWhenThePipeThreadIsBusyAtFinish) {
  const std::string refusedText = "a folder you may not write";
  fake.SetReply(kRestoreFile, {kReport, int32_t{8}, refusedText, int32_t{13}});
  bool stayed = false;
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    ChooseReportToItsOwnPlace(wizard);
    // The pipe client's thread is kept inside a post while Finish runs.
    sink.HoldNextPost();
    ASSERT_EQ(fake.ServerMessage("busy"), 1);
    // Finish may start only when the thread is known to be held. Otherwise the post could come
    // late and the test would pass without the busy case ever happening.
    ASSERT_TRUE(sink.WaitUntilHeld());
    // Set on the GUI thread and read on the releasing thread, hence atomic.
    std::atomic<bool> guiTurn{false};
    // A second thread has to let go of the pipe thread, because this one is inside accept() by
    // then. It waits until the GUI thread is back in its event loop or the question has arrived.
    // The 30 second limit means the hold ends even if neither happens.
    std::thread releaser([&] {
      WaitUntil([&] { return guiTurn.load() || fake.Count(kStatusQuery) > 0; }, 30000);
      // A question that arrives while the pipe thread is still held has overtaken the request.
      // Stalling the service then withholds the refusal, and the checks below fail.
      if (fake.Count(kStatusQuery) > 0) fake.Stall(true);
      sink.Release();
    });
    // A zero timer fires when the event loop next runs, which here is inside accept() while it
    // waits for the answer. By then Finish has handed over its request.
    QTimer::singleShot(0, &wizard, [&] { guiTurn = true; });
    wizard.accept();
    // The thread uses guiTurn and must end before that variable goes out of scope.
    releaser.join();
    stayed = wizard.isVisible() && wizard.currentId() == CResWizPropSheet::kTargetPage;
    // The service must answer again before Run waits for its marker, and the wizard, still open
    // after the refusal, has to be closed by hand.
    fake.Stall(false);
    wizard.reject();
  });
  EXPECT_TRUE(stayed) << "the refused request kept the wizard open";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].contains(QString::fromStdString(refusedText))) << boxes[0].toStdString();
  ASSERT_EQ(requests.size(), 1u);
}

// Finish waits for the service's answer only while the connection lasts: a service that
// goes away ends the wait at once, and the user is told that the request was not answered.
TEST_F(RestorePageTest, FinishStopsWaitingWhenTheConnectionEnds) {
  // Twice the limit checked below, so that a wait which merely ran out cannot pass for one that
  // the lost connection ended.
  page->SetRequestAnswerWaitMs(120000);
  qint64 waitedMs = -1;
  bool closed = false;
  Run([&](CResWizPropSheet& wizard) {
    wizard.TypePage().AllFilesRadio().setChecked(true);
    wizard.next();
    // The stalled service gives no answer, and the timer stops it once accept() is already
    // waiting. Stopping it before accept() would test a request that could not be sent at all.
    fake.Stall(true);
    QTimer::singleShot(0, &wizard, [&] { fake.Stop(); });
    QElapsedTimer waited;
    waited.start();
    wizard.accept();
    waitedMs = waited.elapsed();
    closed = !wizard.isVisible();
  });
  EXPECT_LT(waitedMs, 60000);
  // Unlike a refusal, a missing answer closes the wizard: the request may have been carried out,
  // so the user is told and not invited to send it again from the same page.
  EXPECT_TRUE(closed);
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kRestoreNotAnsweredText)});
}

TEST_F(RestorePageTest, OneFileToItsOwnPlaceAndAFolderToACustomFolder) {
  auto requests = Run([&](CResWizPropSheet& wizard) {
    ChooseReportToItsOwnPlace(wizard);
    wizard.accept();
  });
  ASSERT_EQ(requests.size(), 1u);
  // The newest version goes out as 0 and not as its time 1700000300. For a single file the
  // original place is spelled out as the target, while restoring everything leaves the target
  // empty.
  EXPECT_EQ(requests[0].items, RestoreItems(kReport, kReport, page->GetExceptionsFolder(), 0))
      << "the latest version, asked for as the newest, back in its place";

  // Without this the second Run would return the first run's request as well.
  fake.ClearRecord();
  std::vector<QString> expectedBoxes;
  requests = Run([&](CResWizPropSheet& wizard) {
    wizard.TypePage().SingleFolderRadio().setChecked(true);
    EXPECT_FALSE(wizard.TypePage().OlderVersionsCheck().isEnabled());
    wizard.next();
    CResWizSelectItemsPage& items = wizard.ItemsPage();
    // The folders are worked out from the paths of the three listed files, so parents such as
    // \"/home/\" appear although no file lies directly in them.
    EXPECT_EQ(Rows(items), (std::vector<std::string>{"/home/", "/home/tester/", "/home/tester/Docs/",
                                                     "/home/tester/pics/"}))
        << "no \"/\": everything has its own choice";
    EXPECT_FALSE(items.GetVersions().isEnabled());
    // The search ignores case: \"DOCS\" finds \"/home/tester/Docs/\". Clearing it brings back the
    // other rows.
    items.GetSearch().setText(QStringLiteral("DOCS"));
    EXPECT_EQ(Rows(items), std::vector<std::string>{"/home/tester/Docs/"});
    items.GetSearch().clear();
    SelectItem(items, "/home/tester/Docs/");
    wizard.next();
    CResWizSelectTargetFolderPage& target = wizard.TargetPage();
    target.CustomRadio().setChecked(true);
    EXPECT_TRUE(target.FolderEdit().isEnabled());
    // Must be set before the click, because the chooser opens and is answered by the script inside
    // click().
    browseTo = dir.Path();
    target.BrowseButton().click();
    EXPECT_EQ(target.FolderEdit().text().toStdString(), dir.Path() + "/");
    const QString browse = QStringLiteral(" or choose one with the Browse button.");
    const QString relative = QStringLiteral("\"%1\" is not a full path. Type the folder's full path, starting with \"/\",");
    const QString up = QStringLiteral("\"%1\" goes up with \"..\". Type the folder's full path without \"..\",");
    const QString missing = QStringLiteral("The folder \"%1\" does not exist. Create it first,");
    ASSERT_TRUE(WriteTextFile(dir.File("plain.txt"), "x\n"));
    // Each way a typed folder can be wrong has its own text. \"D:\\\" counts as a relative path,
    // as it does not start with \"/\". For \"missing/deeper\" the text names the whole path typed,
    // not the first part that is missing.
    const std::pair<std::string, QString> refusals[] = {
        {"", QStringLiteral("You must select a valid folder to restore to.")},
        {"D:\\", relative.arg(QStringLiteral("D:\\")) + browse},
        {"relative/x", relative.arg(QStringLiteral("relative/x")) + browse},
        {dir.Path() + "/../x", up.arg(QString::fromStdString(dir.Path() + "/../x")) + browse},
        {dir.Path() + "/missing", missing.arg(QString::fromStdString(dir.Path() + "/missing")) + browse},
        {dir.Path() + "/missing/deeper", missing.arg(QString::fromStdString(dir.Path() + "/missing/deeper")) + browse},
        {dir.File("plain.txt"), QStringLiteral("\"%1\" is a file, not a folder. Choose a folder with the Browse button.")
                                    .arg(QString::fromStdString(dir.File("plain.txt")))},
    };
    for (const auto& refusal : refusals) {
      target.FolderEdit().setText(QString::fromStdString(refusal.first));
      // A refused folder leaves the wizard open and adds one box, so a single wizard can go
      // through the whole table and the boxes can be compared in order at the end.
      wizard.accept();
      EXPECT_TRUE(wizard.isVisible()) << refusal.first;
      expectedBoxes.push_back(refusal.second);
    }
    // A folder written untidily is accepted and tidied: the trailing \"//.\" becomes a single
    // \"/\" in the request.
    target.FolderEdit().setText(QString::fromStdString(dir.Path() + "//."));
    wizard.accept();
  });
  EXPECT_EQ(boxes, expectedBoxes);
  EXPECT_EQ(browserTitles,
            std::vector<QString>{QStringLiteral("Please select the folder you wish to restore your files to:")});
  EXPECT_EQ(browserStarts, std::vector<QString>{QDir::homePath()}) << "the chooser starts in the user's home";
  // One request after seven refusals shows that a refused folder sends nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, kRestorePath);
  EXPECT_EQ(requests[0].items, RestoreItems("/home/tester/Docs/", dir.Path() + "/", page->GetExceptionsFolder(), 0));
}

// The test thread's file-system identity is another user's while it lives, so that the checks
// the page makes on the GUI thread are that user's.
class AsUser {
 public:
  // These ids belong to the calling thread alone, so the other threads keep theirs. When the user
  // id leaves 0 the kernel also takes away root's power to pass over file permissions; without
  // that every folder would look open.
  explicit AsUser(uid_t uid) {
    ::syscall(SYS_setfsgid, uid);
    ::syscall(SYS_setfsuid, uid);
  }
  // Goes back to 0 and not to a remembered value, so the class fits only a process that runs as
  // root. The test that uses it skips otherwise.
  ~AsUser() {
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, 0);
  }
  // A copy's destructor would return the thread to root while the first object is still meant to
  // hold.
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// A custom folder that exists but that the user may not open or write into is refused with
// the reason, not as an invalid folder.
TEST_F(RestorePageTest, ACustomFolderTheUserMayNotOpenOrWriteIntoIsRefusedWithTheReason) {
  // The folders are made by root and not given to this user, so the last digit of each mode
  // decides what is allowed.
  constexpr uid_t kOther = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
  const std::string root = qb::platform::Root();
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);  // others may pass through the test's root
  const std::string base = root + "/targets/";
  struct Case {
    std::string folder;
    mode_t mode;
    QString box;  // empty: taken
  };
  // For others, 0700 allows nothing, so \"inner\" cannot be reached although its own mode is 0755.
  // 0311 leaves passing through but no reading, 0755 reading but no writing, and 0777 everything.
  // The accepted folder must stay last, as the loop that uses the table stops there.
  const Case cases[] = {
      {base + "closed/inner", 0700,
       QStringLiteral("You may not open the folder \"%1\": a folder above it is closed to you. Choose a folder "
                      "you may write to.")},
      {base + "unreadable", 0311, QStringLiteral("You may not open the folder \"%1\". Choose a folder you may write to.")},
      {base + "readonly", 0755,
       QStringLiteral("You may not write into the folder \"%1\". Choose a folder you may write to.")},
      {base + "open", 0777, QString()},
  };
  ASSERT_TRUE(qb::platform::MakeDirs(base, 0755));
  for (const Case& c : cases) {
    ASSERT_TRUE(qb::platform::MakeDirs(c.folder, 0755));
    // The mode goes to the first folder below base. For \"closed/inner\" the search finds the
    // slash after \"closed\"; for \"readonly\" it finds none, and substr then takes the whole
    // path.
    const std::string made = c.folder.substr(0, c.folder.find('/', base.size()));
    // chmod sets the bits exactly, while a mode given at creation is cut down by the umask: 0777
    // would usually become 0755.
    ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
  }
  std::vector<QString> expected;
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    wizard.TypePage().AllFilesRadio().setChecked(true);
    wizard.next();
    CResWizSelectTargetFolderPage& target = wizard.TargetPage();
    target.CustomRadio().setChecked(true);
    for (const Case& c : cases) {
      target.FolderEdit().setText(QString::fromStdString(c.folder));
      // Limited to one turn of the loop, so that only Finish and its checks run as the other user
      // and the thread is root again afterwards.
      AsUser other(kOther);
      wizard.accept();
      // The accepted folder closes the wizard, so there is nothing left to drive.
      if (c.box.isEmpty()) break;
      expected.push_back(c.box.arg(QString::fromStdString(c.folder)));
      EXPECT_TRUE(wizard.isVisible()) << c.folder;
    }
  });
  ::chmod(root.c_str(), st.st_mode & 07777);
  EXPECT_EQ(boxes, expected);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].items, RestoreItems("/", base + "open/", page->GetExceptionsFolder(), 0));
}

TEST_F(RestorePageTest, AnOlderVersionOverANewerFileInItsOwnPlaceIsConfirmedFirst) {
  // The file on disk was changed after each version the servers hold.
  const std::string local = dir.File("notes.txt");
  // Written now, so its modification time lies after both listed versions, 1700000300 and
  // 1700000200.
  ASSERT_TRUE(WriteTextFile(local, "changed since\n"));
  ASSERT_TRUE(WriteCatalogFile(listing, {{local, 2, 0, 14, {1700000300, 1700000200}}}));
  // version is a row in the version list, 0 being the newest. questions and requests are the
  // numbers expected for that one case.
  struct Case {
    int version;
    bool original;
    QMessageBox::StandardButton answer;
    size_t questions;
    size_t requests;
  } cases[] = {
      {1, true, QMessageBox::No, 1, 0},   // an older version over the newer file: not without a yes
      {1, true, QMessageBox::Yes, 1, 1},
      {0, true, QMessageBox::No, 1, 0},   // the latest backed up is older than the file too
      {1, false, QMessageBox::No, 0, 1},  // to the desktop folder: nothing is replaced
  };
  for (const Case& c : cases) {
    // Each case counts from zero, which is why waiting for the first marker below is enough.
    fake.ClearRecord();
    std::vector<QString> questions;
    // Not the script from Answer, which accepts every box: here the button pressed is part of the
    // case.
    DialogScript script([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        questions.push_back(box->text());
        // Over the wizard, not the Control Center behind it.
        EXPECT_NE(dynamic_cast<CResWizPropSheet*>(box->parentWidget()), nullptr);
        CheckWindow(dialog, QStringLiteral("restore-older-over-newer"));
        ClickMessageBoxButton(dialog, c.answer);
      } else if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
        PumpUntil([&] { return !dialog.isVisible(); });
      } else if (auto* wizard = dynamic_cast<CResWizPropSheet*>(&dialog)) {
        wizard->TypePage().OlderVersionsCheck().setChecked(true);
        wizard->next();
        SelectItem(wizard->ItemsPage(), local);
        wizard->ItemsPage().GetVersions().setCurrentRow(c.version);
        wizard->next();
        if (c.original) wizard->TargetPage().OriginalRadio().setChecked(true);
        wizard->accept();
      }
    });
    page->OnBtnRestoreWizard();
    // The same marker as in Run: without it, a count of 0 could mean only that the request had not
    // arrived yet.
    ASSERT_EQ(service->RequestBackupStats(0), 0);
    ASSERT_TRUE(fake.WaitFor(kMarker, 1));
    EXPECT_EQ(questions.size(), c.questions) << c.version << c.original;
    if (!questions.empty()) {
      EXPECT_TRUE(questions[0].contains(QString::fromStdString(local)));
    }
    EXPECT_EQ(fake.Count(kRestoreFile), c.requests) << c.version << c.original;
  }
}

TEST_F(RestorePageTest, TheListsLeaveOutWhatIsNotAUsersFile) {
  const std::string product = qb::platform::ProductDataDir();
  // The product's own data file is given as an ordinary backed up entry, so it is the wizard that
  // has to leave it out.
  ASSERT_TRUE(WriteCatalogFile(listing, {{kReport, 2, 0, 400, {1700000300}}, {product + "ShellFolderMap.txt", 2, 0, 10, {1700000300}}}));
  Run([&](CResWizPropSheet& wizard) {
    wizard.next();
    EXPECT_EQ(Rows(wizard.ItemsPage()), std::vector<std::string>{"report.txt"}) << "not the service's own file";
    wizard.back();
    wizard.TypePage().SingleFolderRadio().setChecked(true);
    wizard.next();
    const std::vector<std::string> folders = Rows(wizard.ItemsPage());
    // Checked by presence and absence and not as an exact list, because the folders above the
    // product's own depend on where the test's root lies.
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/home/tester/Docs/"), folders.end());
    for (const std::string& folder : folders) {
      EXPECT_NE(folder, "/");
      EXPECT_NE(folder, product);
    }
    wizard.reject();
  });
}

TEST_F(RestorePageTest, ItemsNeedASelectionAndSortByTheirHeaders) {
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    wizard.next();
    CResWizSelectItemsPage& items = wizard.ItemsPage();
    // Next with nothing selected must show a box and stay. Selecting nothing here is deliberate.
    wizard.next();
    EXPECT_EQ(wizard.currentId(), CResWizPropSheet::kItemsPage) << "no selection: the page stays";
    // The list opens sorted by name ascending, so the first click on that header reverses it and
    // the second restores it.
    items.OnHeaderClick(CResWizSelectItemsPage::kColName);
    EXPECT_EQ(Rows(items), (std::vector<std::string>{"report.txt", "old.txt", "a.png"}));
    items.OnHeaderClick(CResWizSelectItemsPage::kColName);
    EXPECT_EQ(Rows(items), (std::vector<std::string>{"a.png", "old.txt", "report.txt"}));
    // Copies of one QIcon share a cache key, so equal keys mean the same picture and different
    // keys another icon.
    const auto image = [&](int row) {
      return items.GetModel().data(items.GetModel().index(row, 0), Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    // After the two clicks row 1 is old.txt, the deleted file, and rows 0 and 2 are files that
    // still exist.
    EXPECT_NE(image(1), image(0)) << "a deleted file has its own picture";
    EXPECT_EQ(image(2), image(0));
    wizard.reject();
  });
  EXPECT_TRUE(requests.empty()) << "Cancel sends nothing";
  EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("You must select an item to restore.")});
}

TEST_F(RestorePageTest, AFailedOrCancelledListingShowsNoWizard) {
  fake.SetReply(kRequestListing, {std::string("/x")});  // a path too short to be a listing
  TraceCapture trace;
  int wizards = 0;
  Run([&](CResWizPropSheet&) { ++wizards; });
  EXPECT_EQ(wizards, 0);
  EXPECT_EQ(boxes, std::vector<QString>{kConnectionError});
  EXPECT_TRUE(trace.Contains("CRestorePropPage::OnBtnRestoreWizard - NOT putting up wizard - SERVER CONNECT ERROR"));

  // The box of the failed listing is dropped, so that the check below sees only what the cancel
  // causes.
  boxes.clear();
  cancelConnect = true;
  Run([&](CResWizPropSheet&) { ++wizards; });
  EXPECT_EQ(wizards, 0);
  EXPECT_TRUE(boxes.empty()) << "a cancel is no error";
  EXPECT_TRUE(trace.Contains("CRestorePropPage::GetFileList IDCANCEL from ConnectProgDlg"));
}

TEST_F(RestorePageTest, AListingWithLinesItCannotReadShowsTheRestAndSaysHowManyAreMissing) {
  std::string text = ReadTextFile(listing);
  // Finds the start of an entry, so the odd line goes in between two whole entries and damages
  // neither.
  const size_t docs = text.find("old.txt|");
  ASSERT_NE(docs, std::string::npos);
  text.insert(docs, "a line no catalogue holds\r\n");
  ASSERT_TRUE(WriteTextFile(listing, text));
  Run([&](CResWizPropSheet& wizard) {
    wizard.next();
    CResWizSelectItemsPage& items = wizard.ItemsPage();
    // The entry right after the unreadable line is still there: reading picks up again at the next
    // line.
    EXPECT_EQ(Rows(items), (std::vector<std::string>{"a.png", "old.txt", "report.txt"}));
    EXPECT_TRUE(items.GetUnreadableNote().isVisible());
    EXPECT_EQ(items.GetUnreadableNote().text().toStdString(),
              "Entries of the list of backed up files that could not be read and are not shown: 1");
    CheckWindow(wizard, QStringLiteral("restore-wizard-items-unreadable"));
    wizard.reject();
  });
  EXPECT_TRUE(boxes.empty());

  // Nothing in it can be read: the listing came, so the connection is not to blame.
  const QString unreadable =
      QStringLiteral("The list of your backed up files arrived but could not be read. Please try again later.");
  ASSERT_TRUE(WriteTextFile(listing, "not a list of files\r\n"));
  TraceCapture trace;
  int wizards = 0;
  Run([&](CResWizPropSheet&) { ++wizards; });
  EXPECT_EQ(wizards, 0);
  EXPECT_EQ(boxes, std::vector<QString>{unreadable});
  EXPECT_TRUE(trace.Contains("CRestorePropPage::OnBtnRestoreWizard - NOT putting up wizard - LISTING UNREADABLE"));

  // The same for the listing with older versions.
  boxes.clear();
  ASSERT_TRUE(WriteCatalogFile(listing, {{kReport, 2, 0, 400, {1700000300}}}));
  Run([&](CResWizPropSheet& wizard) {
    // Rewritten when the wizard is already open, so the first listing was good and only the one
    // fetched for older versions is unreadable.
    ASSERT_TRUE(WriteTextFile(listing, "not a list of files\r\n"));
    wizard.TypePage().OlderVersionsCheck().setChecked(true);
    wizard.next();
    // The wizard may close from the event loop after next() has returned, so the drive waits for
    // that.
    PumpUntil([&] { return !wizard.isVisible(); });
  });
  EXPECT_EQ(boxes, std::vector<QString>{unreadable});
}

TEST_F(RestorePageTest, AFailedOrCancelledListingOfOlderVersionsClosesTheWizard) {
  for (bool cancel : {false, true}) {
    boxes.clear();
    // Set again for each round, since the round without a cancel replaces the reply from inside
    // its drive.
    fake.SetReply(kRequestListing, {listing});
    const auto requests = Run([&](CResWizPropSheet& wizard) {
      if (cancel) {
        // Both kinds of failure are switched on inside the drive. Switched on earlier, they would
        // hit the first listing and no wizard would open.
        cancelConnect = true;
      } else {
        fake.SetReply(kRequestListing, {std::string("/x")});
      }
      wizard.TypePage().OlderVersionsCheck().setChecked(true);
      wizard.next();
      EXPECT_NE(wizard.currentId(), CResWizPropSheet::kItemsPage) << "no item list without a listing";
      PumpUntil([&] { return !wizard.isVisible(); });
      EXPECT_FALSE(wizard.isVisible()) << "the wizard closes";
    });
    cancelConnect = false;
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(boxes, cancel ? std::vector<QString>{} : std::vector<QString>{kConnectionError}) << cancel;
  }
}

TEST_F(RestorePageTest, RequestsRefusedWhileNotConnectedShowTheUnreachableText) {
  Run([&](CResWizPropSheet& wizard) {
    wizard.TypePage().AllFilesRadio().setChecked(true);
    wizard.next();
    // Cut off only at the target page, so that it is Finish that meets the missing connection and
    // not the listing.
    Disconnect();
    wizard.accept();
  });
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});
  boxes.clear();
  // No wizard may open from here on. An empty function is enough for that, and calling it would
  // throw.
  DialogScript script(Answer(nullptr));
  page->OnBnClickedCancelRestore();
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});

  // Without the service the wizard blames it, not the Internet connection, and says what it
  // cannot show: the user changed nothing.
  boxes.clear();
  page->OnBtnRestoreWizard();
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableToShowText)});
  EXPECT_FALSE(boxes.front().contains(QStringLiteral("nothing was changed")));
}

TEST_F(RestorePageTest, ProgressOfARunningRestore) {
  RestoreStats stats;
  stats.filesTotal = 40;
  stats.filesLeft = 10;
  stats.percent = 50;
  stats.phase = 6;
  stats.currentFile = "/home/tester/" + std::string(200, 'x');
  page->SetRestoreStats(stats);
  // Of 40 files 30 are done and the current one is half done: 30.5 / 40 = 76.25 percent, shown as
  // 76.
  EXPECT_EQ(page->GetOverallPercent(), 76);
  EXPECT_EQ(page->OverallText().text(), QStringLiteral("76% Complete"));
  EXPECT_EQ(page->OverallBar().value(), 76);
  EXPECT_EQ(page->CurrentPercentText().text(), QStringLiteral("50% Complete"));
  EXPECT_EQ(page->CurrentStateLabel().text(), QStringLiteral("Currently Downloading:"));
  // The path is 213 characters long and has to be shortened to what the page can show. The
  // expected text uses the page's own limit, so it does not depend on the font.
  EXPECT_EQ(page->CurrentFileText().text(),
            ShortenPath(QString::fromStdString(stats.currentFile), page->LongestFileText()));
  EXPECT_TRUE(page->CurrentFileText().text().contains(QStringLiteral("....")));
  EXPECT_TRUE(page->CancelButton().isEnabled());
  EXPECT_TRUE(page->CurrentBar().isVisible());
  EXPECT_FALSE(page->DoneButton().isVisible()) << "outside restore mode";
  CheckWindow(*page, QStringLiteral("restore-page-running"));

  // Activation while files remain opens no wizard.
  int wizards = 0;
  DialogScript script(Answer([&](CResWizPropSheet&) { ++wizards; }));
  page->OnSetActive();
  QCoreApplication::processEvents();
  EXPECT_EQ(wizards, 0);
  page->OnBnClickedCancelRestore();
  EXPECT_TRUE(fake.WaitFor(kCancelRestore, 1));

  // A file known but not begun shows as itself, with a busy bar.
  stats.percent = 0;
  stats.phase = 5;
  stats.currentFile = "/home/tester/next.txt";
  page->SetRestoreStats(stats);
  EXPECT_EQ(page->CurrentFileText().text(), QStringLiteral("/home/tester/next.txt"));
  // A QProgressBar whose minimum and maximum are both 0 shows movement without a percentage.
  EXPECT_EQ(page->CurrentBar().maximum(), 0) << "a busy bar while the file has not begun";
  EXPECT_EQ(page->CurrentStateLabel().text(), QStringLiteral("Currently Preparing:"));

  // The file's state labels the file's path, on its row: never a label with nothing after it.
  stats.percent = 90;
  stats.phase = 7;
  stats.currentFile = "/home/tester/last.txt";
  page->SetRestoreStats(stats);
  EXPECT_EQ(page->CurrentStateLabel().text(), QStringLiteral("Currently Finishing:"));
  EXPECT_EQ(page->CurrentFileText().text(), QStringLiteral("/home/tester/last.txt"));
  QCoreApplication::processEvents();  // the layout follows what was shown or hidden
  const QRect label = page->CurrentStateLabel().geometry();
  const QRect file = page->CurrentFileText().geometry();
  EXPECT_TRUE(page->CurrentStateLabel().isVisible());
  EXPECT_LT(label.right(), file.left()) << "the path follows its label";
  // Two boxes share a row when each starts above the other's end. This holds also if label and
  // path differ in height, where comparing their tops would not.
  EXPECT_TRUE(label.top() < file.bottom() && file.top() < label.bottom()) << "on one row";
  CheckWindow(*page, QStringLiteral("restore-page-finishing"));

  // Between files (the service names the root or nothing): no phase and no file of its own;
  // only before the first file is the service still connecting.
  struct Between {
    int32_t left;
    const char* path;
    const char* text;
  } between[] = {
      {10, "/", "Preparing the next file..."},
      {10, "", "Preparing the next file..."},
      {40, "", "Connecting to server and preparing restore operation..."},
  };
  for (const Between& b : between) {
    stats.filesLeft = b.left;
    stats.currentFile = b.path;
    // Phase and percentage keep values that would show as \"Currently Finishing:\" and \"37%
    // Complete\" if there were a file. The page has to ignore them.
    stats.phase = 7;
    stats.percent = 37;
    page->SetRestoreStats(stats);
    EXPECT_EQ(page->CurrentFileText().text(), QString::fromUtf8(b.text)) << b.left << " " << b.path;
    EXPECT_TRUE(page->CurrentStateLabel().text().isEmpty()) << "no \"Currently Finishing:\" without a file";
    EXPECT_FALSE(page->CurrentStateLabel().isVisible());
    EXPECT_TRUE(page->CurrentPercentText().text().isEmpty());
  }
  CheckWindow(*page, QStringLiteral("restore-page-between-files"));
  stats.filesLeft = 10;

  // The numbers change while the page is hidden, so the checks below fail if it updates only when
  // visible and does not catch up when shown.
  page->hide();
  page->SetRestoreStats(RestoreStats{});
  page->show();
  EXPECT_EQ(page->OverallText().text(), QStringLiteral("There are no files currently being restored"))
      << "what changed while hidden shows";
  EXPECT_FALSE(page->CancelButton().isEnabled());
  EXPECT_FALSE(page->CurrentBar().isVisible());
  page->OnSetActive();
  // Activation opens the wizard from the event loop, not within OnSetActive itself. The earlier
  // check that none opened processes events for the same reason.
  QCoreApplication::processEvents();
  EXPECT_EQ(wizards, 1) << "nothing restored: activation opens the wizard";
}

class RestoreModeTest : public RestorePageTest {
 protected:
  // The flag comes first, because the base SetUp reads it when it prepares the welcome.
  void SetUp() override {
    restoreMode = true;
    RestorePageTest::SetUp();
  }
};

TEST_F(RestoreModeTest, PreselectsEverythingToItsPlaceAndOffersDoneRestoring) {
  page->UpdateDoneButton();
  EXPECT_TRUE(page->DoneButton().isVisible());
  const auto requests = Run([&](CResWizPropSheet& wizard) {
    EXPECT_TRUE(wizard.TypePage().AllFilesRadio().isChecked());
    CheckWindow(wizard, QStringLiteral("restore-wizard-type"));
    wizard.next();
    // Both defaults differ from those outside restore mode, where one file and the desktop are
    // preselected. Next and Finish alone must therefore ask for everything in its original place.
    EXPECT_TRUE(wizard.TargetPage().OriginalRadio().isChecked());
    wizard.accept();
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].items, RestoreItems("/", "", page->GetExceptionsFolder(), 0));
  CheckWindow(*page, QStringLiteral("restore-page"));

  page->DoneButton().click();
  QCoreApplication::processEvents();
  // The command goes to the main window, and the button hides itself after sending it.
  EXPECT_EQ(mainWindow.commands, std::vector<int>{kCmdDoneRestoring});
  EXPECT_FALSE(page->DoneButton().isVisible());
}

TEST_F(RestoreModeTest, OutsideTheAdminGroupCancelSendsAndDoneIsDisabledAndSendsNothing) {
  SetServiceAdminForTest(false);
  // The page SetUp made is replaced, so that this one is built with the answer about the admin
  // group already in place.
  page = std::make_unique<CRestorePropPage>(&mainWindow, sink);
  page->show();
  RestoreStats stats;
  stats.filesTotal = 2;
  stats.filesLeft = 1;
  stats.percent = 10;
  page->SetRestoreStats(stats);
  // The service cancels a user's own restores only, so the user may ask.
  EXPECT_TRUE(page->CancelButton().isEnabled());
  EXPECT_FALSE(page->DoneButton().isEnabled());
  EXPECT_EQ(page->DoneButton().toolTip(), QString::fromUtf8(kAdminOnlyTip));
  EXPECT_TRUE(page->DoneButton().isVisible()) << "shown in restore mode, but disabled";
  CheckWindow(*page, QStringLiteral("restore-page-not-admin"));
  // The handlers are called directly, since a click on a disabled button does nothing. This checks
  // that Done refuses by itself, not only through its button.
  page->OnBnClickedCancelRestore();
  page->OnBnClickedDoneRestoring();
  QCoreApplication::processEvents();
  EXPECT_TRUE(mainWindow.commands.empty());
  EXPECT_TRUE(page->DoneButton().isVisible()) << "the page does not pretend restore mode ended";
  // The cancel does reach the service, so the two handlers treat the same user differently.
  ASSERT_TRUE(fake.WaitFor(kCancelRestore, 1));
}

TEST(RestoreDialogs, FinishedRestoringAndRestoreModeNotice) {
  CFinishedRestoringDlg finished;
  CheckWindow(finished, QStringLiteral("finished-restoring"));
  // Pressing the real button checks that it is wired to accept the dialog; the result of Exec
  // shows it.
  DialogScript done([](QDialog& dialog) {
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
      if (button->text() == QStringLiteral("Done")) button->click();
    }
  });
  EXPECT_EQ(DialogHost::Exec(finished), QDialog::Accepted);
  CRestoreModeNoticeDlg notice;
  CheckWindow(notice, QStringLiteral("restore-mode-notice"));
}

}  // namespace
