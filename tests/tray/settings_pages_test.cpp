/*
 * Drives the backup settings page, the advanced settings dialog and the options page through their
 * controls, and checks what they show, when they report a change and what they record. The tests
 * load a UserSettings into a page or dialog, act on its widgets, then read the outcome through
 * GetSettings or the shared CSettingsChanges record. Apply notices are counted beside it, which
 * tells showing settings from changing them. LaidOver puts the record over a base set of settings,
 * so a field nobody touched keeps the base's value.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "TrayTestSupport.h"
#include "tray/CAdvSettingsDlg.h"
#include "tray/CBackupSettingsPropPage.h"
#include "tray/COptionsPropPage.h"
#include "tray/ControlCenterEvents.h"
#include "tray/ServiceAdmin.h"
#include "tray/SettingsChoices.h"

using namespace qb::test;

namespace {

class SettingsPagesTest : public ::testing::Test {
 protected:
  // The pages disable their controls for users outside the group, so the tests act as an admin
  // unless one chooses otherwise.
  void SetUp() override { SetServiceAdminForTest(true); }
  void TearDown() override { SetServiceAdminForTest(std::nullopt); }
  // The Apply notices that reached the main window so far.
  size_t ApplyNotices() {
    // Pending events are run first, so a notice still in the queue is counted too. The count is
    // not reset between calls: tests compare it with an earlier total.
    QCoreApplication::processEvents();
    return mainWindow.Count(WM_ENABLE_APPLY_BTN);
  }

  MainWindowRecorder mainWindow;
  UserSettings settings;
  CSettingsChanges changes;
};

TEST(SettingsChoices, AStoredValueShowsAsItIsAlsoWhenNoEntryHasIt) {
  QComboBox debounce;
  FillNumberChoices(debounce, kDebounceChoices);
  QComboBox times;
  FillScheduleTimes(times);
  // One entry per half hour, 24 * 2 = 48, with entry i at i * 30 minutes: entry 23 is minute 690,
  // 11:30 AM, and entry 24 is minute 720, noon.
  ASSERT_EQ(times.count(), 48);
  EXPECT_EQ(times.itemText(0), QStringLiteral("12:00 AM"));
  EXPECT_EQ(times.itemText(1), QStringLiteral("12:30 AM"));
  EXPECT_EQ(times.itemText(2), QStringLiteral("1:00 AM"));
  EXPECT_EQ(times.itemText(23), QStringLiteral("11:30 AM"));
  EXPECT_EQ(times.itemText(24), QStringLiteral("12:00 PM"));
  EXPECT_EQ(times.itemText(47), QStringLiteral("11:30 PM"));
  QComboBox days;
  FillNumberChoices(days, kAlertDayChoices);

  // A value no entry has gets an entry of its own in its place, gone once another is shown.
  struct Case {
    QComboBox* combo;
    int stored;
    const char* shown;
    int index;
    int count;
  } cases[] = {
      {&debounce, 12, "12", 3, 7},       {&debounce, 45, "45", 6, 7},       {&debounce, 10, "10", 2, 6},
      {&debounce, 0, "0", 0, 7},         {&times, 61, "1:01 AM", 3, 49},    {&times, 1425, "11:45 PM", 48, 49},
      {&times, 0, "12:00 AM", 0, 48},    {&days, 0, "0", 0, 6},             {&days, 9, "9", 5, 6},
      {&days, 3, "3", 2, 5},
  };
  // The cases run in order on the same combos, so each also checks that the entry added before it
  // is gone. Storing 12 makes the six debounce entries seven; 45 after it still gives seven, not
  // eight, and 10, a regular entry, brings back six. Minute 61 goes in after 1:00 AM (index 2),
  // and 1425 = 23 * 60 + 45 goes after the last entry.
  for (const Case& c : cases) {
    SelectChoice(*c.combo, c.stored, c.combo == &times ? &ScheduleTimeText : nullptr);
    EXPECT_EQ(c.combo->currentText(), QString::fromUtf8(c.shown)) << c.stored;
    EXPECT_EQ(ChoiceValue(*c.combo), c.stored);
    EXPECT_EQ(c.combo->currentIndex(), c.index) << c.stored;
    EXPECT_EQ(c.combo->count(), c.count) << c.stored;
  }
}

TEST_F(SettingsPagesTest, BackupSettingsSliderAndAdvancedChoice) {
  settings.CpuUsagePct = 100;
  CBackupSettingsPropPage page(&mainWindow, settings, changes);
  EXPECT_TRUE(page.AutomaticRadio().isChecked());
  EXPECT_EQ(page.PrioritySlider().value(), 2);
  EXPECT_EQ(ApplyNotices(), 0u) << "showing the settings is no change";
  // If the page noted what its controls stand for instead of what was changed, an untouched page
  // would replace the stored 100 with the slider's own share.
  page.NoteChanges(changes);
  EXPECT_TRUE(changes.IsEmpty()) << "an untouched page changes nothing, not even the share its slider stands for";

  page.PrioritySlider().setValue(3);  // "Higher"
  EXPECT_EQ(ApplyNotices(), 1u);
  page.NoteChanges(changes);
  EXPECT_TRUE(changes.Has(&UserSettings::BackupType) && changes.Has(&UserSettings::CpuUsagePct));
  EXPECT_FALSE(changes.Has(&UserSettings::AlertDays));
  page.GetSettings(settings);
  // The type is one below the slider position: 3 gives type 2, and 1 gives type 0 further down.
  // Position 3 also sets both shares to 90.
  EXPECT_EQ(settings.BackupType, 2);
  EXPECT_EQ(settings.CpuUsagePct, 90);
  EXPECT_EQ(settings.InetUsagePct, 90);
  page.PrioritySlider().setValue(1);
  page.GetSettings(settings);
  EXPECT_EQ(settings.BackupType, 0);
  EXPECT_EQ(settings.CpuUsagePct, 20);

  // Both types show as the advanced choice. GetSettings gives back 4 for either, the AdvBackupType
  // set here, and leaves the share at 70 although the disabled slider rests at 2.
  for (int type : {3, 4}) {
    UserSettings advanced;
    advanced.BackupType = type;
    advanced.AdvBackupType = 4;
    advanced.CpuUsagePct = 70;
    page.SetSettings(advanced);
    EXPECT_TRUE(page.AdvancedRadio().isChecked());
    EXPECT_FALSE(page.PrioritySlider().isEnabled());
    EXPECT_EQ(page.PrioritySlider().value(), 2);
    EXPECT_TRUE(page.AdvancedButton().isEnabled());
    page.GetSettings(advanced);
    EXPECT_EQ(advanced.BackupType, 4) << "the advanced choice is sent";
    EXPECT_EQ(advanced.CpuUsagePct, 70) << "and nothing else changes";
  }
  // Taken after the SetSettings calls, so that the click on the radio alone accounts for the one
  // notice more.
  const size_t before = ApplyNotices();
  page.AutomaticRadio().click();
  EXPECT_TRUE(page.PrioritySlider().isEnabled());
  EXPECT_FALSE(page.AdvancedButton().isEnabled());
  EXPECT_EQ(ApplyNotices(), before + 1);
  page.resize(600, 360);
  CheckWindow(page, QStringLiteral("backup-settings-page"));
}

TEST_F(SettingsPagesTest, AdvancedDialogSchedulesAndRestoresTheSliders) {
  settings.AdvBackupType = 3;
  // Values that no regular entry has: 0 is not among the debounce choices, and minutes 61 and 1425
  // are off the half-hour grid.
  settings.FileDebounceTime = 0;
  settings.ScheduledTime = 61;
  settings.ScheduledTimeStop = 1425;
  settings.CpuUsagePct = 5;
  settings.InetUsagePct = 40;
  settings.ScanEverything = 0;
  CAdvSettingsDlg dialog(&mainWindow, settings, changes);
  // Each value as it is, none as the nearest choice.
  EXPECT_EQ(dialog.DebounceCombo().currentText(), QStringLiteral("0"));
  EXPECT_EQ(dialog.StartCombo().currentText(), QStringLiteral("1:01 AM"));
  EXPECT_EQ(dialog.StopCombo().currentText(), QStringLiteral("11:45 PM"));
  EXPECT_EQ(dialog.CpuSlider().value(), 5);
  EXPECT_TRUE(dialog.OnlySelectedRadio().isChecked());
  EXPECT_TRUE(dialog.DebounceCombo().isEnabled());
  EXPECT_FALSE(dialog.StartCombo().isEnabled());
  EXPECT_EQ(ApplyNotices(), 0u);

  // Scheduling raises both sliders to 100, and the dialog keeps the earlier 5 and 40 for the way
  // back. The choice counts as one notice, although two sliders move with it.
  dialog.ScheduledRadio().click();
  EXPECT_EQ(dialog.CpuSlider().value(), 100);
  EXPECT_EQ(dialog.InternetSlider().value(), 100);
  EXPECT_TRUE(dialog.StartCombo().isEnabled());
  EXPECT_FALSE(dialog.DebounceCombo().isEnabled());
  EXPECT_EQ(ApplyNotices(), 1u);
  // A second click must not store the sliders again: the kept 5 and 40 would become 100, and going
  // back to continuous would restore nothing.
  dialog.ScheduledRadio().click();
  EXPECT_EQ(dialog.CpuSlider().value(), 100) << "already scheduled: nothing moves";
  dialog.ContinuousRadio().click();
  EXPECT_EQ(dialog.CpuSlider().value(), 5);
  EXPECT_EQ(dialog.InternetSlider().value(), 40);

  // Index 0 is the extra entry for the stored 0, so index 1 is one minute.
  dialog.DebounceCombo().setCurrentIndex(1);
  dialog.CommonFilesRadio().click();
  // Cancel leaves the record empty, but the widgets of this same dialog keep their edits. That is
  // why one minute and the common files turn up in what the later accept() sends.
  DialogScript cancel([](QDialog& d) { d.reject(); });
  DialogHost::Exec(dialog);
  EXPECT_TRUE(changes.IsEmpty()) << "Cancel notes nothing";

  CheckWindow(dialog, QStringLiteral("advanced-settings"));
  EXPECT_EQ(dialog.ContinuousRadio().text(), QStringLiteral("Continuous Backup (Recommended)"));
  dialog.ScheduledRadio().click();
  dialog.accept();
  const UserSettings sent = changes.LaidOver(settings);
  EXPECT_EQ(sent.AdvBackupType, 4);
  EXPECT_EQ(sent.FileDebounceTime, 1);
  EXPECT_EQ(sent.ScanEverything, 1);
  EXPECT_EQ(sent.CpuUsagePct, 100);
  EXPECT_EQ(sent.InetUsagePct, 100);
  // What the user did not touch is not noted: the service's value stays.
  EXPECT_FALSE(changes.Has(&UserSettings::ScheduledTime));
  EXPECT_FALSE(changes.Has(&UserSettings::ScheduledTimeStop));
  // Stands for settings that changed after the dialog was loaded. The start time is not in the
  // record, so 300 comes through instead of the 61 the dialog showed.
  UserSettings newer = settings;
  newer.ScheduledTime = 300;
  EXPECT_EQ(changes.LaidOver(newer).ScheduledTime, 300);
}

TEST_F(SettingsPagesTest, AdvancedButtonOpensTheDialogOverTheRecord) {
  // Type 3 enables the Advanced button; click() on a disabled button does nothing.
  settings.BackupType = 3;
  CBackupSettingsPropPage page(&mainWindow, settings, changes);
  DialogScript script([](QDialog& dialog) {
    auto& advanced = dynamic_cast<CAdvSettingsDlg&>(dialog);
    advanced.ScheduledRadio().click();
    advanced.accept();
  });
  page.AdvancedButton().click();
  ASSERT_EQ(script.Titles(), std::vector<QString>{QStringLiteral("Advanced Backup Settings")});
  EXPECT_EQ(changes.LaidOver(settings).AdvBackupType, 4);
}

TEST_F(SettingsPagesTest, OptionsFlagsAndAlertDays) {
  settings.bCollectPerformanceData = 0;
  settings.AlertDays = 9;
  COptionsPropPage page(&mainWindow, settings);
  EXPECT_FALSE(page.PerformanceCheck().isChecked());
  EXPECT_TRUE(page.OverlaysCheck().isChecked());
  EXPECT_EQ(page.AlertDaysCombo().currentText(), QStringLiteral("9"));
  EXPECT_TRUE(page.AlertDaysCombo().isEnabled());
  EXPECT_EQ(ApplyNotices(), 0u);

  page.AlertCheck().click();
  EXPECT_FALSE(page.AlertDaysCombo().isEnabled());
  EXPECT_EQ(ApplyNotices(), 1u);
  page.NoteChanges(changes);
  EXPECT_TRUE(changes.Has(&UserSettings::bAlertAfterNDays));
  EXPECT_FALSE(changes.Has(&UserSettings::AlertDays)) << "9 days stays 9";
  page.AutoUpgradeCheck().click();
  // The combo is disabled by now because the alert is off, but setCurrentIndex still works and
  // gives the third notice, after the two check boxes.
  page.AlertDaysCombo().setCurrentIndex(1);  // "2"
  EXPECT_EQ(ApplyNotices(), 3u);
  page.GetSettings(settings);
  EXPECT_EQ(settings.bAlertAfterNDays, 0);
  EXPECT_EQ(settings.bAutoUpgrade, 0);
  EXPECT_EQ(settings.bCollectPerformanceData, 0);
  EXPECT_EQ(settings.bShowIconOverlays, 1);
  EXPECT_EQ(settings.AlertDays, 2);

  UserSettings reply;
  reply.AlertDays = 0;
  page.SetSettings(reply);
  EXPECT_EQ(page.AlertDaysCombo().currentText(), QStringLiteral("0"));
  EXPECT_TRUE(page.AlertCheck().isChecked());
  EXPECT_EQ(ApplyNotices(), 3u) << "a settings reply is no change of the user's";
  page.resize(600, 300);
  CheckWindow(page, QStringLiteral("options-page"));
}

// The unit after a number chosen agrees with it: "1 minute", "1 day", not "1 minutes".
TEST_F(SettingsPagesTest, TheUnitAfterANumberAgreesWithIt) {
  for (int days : {1, 2}) {
    settings.AlertDays = days;
    COptionsPropPage page(&mainWindow, settings);
    EXPECT_EQ(page.AlertDaysUnit().text(), days == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    // Looks the entry up by its value, so the test does not depend on positions in the list.
    page.AlertDaysCombo().setCurrentIndex(page.AlertDaysCombo().findData(days == 1 ? 3 : 1));
    EXPECT_EQ(page.AlertDaysUnit().text(), days == 1 ? QStringLiteral("days") : QStringLiteral("day"));
  }
  settings.FileDebounceTime = 1;
  CAdvSettingsDlg dialog(&mainWindow, settings, changes);
  EXPECT_EQ(dialog.DebounceUnit().text(), QStringLiteral("minute after its first change"));
  dialog.DebounceCombo().setCurrentIndex(dialog.DebounceCombo().findData(5));
  EXPECT_EQ(dialog.DebounceUnit().text(), QStringLiteral("minutes after its first change"));
  dialog.DebounceCombo().setCurrentIndex(dialog.DebounceCombo().findData(1));
  CheckWindow(dialog, QStringLiteral("advanced-settings-one-minute"));
}

// A user outside the group sees the settings greyed, and the page says who may change them.
TEST_F(SettingsPagesTest, ControlsAreDisabledForUsersOutsideTheGroupAndThePagesSaySo) {
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "an admin" : "a user outside the group");
    SetServiceAdminForTest(admin);
    CBackupSettingsPropPage backup(&mainWindow, settings, changes);
    COptionsPropPage options(&mainWindow, settings);
    EXPECT_EQ(backup.PrioritySlider().isEnabled(), admin);
    EXPECT_EQ(backup.AutomaticRadio().isEnabled(), admin);
    EXPECT_EQ(options.AlertCheck().isEnabled(), admin);
    EXPECT_EQ(options.AlertDaysCombo().isEnabled(), admin);
    EXPECT_EQ(options.AlertCheck().parentWidget()->toolTip(), admin ? QString() : QString::fromUtf8(kAdminOnlyTip));
    for (QWidget* page : {static_cast<QWidget*>(&backup), static_cast<QWidget*>(&options)}) {
      page->resize(600, 360);
      // isVisible() is true only once the page itself is shown.
      page->show();
      auto* note = page->findChild<QLabel*>(QStringLiteral("adminOnly"));
      if (admin) {
        EXPECT_EQ(note, nullptr);
        continue;
      }
      ASSERT_NE(note, nullptr) << page->windowTitle().toStdString();
      // A widget counts as disabled when a parent is, so the note must sit outside whatever is
      // greyed or it would be greyed as well.
      EXPECT_TRUE(note->isVisible() && note->isEnabled());
      EXPECT_EQ(note->text(), QString::fromUtf8(kAdminOnlyNote));
      CheckWindow(*page, page == &backup ? QStringLiteral("backup-settings-page-not-admin")
                                         : QStringLiteral("options-page-not-admin"));
    }
  }
}

}  // namespace
