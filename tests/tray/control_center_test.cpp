/*
 * Drives the control centre's sheet of pages inside a recording main window, with a scripted
 * service standing behind it. Making a page current is what sets it to work: the tests switch
 * pages by index, let events run, and then look at the page, the requests the service received and
 * the messages the window recorded. Replies therefore have to be scripted before the page that
 * asks for them is opened.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTabBar>

#include "TrayTestSupport.h"
#include "support/TempDir.h"
#include "tray/CBackupSettingsPropPage.h"
#include "tray/CDlgPropSheet.h"
#include "tray/CFilesPropPage.h"
#include "tray/COptionsPropPage.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CRestorePropPage.h"
#include "tray/CStatusPropPage.h"
#include "tray/ServiceAdmin.h"

using namespace qb::test;

namespace {

class ControlCenterTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    SetServiceAdminForTest(true);
    mainWindow.resize(720, 480);
    sheet = new CDlgPropSheet(&mainWindow, settings, changes, sink);
    sheet->resize(720, 480);
    mainWindow.show();
  }
  void TearDown() override {
    // The sheet goes before the base fixture is torn down and, since members are destroyed after
    // TearDown, before the window, settings and changes it was built with.
    delete sheet;
    SetServiceAdminForTest(std::nullopt);
    ServiceFixture::TearDown();
  }

  MainWindowRecorder mainWindow;
  UserSettings settings;
  CSettingsChanges changes;
  CDlgPropSheet* sheet = nullptr;
};

TEST_F(ControlCenterTest, FivePagesInOrderEachSavedAsAPicture) {
  const QStringList captions = {QStringLiteral("Status"), QStringLiteral("Backup Settings"),
                                QStringLiteral("Backed up Files"), QStringLiteral("Advanced Options"),
                                QStringLiteral("Restore Files")};
  ASSERT_EQ(sheet->count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sheet->tabText(i), captions[i]);
  EXPECT_EQ(sheet->widget(CDlgPropSheet::kStatusPage), &sheet->GetStatusPage());
  EXPECT_EQ(sheet->widget(CDlgPropSheet::kRestorePage), &sheet->GetRestorePage());
  EXPECT_EQ(sheet->GetActiveIndex(), CDlgPropSheet::kStatusPage);

  BackupStats stats;
  stats.files = 1200;
  stats.pendingReady = 34;
  // 5000000000 lies above 4294967295, the largest 32-bit number, and 3100000000 of it is the 62 %
  // set below.
  stats.totalBytes = 5000000000;
  stats.backedUpBytes = 3100000000;
  stats.currentFile = "/home/tester/Documents/Quarterly report.ods";
  stats.phase = 3;
  stats.percent = 62;
  sheet->GetStatusPage().SetBackupStats(stats);
  const char* names[] = {"control-center-status", "control-center-backup-settings", "control-center-files",
                         "control-center-options"};
  // Only indexes 0 to 3: making the Restore page current sends a request and opens dialogs, as the
  // next test shows.
  for (int i = 0; i < 4; ++i) {
    sheet->SetActivePage(i);
    CheckWindow(*sheet, QString::fromUtf8(names[i]));
  }
}

TEST_F(ControlCenterTest, PagesAreToldWhenTheyBecomeCurrentAndWhenNot) {
  TempDir dir;
  const std::string copy = dir.File("copy3");
  ASSERT_TRUE(WriteCatalogFile(copy, {{"/home/tester/a.txt"}}));
  fake.SetReply(45, {copy});
  sheet->SetActivePage(CDlgPropSheet::kFilesPage);
  // The copy loads after SetActivePage has returned, so events must run until the list is there.
  ASSERT_TRUE(PumpUntil([&] { return sheet->GetFilesPage().HasFileList(); }));
  EXPECT_EQ(sheet->GetFilesPage().GetModel().GetViewCount(), 1);
  sheet->SetActivePage(CDlgPropSheet::kOptionsPage);
  EXPECT_FALSE(sheet->GetFilesPage().HasFileList()) << "leaving the page frees its copy";

  fake.SetReply(13, {copy});
  int wizards = 0;
  DialogScript script([&](QDialog& dialog) {
    if (dynamic_cast<CResWizPropSheet*>(&dialog)) ++wizards;
    // The connecting dialog is given no answer; events are pumped until it closes by itself.
    if (dialog.windowTitle() == QStringLiteral("Connecting to server...")) PumpUntil([&] { return !dialog.isVisible(); });
  });
  sheet->SetActivePage(CDlgPropSheet::kRestorePage);
  ASSERT_TRUE(PumpUntil([&] { return wizards == 1; }));
  EXPECT_EQ(fake.Count(13), 1u);
}

TEST_F(ControlCenterTest, RestoreModeLeavesOnlyTheRestorePage) {
  sheet->SetRestoreMode(true);
  EXPECT_FALSE(sheet->tabBar()->isEnabled());
  sheet->SetRestoreMode(false);
  EXPECT_TRUE(sheet->tabBar()->isEnabled());
}

TEST_F(ControlCenterTest, SettingsPagesAskTheMainWindowToEnableApply) {
  sheet->SetActivePage(CDlgPropSheet::kOptionsPage);
  sheet->GetOptionsPage().AlertCheck().click();
  sheet->GetBackupSettingsPage().PrioritySlider().setValue(3);
  QCoreApplication::processEvents();
  // One message for each control changed, each with wParam 1.
  ASSERT_EQ(mainWindow.messages, (std::vector<std::string>(2, "quilletbackup.WM_ENABLE_APPLY_BTN")));
  EXPECT_EQ(mainWindow.wParams, (std::vector<intptr_t>{1, 1}));
  sheet->GetOptionsPage().GetSettings(settings);
  sheet->GetBackupSettingsPage().GetSettings(settings);
  // The single click turned the alert off, hence 0; slider position 3 is read back as BackupType
  // 2, so the two scales differ.
  EXPECT_EQ(settings.bAlertAfterNDays, 0);
  EXPECT_EQ(settings.BackupType, 2);
}

}  // namespace
