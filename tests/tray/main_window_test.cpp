// The tray program's main window against the scripted service, offscreen: its start, the
// Control Center's Apply, suspend and close, the tray icon in each state, the balloons and
// reminders over scripted days (the clock is the test's), the upgrade with the updater's
// start, restore mode, and a whole session from the first-run set-up to Exit.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLocale>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "ProvisioningSite.h"
#include "TrayTestSupport.h"
#include "common/WebRequests.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tray/CAboutDlg.h"
#include "tray/CAdvSettingsDlg.h"
#include "tray/CAskPasswordDlg.h"
#include "tray/CBackupSettingsPropPage.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CDlgPropSheet.h"
#include "tray/CFinishedRestoringDlg.h"
#include "tray/CLockedFilesDlg.h"
#include "tray/CNoFilesNagDlg.h"
#include "tray/COptionsPropPage.h"
#include "tray/CQuilletBackupClientDlg.h"
#include "tray/WebPages.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"
#include "tray/CRestoreModeNoticeDlg.h"
#include "tray/CRestorePropPage.h"
#include "tray/CScanStartDlg.h"
#include "tray/CServerWarnDlg.h"
#include "tray/CStatusPropPage.h"
#include "tray/CSuspendDlg.h"
#include "tray/CUpgradeNoticeDlg.h"
#include "tray/CWelcomeDlg.h"
#include "tray/ControlCenterEvents.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayClock.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"
#include "tray/UpdaterLaunch.h"
#include "tray/uiclient/ServiceAccess.h"
#include "tray/uiclient/UiMessageNames.h"

using namespace qb::test;
using Dlg = CQuilletBackupClientDlg;

namespace {

// Sent in the scripted welcome; the window derives the dump file's name from it, as the first test
// checks with ".dmp" added.
constexpr char kGuid[] = "6f1c2a4e-93b0-4d8e-a7c1-0b5e2f3d4c10";
constexpr int64_t kHour = 3600;

// A local time on a day of a January without daylight-saving changes.
int64_t LocalTime(int day, int hour, int minute = 0) {
  // tm_mon stays 0, so day 0 is 10 January 2025 and LocalTime(1, 8) is 11 January at 08:00. With
  // tm_isdst at -1, mktime works out daylight saving for itself. Days up to 21 stay within the
  // month.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mday = 10 + day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// The awaiting files are part of files, not in addition to them: Stats(4, 1, 1000, 250) is shown
// as 3 files backed up and 25% of the bytes.
BackupStats Stats(int32_t files, int32_t awaiting, int64_t total, int64_t done, int32_t failed = 0,
                  int32_t suspended = 0) {
  BackupStats s;
  s.files = files;
  s.pendingReady = awaiting;
  s.totalBytes = total;
  s.backedUpBytes = done;
  s.failedFiles = failed;
  s.suspended = suspended;
  return s;
}

// The position of a value is its meaning in the message, so this order has to match the order in
// which the client reads the twenty items. The strings and the 64-bit byte counts must keep their
// types too, as the items are variants.
BusItems StatsItems(const BackupStats& s) {
  return {s.files,      s.pendingReady,  s.pendingWaiting, s.completed,   s.neverCompleted,
          s.totalBytes, s.backedUpBytes, s.waitingBytes,   s.currentFile, s.phase,
          s.percent,    s.suspended,     s.failedFiles,    s.scanState,   s.scanFiles,
          s.scanFolder, s.serverLink,    s.snapshotWaitFile, s.snapshotWaitSecs, s.minIntervalSecs};
}

// The integer fields take positions 0 to 12, ScanEverything 13 and ResumeTime 14. Tests that read
// a sent record by number, such as Int(sent, 12) for bSuspended, depend on the order of
// kUserSettingsIntFields.
BusItems SettingsItems(const UserSettings& s) {
  BusItems items;
  for (auto field : kUserSettingsIntFields) items.emplace_back(s.*field);
  items.emplace_back(s.ScanEverything);
  items.emplace_back(s.ResumeTime);
  return items;
}

void ClickOk(QDialog& dialog) {
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  // On failure this returns to the calling script without closing the dialog, so the missing
  // button is recorded here and the dialog is left to the script's own ending.
  ASSERT_NE(buttons, nullptr) << dialog.windowTitle().toStdString();
  buttons->button(QDialogButtonBox::Ok)->click();
}

void ClickNamed(QDialog& dialog, const char* name) {
  auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(name));
  ASSERT_NE(button, nullptr) << name;
  button->click();
}

// Joins the window, the scripted service, a recording tray and a clock the test sets. The service
// is not started by SetUp: a test first gives it the welcome and replies it needs, then calls
// fake.Start() and Open(). The tests pass time by changing now and calling OnTimer themselves.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServiceAdminForTest(true);
    // The client's stored state outlives a window, and with it values such as the window position
    // and the pending upgrade. Without this removal a test would begin with what the one before it
    // left behind.
    RemoveTree(qb::platform::RegistryHiveDir(qb::platform::RegistryHive::CurrentUser) +
               "/Software/QuilletBackup/Client/State");
    now = LocalTime(0, 10);
    // The callback holds this, so it has to be withdrawn before the fixture goes away; TearDown
    // does so after the window, which may still ask for the time, is destroyed.
    TrayClock::SetForTest([this] { return now; });
  }
  void TearDown() override {
    // Destroying the window writes its position to the stored state, so it happens here, while the
    // test's clock and admin override are still in place.
    window.reset();
    TrayClock::SetForTest(nullptr);
    SetServiceAdminForTest(std::nullopt);
  }

  // The window over the scripted service; its timers tick only when a test says so.
  void Open(bool showWhenReady = false, bool waitReady = true) {
    MainWindowOptions options;
    options.trayBackend = std::make_unique<RecordingTrayBackend>(tray);
    // A short retry interval lets the window find a service that was started or restarted within a
    // test without a long wait.
    options.service.client.retryIntervalMs = 20;
    const int never = 3600 * 1000;
    // An hour for all six timers means none fires by itself during a test. A tick comes from a
    // direct call to OnTimer, which keeps the number of balloons and requests predictable.
    options.timings = {never, never, never, never, never, never};
    options.showWhenReady = showWhenReady;
    options.setDumpName = [this](const std::string& name) { dumpNames.push_back(name); };
    // Exit is recorded rather than carried out, so the test program lives on and the exit code can
    // be compared.
    options.quit = [this](int code) { quits.push_back(code); };
    // Taken before the window is built, since the window asks for the settings as it starts.
    // WaitReady compares with this number to see whether that request arrived.
    settingsAsked = fake.Count(MSG_REQUEST_BACKUP_SETTINGS);
    // The new window is built before the assignment destroys an earlier one. A test that opens
    // twice therefore resets window first, so that the old position is stored before the new
    // window reads it.
    window = std::make_unique<Dlg>(std::move(options));
    if (waitReady) {
      ASSERT_TRUE(WaitReady());
    }
  }
  // Runs the GUI thread until count messages of type reached the service (those that the
  // window sends in answer to a notice need its events to run).
  bool PumpFor(int32_t type, size_t count = 1) {
    // The count covers the fake's whole life, restarts included. A test that waits for a further
    // message has to pass the earlier total plus one, as Rewelcome does.
    return PumpUntil([&] { return fake.Count(type) >= count; });
  }
  bool WaitReady() {
    // Readiness comes first because it depends on the welcome, while the settings are a separate
    // request with an answer of its own. The helper returns true once both are there.
    if (!PumpUntil([&] { return window->IsServiceReady(); })) return false;
    // The request of the start may have gone before the connection was up: timer 1 asks again,
    // but only then, so that no second answer arrives after the test has begun.
    Drain();
    // An unchanged count after Drain proves that the request made at the start never arrived. If
    // it did arrive, asking again would bring a second answer that could overwrite what the test
    // changes in the meantime.
    if (fake.Count(MSG_REQUEST_BACKUP_SETTINGS) == settingsAsked) window->OnTimer(Dlg::kTimerSettings);
    return PumpUntil([&] { return window->IsSettingsReceived(); });
  }
  // Waits until everything sent so far has reached the service: the pipe keeps order, so a
  // marker request sent now arrives after every earlier one.
  void Drain() {
    // The number is read before the marker is sent, so markers is the total that includes it.
    // Drain needs a connection: while the service is gone the request does not return 0 and the
    // assertion fails. It shows that messages arrived, not that their answers were handled.
    const size_t markers = fake.Count(MSG_REQUEST_RESTORE_STATS) + 1;
    ASSERT_EQ(window->GetService().RequestRestoreStats(0), 0);
    ASSERT_TRUE(fake.WaitFor(MSG_REQUEST_RESTORE_STATS, markers));
  }
  // Ticks the stats timer until done, again each second as the timer repeats: a tick asks
  // nothing while the last round still awaits its backup statistics, nor when it found the
  // connection still opening on a loaded machine.
  bool TickStatsUntil(const std::function<bool()>& done) {
    // The first poll ticks at once, because next starts at the present moment. After that a tick
    // comes at most once a second of real time, whatever the test's clock says, and the whole wait
    // is limited to 30 seconds instead of the usual limit.
    auto next = std::chrono::steady_clock::now();
    return PumpUntil([&] {
      if (std::chrono::steady_clock::now() >= next) {
        window->OnTimer(Dlg::kTimerStats);
        next += std::chrono::seconds(1);
      }
      // Checked after the tick, so at least one request is attempted even when the window already
      // holds the values waited for.
      return done();
    }, 30000);
  }
  void SendStats(const BackupStats& stats) {
    // The reply is set before the tick, as the window gets statistics only by asking. The
    // comparison takes in the whole record, so a field that StatsItems sends in the wrong place
    // ends in a timeout here.
    fake.SetReply(MSG_REQUEST_BACKUP_STATS, StatsItems(stats));
    ASSERT_TRUE(TickStatsUntil([&] { return window->GetBackupStats() == stats; }));
  }
  void SendSettings(const UserSettings& settings) {
    fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(settings));
    window->GetService().RequestBackupSettings(0);
    // The answer has reached the interface once it holds the settings sent.
    ASSERT_TRUE(PumpUntil([&] {
      // A fresh record for each poll, so nothing from an earlier look can make the comparison
      // succeed.
      UserSettings held;
      window->GetService().GetSettings(held);
      for (auto field : kUserSettingsIntFields) {
        if (held.*field != settings.*field) return false;
      }
      return held.ScanEverything == settings.ScanEverything && held.ResumeTime == settings.ResumeTime;
    }));
    // The service object holding the values does not yet mean the window has taken them over.
    // Posting the notice and running the event loop makes the window and its pages follow before
    // the helper returns.
    PostUiMessage(window.get(), WM_BACKUP_SETTINGS_RECVD);
    QCoreApplication::processEvents();
  }
  // Reconnects with a new welcome (provisioned, in install mode).
  void Rewelcome(int32_t installMode) {
    // The new welcome is set before the restart because it is sent on connecting. The window
    // answers a welcome with its process id, so one more of those shows that the welcome was
    // handled; the install mode is then checked as well.
    fake.SetWelcome(kGuid, 1, installMode, "tester@example.com");
    const size_t pids = fake.Count(MSG_CLIENT_PID);
    ASSERT_TRUE(fake.Restart());
    ASSERT_TRUE(PumpFor(MSG_CLIENT_PID, pids + 1));
    ASSERT_TRUE(PumpUntil([&] { return window->GetService().GetInstallMode() == installMode; }));
    QCoreApplication::processEvents();
  }
  std::vector<TrayIconData> Balloons() const {
    std::vector<TrayIconData> balloons;
    for (const auto& call : tray->calls) {
      // The tray record also holds plain icon changes; those with kNifInfo carry a balloon. The
      // list grows through the whole test, so tests compare its size with a running total or with
      // a size noted before.
      if (call.data.flags & kNifInfo) balloons.push_back(call.data);
    }
    return balloons;
  }
  // The last settings record the service received (message 17).
  BusItems LastSettingsSent() {
    const auto sent = fake.Received(MSG_SET_BACKUP_SETTINGS);
    // With nothing received this is an empty record, and Int then answers -999 for every index, so
    // a check fails with a readable value instead of reading past the end.
    return sent.empty() ? BusItems() : sent.back().items;
  }
  static int32_t Int(const BusItems& items, size_t index) {
    return index < items.size() && std::holds_alternative<int32_t>(items[index]) ? std::get<int32_t>(items[index]) : -999;
  }

  FakeService fake;
  // Shared with the backend that is moved into the window, so the calls can still be read after
  // the window is gone, and a second Open adds to the same record.
  std::shared_ptr<RecordingTrayBackend::Record> tray = std::make_shared<RecordingTrayBackend::Record>();
  std::unique_ptr<Dlg> window;
  size_t settingsAsked = 0;  // settings requests the service had received before the window
  int64_t now = 0;
  std::vector<int> quits;
  std::vector<std::string> dumpNames;
};

TEST_F(MainWindowTest, StartsHiddenAndOpensForShowOnlyOnceTheServiceIsReady) {
  Open(true, false);
  const QString notRunning = QStringLiteral("Quillet Backup - The backup service is not running.");
  window->OnTimer(Dlg::kTimerReady);
  EXPECT_FALSE(window->isVisible()) << "no service yet";
  // The first tick without a service both adds the icon and changes it to the warning. The second
  // tick finds the state unchanged and adds no call, so the number stays at 2.
  ASSERT_EQ(tray->calls.size(), 2u) << "an icon that says the service is missing";
  EXPECT_EQ(tray->calls[0].operation, TrayOperation::kAdd);
  EXPECT_EQ(tray->calls[1].data.tip, notRunning);
  EXPECT_EQ(window->GetCurrentIconId(), kIconWarning);
  EXPECT_EQ(window->GetSheet().GetStatusPage().StateText(), QStringLiteral("The backup service is not running"));
  EXPECT_TRUE(window->GetTimers().IsTimerActive(Dlg::kTimerReady));
  window->OnTimer(Dlg::kTimerReady);
  EXPECT_EQ(tray->calls.size(), 2u) << "the same state is not shown twice";
  EXPECT_FALSE(window->ApplyButton().isEnabled());

  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(PumpUntil([&] { return window->IsServiceReady(); }));
  // The settings asked for at the start were refused: timer 1 asks again.
  EXPECT_FALSE(window->IsSettingsReceived());
  ASSERT_TRUE(WaitReady());
  // The settings timer ends itself on the first tick that finds the settings received; until then
  // its ticks ask again.
  window->OnTimer(Dlg::kTimerSettings);
  EXPECT_FALSE(window->GetTimers().IsTimerActive(Dlg::kTimerSettings));
  ASSERT_TRUE(fake.WaitFor(MSG_CLIENT_PID));
  EXPECT_EQ(fake.Received(MSG_CLIENT_PID)[0].items, BusItems{qb::platform::CurrentProcessId()});
  EXPECT_EQ(dumpNames, std::vector<std::string>{std::string(kGuid) + ".dmp"});
  // Being ready does not open the window by itself. The next ready tick does so because
  // showWhenReady was set, and it stops the ready timer.
  window->OnTimer(Dlg::kTimerReady);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->IsShown());
  EXPECT_FALSE(window->GetTimers().IsTimerActive(Dlg::kTimerReady));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillet Backup Control Center"));
  EXPECT_EQ(tray->calls[0].data.flags, kNifIcon | kNifTip | kNifMessage);
  EXPECT_EQ(tray->calls.back().operation, TrayOperation::kModify);
  EXPECT_NE(tray->calls.back().data.tip, notRunning) << "the service is back";
  EXPECT_EQ(window->GetCurrentIconId(), kIconNormal);
  EXPECT_EQ(window->GetSheet().GetStatusPage().StateText(), QStringLiteral("Active"));
  CheckWindow(*window, QStringLiteral("main-window"));

  // A lost service shows: the icon, its tip and the Status page say so, with no stale counts;
  // the next welcome hears the process id again and the state comes back.
  SendStats(Stats(4, 1, 1000, 250));
  fake.Stop();
  // The tip changes through the connection's own events, without a timer tick. The counts on the
  // page are dropped in the same step, which is why the files text is "-" and not 3.
  ASSERT_TRUE(PumpUntil([&] { return window->GetCurrentTip() == notRunning; }));
  EXPECT_EQ(window->GetCurrentIconId(), kIconWarning);
  CStatusPropPage& status = window->GetSheet().GetStatusPage();
  EXPECT_EQ(status.StateText(), QStringLiteral("The backup service is not running"));
  EXPECT_TRUE(status.HintText().contains(QStringLiteral("sudo systemctl start QBService")));
  EXPECT_EQ(status.FilesBackedUpText(), QStringLiteral("-")) << "not the last count";
  EXPECT_TRUE(status.StateTextFits());
  CheckWindow(*window, QStringLiteral("main-window-no-service"));
  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(PumpFor(MSG_CLIENT_PID, 2));
  ASSERT_TRUE(PumpUntil([&] { return window->GetCurrentTip() != notRunning; }));
  // The fake still has the reply with 250 of 1000 bytes, so the new connection brings back 25% and
  // 4 - 1 = 3 files without a new call to SendStats.
  EXPECT_EQ(window->GetCurrentTip(), QStringLiteral("Quillet Backup - Status: Active (25% of the bytes backed up)"));
  EXPECT_EQ(status.FilesBackedUpText(), QStringLiteral("3"));
  EXPECT_TRUE(window->isVisible());

  // Closing only hides; timer 2 follows the window.
  window->OnTimer(Dlg::kTimerStats);
  // The interval equals the hour given in Open, so the timer is seen to keep the configured value
  // while the window is open.
  EXPECT_EQ(window->GetTimers().TimerInterval(Dlg::kTimerStats), 3600 * 1000);
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->IsShown());
  EXPECT_TRUE(quits.empty());
}

class StartMenuLaunch : public MainWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartMenuLaunch, OpensTheStatusPageOrInRestoreModeTheRestorePage) {
  const bool restoreMode = GetParam();
  fake.SetWelcome(kGuid, 1, restoreMode ? Dlg::kInstallModeRestore : 1, "tester@example.com");
  // Without a listing the wizard's wait dialog stays up, so the script below is sure to find it
  // and can reject it.
  fake.SetNoReply(MSG_REQUEST_RESTORE_LIST);
  ASSERT_TRUE(fake.Start());
  Open();
  // The Restore page opens the restore wizard; the user leaves its wait.
  DialogScript script([](QDialog& dialog) {
    if (dynamic_cast<CConnectProgDlg*>(&dialog)) dialog.reject();
  });
  // Starting from the Options page makes the change visible: the launch has to move to the Status
  // or the Restore page by itself.
  window->GetSheet().SetActivePage(CDlgPropSheet::kOptionsPage);
  QCoreApplication::postEvent(window.get(), new UiMessageEvent(WM_STARTMENU_LAUNCH, 0, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->GetSheet().GetActiveIndex(), restoreMode ? CDlgPropSheet::kRestorePage : CDlgPropSheet::kStatusPage);
  EXPECT_EQ(window->windowTitle(), restoreMode ? QStringLiteral("Quillet Backup Control Center - Restore Mode")
                                               : QStringLiteral("Quillet Backup Control Center"));
  // In restore mode the other tabs cannot be reached, so the tab bar is disabled along with the
  // changed title.
  EXPECT_EQ(window->GetSheet().tabBar()->isEnabled(), !restoreMode);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, StartMenuLaunch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "RestoreMode" : "Normal"; });

TEST_F(MainWindowTest, ApplySendsWhatThePagesHoldAndARefusalChangesNothing) {
  ASSERT_TRUE(fake.Start());
  Open();
  CBackupSettingsPropPage& page = window->GetSheet().GetBackupSettingsPage();
  ASSERT_TRUE(page.AutomaticRadio().isChecked());
  // The slider does not travel as such. Position 3 is sent as BackupType 2 with a processor share
  // and a network share of 90 each, as the checks on the sent record show.
  page.PrioritySlider().setValue(3);  // "Higher"
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  // An answer to an earlier request came before the click; its notice is handled after it.
  PostUiMessage(window.get(), WM_BACKUP_SETTINGS_RECVD);
  // The notice posted just before is still in the queue here. If handling it reset the pages to
  // the service's old record, the click's values would be lost; the record is therefore checked
  // after the events have run.
  window->ApplyButton().click();
  Drain();
  QCoreApplication::processEvents();
  const BusItems sent = LastSettingsSent();
  EXPECT_EQ(Int(sent, 0), 2) << "BackupType";
  EXPECT_EQ(Int(sent, 4), 10) << "FileDebounceTime";
  EXPECT_EQ(Int(sent, 10), 90) << "CpuUsagePct";
  EXPECT_EQ(Int(sent, 11), 90) << "InetUsagePct";
  EXPECT_EQ(window->GetSettingsRecord().BackupType, 2);
  EXPECT_FALSE(window->ApplyButton().isEnabled());

  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes.push_back(box->text());
  });
  // The new position would change BackupType and the shares, so the values 2 and 90 checked below
  // prove that a refused Apply leaves the kept record alone. Apply stays enabled because the pages
  // still differ from that record.
  page.PrioritySlider().setValue(1);
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  window->ApplyButton().click();
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});
  EXPECT_EQ(window->GetSettingsRecord().BackupType, 2) << "the record keeps its values";
  EXPECT_EQ(window->GetSettingsRecord().CpuUsagePct, 90);
  EXPECT_TRUE(window->ApplyButton().isEnabled());
}

// The service restarts with other values while the Advanced dialog is open: until they come
// its choices wait, and then they show them.
TEST_F(MainWindowTest, TheAdvancedDialogWaitsForARestartedServicesValuesAndShowsThem) {
  UserSettings first;
  first.BackupType = 3;
  first.AdvBackupType = 3;
  first.FileDebounceTime = 5;
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(first));
  ASSERT_TRUE(fake.Start());
  Open();
  UserSettings restarted = first;
  restarted.FileDebounceTime = 30;
  restarted.CpuUsagePct = 70;
  bool waited = false;
  bool shown = false;
  // The script runs while the Advanced dialog is open, inside the click that opened it. Stopping
  // and starting the service here is what puts the loss of the connection under an open dialog.
  DialogScript script([&](QDialog& dialog) {
    auto* advanced = dynamic_cast<CAdvSettingsDlg*>(&dialog);
    if (!advanced) return;
    EXPECT_EQ(advanced->DebounceCombo().currentText(), QStringLiteral("5"));
    // Replaced before the service stops, so the first answer of the new connection already has 30
    // and 70 and the old 5 cannot come back with it.
    fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(restarted));
    fake.Stop();
    waited = PumpUntil([&] { return !advanced->DebounceCombo().isEnabled(); });
    CheckWindow(dialog, QStringLiteral("main-window-advanced-waiting"));
    ASSERT_TRUE(fake.Start());
    // Both conditions are needed: the box could be enabled again with the old 5, or show 30 while
    // still locked.
    shown = PumpUntil([&] {
      return advanced->DebounceCombo().isEnabled() && advanced->DebounceCombo().currentText() == QStringLiteral("30");
    });
    EXPECT_EQ(advanced->CpuSlider().value(), 70);
  });
  // Returns when the dialog has closed, so waited and shown are settled by the lines below.
  window->GetSheet().GetBackupSettingsPage().AdvancedButton().click();
  EXPECT_TRUE(waited) << "the old values stayed open to change while the service was gone";
  EXPECT_TRUE(shown) << "the restarted service's values did not show";
}

// The Advanced dialog's edits light Apply as they come; Cancel leaves nothing to apply, so
// Apply goes dark again, unless another page still holds a change.
TEST_F(MainWindowTest, ApplyGoesDarkAfterTheAdvancedDialogsCancelUnlessAPageHoldsAChange) {
  UserSettings held;
  held.BackupType = 3;
  held.AdvBackupType = 3;
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(held));
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnCommand(kCmdConfigure);
  for (bool optionsChanged : {false, true}) {
    SCOPED_TRACE(optionsChanged ? "an option changed too" : "nothing else changed");
    if (optionsChanged) window->GetSheet().GetOptionsPage().AlertCheck().click();
    DialogScript script([&](QDialog& dialog) {
      auto* advanced = dynamic_cast<CAdvSettingsDlg*>(&dialog);
      if (!advanced) return;
      // Choosing 20 when the slider stands at 10, and 10 otherwise, guarantees a real change in
      // both rounds. Setting the value already held would not light Apply.
      advanced->CpuSlider().setValue(advanced->CpuSlider().value() == 10 ? 20 : 10);
      EXPECT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
      dialog.reject();
    });
    window->GetSheet().GetBackupSettingsPage().AdvancedButton().click();
    QCoreApplication::processEvents();
    // In the second round the alert option was clicked before the dialog opened. Cancel takes back
    // the dialog's edit but not that one, so Apply has to stay lit.
    EXPECT_EQ(window->ApplyButton().isEnabled(), optionsChanged);
  }
}

// Apply is lit while the pages hold values other than the service's: a choice changed and
// changed back leaves it dark, with or without the Advanced dialog on the way.
TEST_F(MainWindowTest, ApplyGoesDarkWhenAChoiceIsChangedBack) {
  UserSettings held;
  held.BackupType = 1;
  held.AdvBackupType = 3;
  // Going to another choice and back must restore this exact 100. If the page worked out the share
  // anew from the slider, the value would differ from the service's and Apply would stay lit.
  held.CpuUsagePct = 100;  // a share the slider's "Medium" does not stand for
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(held));
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnCommand(kCmdConfigure);
  CBackupSettingsPropPage& page = window->GetSheet().GetBackupSettingsPage();
  COptionsPropPage& options = window->GetSheet().GetOptionsPage();
  // The Advanced dialog opened on the way: Scheduled, then Continuous again, and OK.
  auto throughTheDialog = [&] {
    // The script lives inside the lambda, so it is in force just for this click and is gone again
    // before the script that watches the closing below is made.
    DialogScript script([&](QDialog& dialog) {
      auto* advanced = dynamic_cast<CAdvSettingsDlg*>(&dialog);
      if (!advanced) return;
      advanced->ScheduledRadio().click();
      EXPECT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); })) << "lit while it is open";
      // Continuous is chosen again before OK, so the dialog hands back what it was opened with.
      // The automatic radio button then has to undo the remaining change.
      advanced->ContinuousRadio().click();
      ClickOk(dialog);
    });
    page.AdvancedButton().click();
  };
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void()> back;
  } cases[] = {
      {"automatic, advanced, automatic", [&] { page.AdvancedRadio().click(); }, [&] { page.AutomaticRadio().click(); }},
      {"automatic, advanced with the dialog, automatic",
       [&] {
         page.AdvancedRadio().click();
         throughTheDialog();
       },
       [&] { page.AutomaticRadio().click(); }},
      {"the slider up and down", [&] { page.PrioritySlider().setValue(3); },
       [&] { page.PrioritySlider().setValue(2); }},
      {"an option and back", [&] { options.AlertCheck().click(); }, [&] { options.AlertCheck().click(); }},
  };
  // The cases run one after another on the same window, so each has to leave the pages as it found
  // them. A leftover from one would keep Apply lit in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
    c.back();
    // The page hears of its own change through queued events: wait for them, bounded.
    EXPECT_TRUE(PumpUntil([&] { return !window->ApplyButton().isEnabled(); }));
  }
  // Nothing was left to apply, so closing asks nothing and sends nothing.
  const size_t sent = fake.Count(MSG_SET_BACKUP_SETTINGS);
  std::vector<QString> asked;
  // Records the title of whatever dialog opens, so a save question on closing would show up as an
  // entry.
  DialogScript script([&](QDialog& dialog) { asked.push_back(dialog.windowTitle()); });
  window->close();
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(fake.Count(MSG_SET_BACKUP_SETTINGS), sent);
}

// Help opens the help in the browser and Send Feedback a mail to the feedback address; where
// nothing can open them, a box says where to go, the address whole on a line of its own.
TEST_F(MainWindowTest, HelpAndFeedbackSayWhereToGoWhenNothingCanOpenTheAddress) {
  ASSERT_TRUE(fake.Start());
  Open();
  // Addresses as long as a provider's may be: wider than a message box's line.
  SetServerBaseUrlForTest("https://help-and-support.backup-provider.example.com:8443");
  // The base address is a global override. The destructor takes it back even when an ASSERT leaves
  // the test early, which a plain call at the end would not.
  struct BuiltInSiteAfter {
    ~BuiltInSiteAfter() { SetServerBaseUrlForTest(""); }
  } builtInSiteAfter;
  const std::string feedback = "feedback-and-questions@help-and-support.backup-provider.example.com";
  struct Case {
    int command;
    const char* lead;
    std::string address;
    QString picture;
  };
  const Case cases[] = {
      {kCmdHelp, "No web browser could be opened", GetHelpUrl(), QStringLiteral("help-without-browser")},
      {kCmdSendFeedback, "No mail program could be opened", feedback, QStringLiteral("feedback-without-mail")},
      // An address narrower than the sentence before it.
      {kCmdSendFeedback, "No mail program could be opened", "fb@example.com", QStringLiteral("feedback-short-address")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The feedback address comes from the stored state, so the two feedback cases differ only by
    // what is put there: one wider than the sentence of the box and one narrower.
    if (c.command == kCmdSendFeedback) window->GetStateValues().FeedbackAddress.SetValue(c.address);
    QString told;
    bool whole = false;
    bool all = false;
    DialogScript script([&](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return;
      told = box->text();
      // The layout can be measured only while the box is on screen, so the script keeps the
      // results in variables that are checked after OnCommand returns.
      whole = ShowsUnbroken(*box, QString::fromStdString(c.address));
      all = ShowsAllOf(*box, QString::fromStdString(c.address));
      CheckWindow(dialog, c.picture);
    });
    {
      // While the catcher lives it takes the address, and no box may appear. The block ends its
      // life, so the same command afterwards meets the real way of opening addresses.
      UrlCatcher catcher;
      window->OnCommand(c.command);
      ASSERT_EQ(catcher.urls.size(), 1u);
      EXPECT_TRUE(told.isEmpty()) << told.toStdString();
    }
    // No program on the path and none named opens an address.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const qb::test::TempDir nothing;
    ::setenv("PATH", nothing.Path().c_str(), 1);
    ::unsetenv("BROWSER");
    ::unsetenv("DEFAULT_BROWSER");
    window->OnCommand(c.command);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(told.contains(QString::fromUtf8(c.lead))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(c.address))) << told.toStdString();
    EXPECT_TRUE(whole) << "the address is broken over lines in " << told.toStdString();
    EXPECT_TRUE(all) << "a line is cut off in " << told.toStdString();
  }
}

// The tray menu writes its commands in sentence case, as the desktop's other menus do; only
// the program's name and a command the service's texts name keep their capitals.
TEST_F(MainWindowTest, TheTrayMenuIsInSentenceCase) {
  QMenu menu;
  // Taken from the resource without OnPreDisplayTrayMenu, which drops the commands that do not fit
  // the state. So the ten texts are the full menu, whatever the service reports.
  LoadMenuResource(kMenuTray, menu);
  std::vector<std::string> texts;
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator()) texts.push_back(action->text().toStdString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Configure Quillet Backup...", "Done Restoring...", "Suspend...",
                                             "Restore files...", "View backup notifications", "Update software...",
                                             "Help...", "Send feedback...", "About Quillet Backup...", "Exit"}));
}

TEST_F(MainWindowTest, ApplyingTheOptionsPageSendsNoValueTheUserDidNotTouch) {
  // The service's own values, some the settings pages offer no choice for.
  UserSettings held;
  // A debounce time of 0 and shares of 100 have to survive an Apply made for another page. Values
  // rebuilt from the controls would be rounded to a choice the pages do offer.
  held.BackupType = 1;
  held.FileDebounceTime = 0;
  held.CpuUsagePct = 100;
  held.InetUsagePct = 100;
  held.ScanEverything = 0;
  held.ResumeTime = 1700000000;
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(held));
  ASSERT_TRUE(fake.Start());
  Open();
  window->GetSheet().SetActivePage(CDlgPropSheet::kOptionsPage);
  window->GetSheet().GetOptionsPage().AlertCheck().click();
  // An answer to an earlier request lands before the click's own notice is handled.
  UiMessageEvent late(WM_BACKUP_SETTINGS_RECVD, 0, nullptr);
  // sendEvent runs the handler at once, ahead of the events the click has queued. That gives the
  // awkward order on purpose: the old answer is handled while the page's change is not yet known
  // to the window.
  QCoreApplication::sendEvent(window.get(), &late);
  EXPECT_FALSE(window->GetSheet().GetOptionsPage().AlertCheck().isChecked()) << "the click stays";
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  window->ApplyButton().click();
  Drain();
  UserSettings expected = held;
  expected.bAlertAfterNDays = 0;
  // The whole record is compared, all 15 items, so a second changed value would be caught as well
  // as a missing first one.
  EXPECT_EQ(LastSettingsSent(), SettingsItems(expected)) << "the service's values with the one change";
}

TEST_F(MainWindowTest, SuspendForAWeekThenResumeAndARefusalChangesNothing) {
  ASSERT_TRUE(fake.Start());
  Open();
  // One script serves both commands: the first opens the suspend dialog, and the second, which
  // resumes, opens the notice that backups are active.
  DialogScript suspend([](QDialog& dialog) {
    if (auto* choose = dynamic_cast<CSuspendDlg*>(&dialog)) {
      EXPECT_EQ(choose->findChild<QComboBox*>()->currentText(), QStringLiteral("4 hours"));
      choose->findChild<QComboBox*>()->setCurrentIndex(6);  // "1 week"
      CheckWindow(dialog, QStringLiteral("main-window-suspend"));
      ClickOk(dialog);
    } else if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      EXPECT_EQ(box->text(), QStringLiteral("Quillet Backup is now active."));
      ClickMessageBoxButton(dialog, QMessageBox::Ok);
    }
  });
  window->OnCommand(kCmdSuspend);
  Drain();
  BusItems sent = LastSettingsSent();
  EXPECT_EQ(Int(sent, 12), 1) << "bSuspended";
  ASSERT_EQ(sent.size(), 15u);
  // Seven days are 604800 seconds, counted from the test's clock and not from the real time. The
  // time is the last item and a 64-bit one, so it is read directly and not through Int, which
  // takes 32-bit values.
  EXPECT_EQ(std::get<int64_t>(sent[14]), now + 604800) << "ResumeTime";
  EXPECT_EQ(window->GetSettingsRecord().bSuspended, 1);

  QMenu menu;
  LoadMenuResource(kMenuTray, menu);
  window->OnPreDisplayTrayMenu(menu);
  EXPECT_EQ(FindMenuCommand(menu, kCmdSuspend)->text(), QStringLiteral("Resume Backing Up"));

  // The same command resumes, since the record now has bSuspended at 1. Its menu text changed with
  // the same flag.
  window->OnCommand(kCmdSuspend);
  Drain();
  EXPECT_EQ(Int(LastSettingsSent(), 12), 0);
  EXPECT_EQ(window->GetSettingsRecord().bSuspended, 0);
  EXPECT_EQ(suspend.Titles().size(), 2u) << "the suspend dialog, then the active notice";

  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  std::vector<QString> boxes;
  DialogScript refused([&](QDialog& dialog) {
    // The dialog is confirmed as it opens, so the request is made and refused. A cancelled dialog
    // would leave the record unchanged as well and prove nothing.
    if (dynamic_cast<CSuspendDlg*>(&dialog)) ClickOk(dialog);
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes.push_back(box->text());
  });
  window->OnCommand(kCmdSuspend);
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});
  EXPECT_EQ(window->GetSettingsRecord().bSuspended, 0);
  // Resuming did not clear this value, so it is still the week from the first request. The refused
  // one would have written a different length, the four hours the dialog offers first.
  EXPECT_EQ(window->GetSettingsRecord().ResumeTime, now + 604800) << "as before the refused request";
}

TEST_F(MainWindowTest, CancelInTheSaveChangesQuestionGoesBackToTheWindow) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnCommand(kCmdConfigure);
  window->GetSheet().SetActivePage(CDlgPropSheet::kOptionsPage);
  window->GetSheet().GetOptionsPage().AlertCheck().click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  int cancelled = 0;
  DialogScript script([&](QDialog& dialog) {
    if (cancelled == 0) CheckWindow(dialog, QStringLiteral("main-window-save-changes"));
    // Counted only when the Cancel button was found and clicked, so the 2 below also shows that
    // both boxes offer it.
    if (ClickMessageBoxButton(dialog, QMessageBox::Cancel)) ++cancelled;
  });
  const size_t asked = fake.Count(MSG_REQUEST_BACKUP_SETTINGS);
  window->close();
  window->OnCommand(kCmdExit);
  EXPECT_EQ(cancelled, 2) << "closing and Exit both ask, with Cancel";
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(window->ApplyButton().isEnabled()) << "the changes are still there";
  EXPECT_EQ(window->GetSheet().GetActiveIndex(), CDlgPropSheet::kOptionsPage);
  Drain();
  EXPECT_EQ(fake.Count(MSG_SET_BACKUP_SETTINGS), 0u);
  // No would have asked the service for its settings again. An unchanged count separates a true
  // Cancel from an answer treated as No.
  EXPECT_EQ(fake.Count(MSG_REQUEST_BACKUP_SETTINGS), asked) << "nothing reloaded";
}

TEST_F(MainWindowTest, ClosingWithUnsavedChangesAsksOnceNoReloadsYesApplies) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnCommand(kCmdConfigure);
  ASSERT_TRUE(window->isVisible());
  COptionsPropPage& options = window->GetSheet().GetOptionsPage();
  window->GetSheet().SetActivePage(CDlgPropSheet::kOptionsPage);
  options.AlertCheck().click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));

  // The script reads answer when a box opens, so assigning another button later changes what the
  // next question gets without a new script.
  QMessageBox::StandardButton answer = QMessageBox::No;
  std::vector<QString> questions;
  DialogScript script([&](QDialog& dialog) {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    ASSERT_NE(box, nullptr);
    questions.push_back(box->text());
    ClickMessageBoxButton(dialog, answer);
  });
  const size_t reloads = fake.Count(MSG_REQUEST_BACKUP_SETTINGS);
  // The reload's answer differs from the kept record only in bAutoUpgrade, so its arrival shows.
  UserSettings reloaded = window->GetSettingsRecord();
  // The page first goes back to the kept record and then takes the service's. If both were equal
  // the second step could not be seen, so the upgrade option differs between them.
  reloaded.bAutoUpgrade = 0;
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(reloaded));
  window->close();
  EXPECT_EQ(questions, std::vector<QString>{QStringLiteral("Do you want to save the changes you've made?")});
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->ApplyButton().isEnabled());
  EXPECT_EQ(window->GetSheet().GetActiveIndex(), CDlgPropSheet::kStatusPage);
  ASSERT_TRUE(fake.WaitFor(MSG_REQUEST_BACKUP_SETTINGS, reloads + 1)) << "No reloads the service's settings";
  EXPECT_EQ(fake.Count(MSG_SET_BACKUP_SETTINGS), 0u);
  // The answer from the service is only handled when events run, and none have run in between.
  // What the page shows here therefore comes from the record the window kept.
  EXPECT_TRUE(options.AlertCheck().isChecked()) << "the page shows the kept record at once";
  ASSERT_TRUE(PumpUntil([&] { return !options.AutoUpgradeCheck().isChecked(); })) << "then the service's";
  EXPECT_TRUE(options.AlertCheck().isChecked());

  window->OnCommand(kCmdConfigure);
  options.AlertCheck().click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  answer = QMessageBox::Yes;
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Escape takes the same way as closing, question included, where a plain dialog would be
  // rejected without asking.
  QCoreApplication::sendEvent(window.get(), &escape);
  EXPECT_EQ(questions.size(), 2u);
  Drain();
  // The alert was on, and the click turned it off, so Yes has to send 0 at position 8.
  EXPECT_EQ(Int(LastSettingsSent(), 8), 0) << "bAlertAfterNDays as the page held it";
  EXPECT_FALSE(window->ApplyButton().isEnabled());
  EXPECT_FALSE(window->isVisible());

  window->close();
  EXPECT_EQ(questions.size(), 2u) << "nothing to ask without changes";

  // "No" while the service cannot be reached: the pages go back to the kept record at once,
  // so the next Apply cannot send the edit that was thrown away. The service keeps what was
  // applied and tells it at the next connection.
  UserSettings applied = reloaded;
  // The scripted service does not store what it receives. Its reply is changed by hand to the
  // value just applied, so that the reconnection below tells the window the same as a real service
  // would.
  applied.bAlertAfterNDays = 0;
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(applied));
  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  // Noted before the click. The alert was applied as off, so the edit ticks it, and No has to
  // bring back the unticked state.
  const bool kept = options.AlertCheck().isChecked();
  window->OnCommand(kCmdConfigure);
  options.AlertCheck().click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  answer = QMessageBox::No;
  window->close();
  EXPECT_EQ(questions.size(), 3u);
  EXPECT_EQ(options.AlertCheck().isChecked(), kept) << "the edit is gone from the page";
  EXPECT_FALSE(window->ApplyButton().isEnabled());
  ASSERT_TRUE(fake.Start());
  // Settings go only over the values of the service that answered since the connection.
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 1 && window->IsSettingsReceived(); }));
  // Apply is used for an unrelated slider change, because the record it sends holds the alert
  // option as well. Had the discarded edit survived somewhere, position 8 would carry it.
  const size_t sends = fake.Count(MSG_SET_BACKUP_SETTINGS);
  window->GetSheet().GetBackupSettingsPage().PrioritySlider().setValue(1);
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  window->ApplyButton().click();
  ASSERT_TRUE(fake.WaitFor(MSG_SET_BACKUP_SETTINGS, sends + 1));
  EXPECT_EQ(Int(LastSettingsSent(), 8), kept ? 1 : 0) << "bAlertAfterNDays as kept, not as thrown away";
}

// One row: what the service reports, what this program knows, and the icon and tip shown.
struct TrayCase {
  // Each row has to state the whole situation, since the window goes from one row to the next
  // without being opened anew and keeps what a row does not set.
  const char* name;
  BackupStats stats;
  bool suspended;
  bool upgradeRequired;
  int32_t installMode;
  int icon;
  const char* tip;
};

TEST_F(MainWindowTest, TheTrayIconFollowsTheStateAndTheSameStateIsNotShownTwice) {
  // The order differs from Stats: total and done come first here, then awaiting and failed. The
  // number of files is fixed at 10.
  auto stats = [](int64_t total, int64_t done, int32_t awaiting, int32_t failed, int32_t suspended = 0) {
    return Stats(10, awaiting, total, done, failed, suspended);
  };
  // 86 of 200 bytes would be shown as 43%. The scan state 101 marks the first walk, and the tip
  // has to speak of looking for files instead.
  BackupStats walking = stats(200, 86, 3, 0);
  walking.scanState = 101;
  // Several conditions can hold at once, and the rows fix their order. A required upgrade wins
  // over restore mode, which wins over failures: with one failed file the icon is a warning, but
  // busy in restore mode, and a warning again when an upgrade is required there. Waiting files
  // make it busy when nothing stronger applies.
  const TrayCase cases[] = {
      {"awaiting", stats(200, 100, 3, 0), false, false, 1, kIconBusy, "Quillet Backup - Status: Active (50% of the bytes backed up)"},
      // A file that waits is not done, whatever its share of the bytes.
      {"one awaiting", stats(100000, 100000, 1, 0), false, false, 1, kIconBusy,
       "Quillet Backup - Status: Active (99% of the bytes backed up)"},
      // As the Status page says it during the first walk.
      {"first walk", walking, false, false, 1, kIconBusy, "Quillet Backup - Status: Active (Still looking for files)"},
      {"no bytes", stats(0, 0, 0, 0), false, false, 1, kIconNormal, "Quillet Backup - Status: Active (100% of the bytes backed up)"},
      {"failures", stats(400, 100, 0, 1), false, false, 1, kIconWarning,
       "Quillet Backup - Status: Active (25% of the bytes backed up)"},
      {"suspended", stats(400, 400, 0, 0, 1), true, false, 1, kIconNormal,
       "Quillet Backup - Status: Suspended (100% of the bytes backed up)"},
      {"upgrade with failures", stats(400, 100, 2, 1), false, true, 1, kIconWarning,
       "Quillet Backup - Software update required."},
      {"restore mode with failures", stats(400, 100, 2, 1), false, false, 3, kIconBusy,
       "Quillet Backup - Restore Mode"},
      {"upgrade in restore mode", stats(400, 100, 2, 1), false, true, 3, kIconWarning,
       "Quillet Backup - Software update required."},
  };
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnTimer(Dlg::kTimerReady);
  for (const TrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new welcome is needed only when the mode differs, as the install mode reaches the window
    // on connecting and in no other way used here.
    if (window->GetService().GetInstallMode() != c.installMode) Rewelcome(c.installMode);
    UserSettings settings;
    settings.bSuspended = c.suspended ? 1 : 0;
    // The suspension arrives twice, in the statistics and in the settings. Both replies are set to
    // agree before SendStats, since the window reacts to the first by asking for the second.
    fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, SettingsItems(settings));
    window->GetStateValues().bUpgradePending.SetValue(c.upgradeRequired ? 1 : 0);
    window->GetStateValues().bUpgradeRequired.SetValue(c.upgradeRequired ? 1 : 0);
    SendStats(c.stats);
    // A change of the service's suspension makes the window ask for the settings again.
    ASSERT_TRUE(PumpUntil([&] { return window->GetSettingsRecord().bSuspended == settings.bSuspended; }));
    window->UpdateTrayIcon();
    EXPECT_EQ(window->GetCurrentIconId(), c.icon);
    EXPECT_EQ(window->GetCurrentTip(), QString::fromUtf8(c.tip));
    EXPECT_EQ(tray->calls.back().data.tip, QString::fromUtf8(c.tip));
    EXPECT_EQ(tray->calls.back().operation, TrayOperation::kModify);
    // Counted after the state was shown once. The repeated statistics and update must not add to
    // it, or the notification area would be called on every tick.
    const size_t calls = tray->calls.size();
    SendStats(c.stats);
    window->UpdateTrayIcon();
    EXPECT_EQ(tray->calls.size(), calls) << "the same state again calls nothing";
  }
}

// While the service walks the disks for the first time, the Status page says so and how far it
// is, not that everything is done; once the walk ends it shows the counts as usual.
TEST_F(MainWindowTest, TheStatusPageShowsTheFirstWalkUnderWayAndHowFar) {
  ASSERT_TRUE(fake.Start());
  Open(true);
  window->OnTimer(Dlg::kTimerReady);
  ASSERT_TRUE(window->isVisible());
  CStatusPropPage& status = window->GetSheet().GetStatusPage();
  // Nothing found yet means 0 of 0 bytes, which without a walk is shown as 100%. The scan state
  // has to take precedence, so the bar stays at 0.
  BackupStats walking = Stats(0, 0, 0, 0);
  walking.scanState = 101;
  walking.scanFiles = 1234;
  walking.scanFolder = "/home/tester/Documents/Letters/";
  SendStats(walking);
  EXPECT_TRUE(status.IsFirstScan());
  EXPECT_EQ(status.StateText(),
            QStringLiteral("Looking for files to back up: %1 examined so far").arg(QLocale().toString(1234)));
  EXPECT_EQ(status.HintText(), QStringLiteral("Now in /home/tester/Documents/Letters/"));
  EXPECT_EQ(status.OverallText(), QStringLiteral("Still looking for files")) << "not 100% Complete";
  EXPECT_EQ(status.OverallBar().value(), 0);
  EXPECT_FALSE(status.StateIsAlert());
  EXPECT_TRUE(status.StateTextFits());
  CheckWindow(*window, QStringLiteral("main-window-first-walk"));

  // Files already found do not end the walk: 20 are listed as awaiting while the overall text
  // still says that the search goes on.
  BackupStats found = Stats(20, 20, 5000, 0);
  found.scanState = 101;
  found.scanFiles = 40000;
  found.scanFolder = "/home/tester/Pictures/";
  SendStats(found);
  EXPECT_EQ(status.FilesAwaitingText(), QStringLiteral("20"));
  EXPECT_EQ(status.OverallText(), QStringLiteral("Still looking for files"));

  BackupStats done = Stats(20, 0, 5000, 5000);
  // State 102 ends the walk. The examined count stays in the statistics but is no longer shown,
  // and 5000 of 5000 bytes now counts as 100%.
  done.scanState = 102;
  done.scanFiles = 40100;
  SendStats(done);
  EXPECT_FALSE(status.IsFirstScan());
  EXPECT_EQ(status.StateText(), QStringLiteral("Active"));
  EXPECT_EQ(status.HintText(), QString());
  EXPECT_EQ(status.OverallText(), QStringLiteral("100% of the bytes backed up"));
  EXPECT_EQ(status.OverallBar().value(), 100);
}

// While backups are suspended the Status page shows no file in progress, whatever file the
// last statistics named; resumed, the file shows again.
TEST_F(MainWindowTest, NoFileIsShownInProgressWhileBackupsAreSuspended) {
  ASSERT_TRUE(fake.Start());
  Open();
  CStatusPropPage& status = window->GetSheet().GetStatusPage();
  BackupStats uploading = Stats(10, 1, 5000, 2000);
  uploading.currentFile = "/home/tester/Documents/big.iso";
  uploading.phase = 3;
  uploading.percent = 40;
  SendStats(uploading);
  EXPECT_EQ(status.CurrentFileLabel(), QbText(190));
  for (int32_t suspended : {1, 0}) {
    SCOPED_TRACE(suspended ? "suspended" : "resumed");
    // A copy of the kept record, so that the suspension is the change under test. The statistics
    // with the file at 40% stay as they were, which shows that the page hides the file and does
    // not lose it.
    UserSettings settings = window->GetSettingsRecord();
    settings.bSuspended = suspended;
    settings.ResumeTime = now + 3600;
    SendSettings(settings);
    // Suspending switches the label from text 190 to 206 and the file to text 189, and empties the
    // percentage. The second round has to undo all three.
    EXPECT_EQ(status.CurrentFileLabel(), QbText(suspended ? 206 : 190));
    EXPECT_EQ(status.CurrentFileText() == QbText(189), suspended == 1) << status.CurrentFileText().toStdString();
    EXPECT_EQ(status.CurrentPercentText().isEmpty(), suspended == 1);
  }
}

// A file that waits for snapshots is named on the Status page with how long it waits.
TEST_F(MainWindowTest, AFileWaitingForASnapshotIsShownWaitingWithWhy) {
  ASSERT_TRUE(fake.Start());
  Open(true);
  window->OnTimer(Dlg::kTimerReady);
  ASSERT_TRUE(window->isVisible());
  CStatusPropPage& status = window->GetSheet().GetStatusPage();
  BackupStats waiting = Stats(10, 1, 5000, 2000);
  waiting.snapshotWaitFile = "/home/tester/Videos/holiday.mkv";
  // 1750 seconds are 29 minutes and 10 seconds, shown as 30: the time is rounded up, so the wait
  // is not named shorter than it is.
  waiting.snapshotWaitSecs = 29 * 60 + 10;
  SendStats(waiting);
  EXPECT_EQ(status.HintText().toStdString(),
            "Waiting for a snapshot, allowed in about 30 min: /home/tester/Videos/holiday.mkv");
  EXPECT_TRUE(status.StateTextFits());
  CheckWindow(*window, QStringLiteral("main-window-snapshot-wait"));
  BackupStats allowed = waiting;
  allowed.snapshotWaitFile.clear();
  allowed.snapshotWaitSecs = 0;
  SendStats(allowed);
  EXPECT_EQ(status.HintText(), QString());
}

// The servers' minimum interval, as the service tells it, is the wait the Status page names
// for files backed up before.
TEST_F(MainWindowTest, TheServersIntervalIsTheWaitNamedForFilesBackedUpBefore) {
  ASSERT_TRUE(fake.Start());
  Open(true);
  window->OnTimer(Dlg::kTimerReady);
  BackupStats held = Stats(10, 1, 5000, 2000);
  held.pendingWaiting = 3;
  // 86400 seconds are worded as "1 day". The three files in pendingWaiting give the page a reason
  // to explain the wait at all.
  held.minIntervalSecs = 86400;
  SendStats(held);
  const QString why = window->GetSheet().GetStatusPage().AwaitingWhyText();
  EXPECT_TRUE(why.contains(QStringLiteral("a backed-up file 1 day after its backup"))) << why.toStdString();
}

TEST_F(MainWindowTest, StatusBalloonsOverTwoDaysAndTheRestoreAndServerBalloons) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnTimer(Dlg::kTimerReady);
  // 12 files with 2 awaiting are 10 backed up, and 300 of 400 bytes are 75%, the numbers expected
  // in the balloon.
  SendStats(Stats(12, 2, 400, 300));

  // The first tick after the start, whatever the hour: one balloon.
  now = LocalTime(0, 3);
  window->OnTimer(Dlg::kTimerNotices);
  ASSERT_EQ(Balloons().size(), 1u);
  EXPECT_EQ(Balloons()[0].info, QStringLiteral("Backup Status: Active\n10 files backed up\n75% of the bytes backed up"));
  EXPECT_EQ(Balloons()[0].infoTitle, QStringLiteral("Quillet Backup"));
  EXPECT_EQ(Balloons()[0].timeoutMs, 10000);
  EXPECT_EQ(Balloons()[0].infoFlags, 0x11);

  struct Tick {
    int day, hour, minute;
    size_t balloons;
  };
  // Two conditions must both hold for the next balloon: 24 hours since the last one and an hour
  // from 08:00 on. The first came on day 0 at 03:00, so day 1 at 07:00 is late enough but too
  // early in the morning. The one at 08:00 sets the new reference, and exactly 24 hours later is
  // enough.
  const Tick ticks[] = {
      {0, 10, 0, 1},   // same day
      {1, 2, 59, 1},   // 23 hours 59 minutes later
      {1, 7, 0, 1},    // a day later, but before 08:00
      {1, 8, 0, 2},    // from 08:00 on
      {1, 20, 0, 2},   // not again the same day
      {2, 7, 59, 2},   // the next day before 08:00
      {2, 8, 0, 3},
  };
  for (const Tick& t : ticks) {
    now = LocalTime(t.day, t.hour, t.minute);
    window->OnTimer(Dlg::kTimerNotices);
    EXPECT_EQ(Balloons().size(), t.balloons) << "day " << t.day << " " << t.hour << ":" << t.minute;
  }
  // Three status balloons have been shown by now, and the index has moved on by one for each.
  EXPECT_EQ(window->GetStateValues().CurBTIdx.GetValue(), 3);

  // A restore that ends shows one balloon; statistics that stay at 0 show none.
  auto restore = [&](int32_t left) {
    fake.SetReply(MSG_REQUEST_RESTORE_STATS, {left, int32_t{5}, int64_t{0}, int64_t{0}, std::string(), 0, 0});
    // The total is checked along with the files left. Before the first answer filesLeft is 0
    // already, and restore(0) could otherwise pass without a reply.
    ASSERT_TRUE(TickStatsUntil([&] { return window->GetRestoreStats().filesLeft == left && window->GetRestoreStats().filesTotal == 5; }));
  };
  // The balloon belongs to the step from some files left to none. The second restore(0) repeats
  // the end state and must add nothing, which the total of 4 confirms.
  restore(3);
  restore(0);
  restore(0);
  ASSERT_EQ(Balloons().size(), 4u);
  EXPECT_EQ(Balloons()[3].info, QStringLiteral("Restore operation complete."));
  EXPECT_EQ(Balloons()[3].timeoutMs, 10000);
  // One the user cancelled says so; the next one that ends is complete again.
  CRestorePropPage& page = window->GetSheet().GetRestorePage();
  restore(3);
  // The cancel is remembered until the restore ends and is then forgotten, so the restore after it
  // is announced as complete again.
  page.OnBnClickedCancelRestore();
  ASSERT_TRUE(fake.WaitFor(MSG_CANCEL_RESTORE));
  restore(0);
  ASSERT_EQ(Balloons().size(), 5u);
  EXPECT_EQ(Balloons()[4].info, QStringLiteral("Restore cancelled."));
  restore(2);
  restore(0);
  ASSERT_EQ(Balloons().size(), 6u);
  EXPECT_EQ(Balloons()[5].info, QStringLiteral("Restore operation complete."));

  // A server message shows for 60 s, cut to what the notification area takes.
  fake.ServerMessage(std::string(300, 'm'));
  ASSERT_TRUE(PumpUntil([&] { return Balloons().size() == 7; }));
  // A text of 300 characters arrives and 255 are kept. Pumping is needed before the check, because
  // the message comes in from the service without a request.
  EXPECT_EQ(Balloons()[6].info, QString(255, QLatin1Char('m')));
  EXPECT_EQ(Balloons()[6].infoTitle, QStringLiteral("Quillet Backup: Message from Server:"));
  EXPECT_EQ(Balloons()[6].timeoutMs, 60000);
  EXPECT_EQ(Balloons()[6].infoFlags, 0x11);
}

// Files the service put in the exceptions folder are said to be there, with the restore's end
// or, when no restore is seen under way, at once; no error box opens for them.
TEST_F(MainWindowTest, FilesRestoredIntoTheExceptionsFolderAreSaidToBeThere) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnTimer(Dlg::kTimerReady);
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) { boxes.push_back(dialog.windowTitle()); });
  const std::string exceptions = window->GetSheet().GetRestorePage().GetExceptionsFolder();
  ASSERT_FALSE(exceptions.empty());
  const QString folder = QString::fromStdString(exceptions);
  auto restore = [&](int32_t left) {
    fake.SetReply(MSG_REQUEST_RESTORE_STATS, {left, int32_t{5}, int64_t{0}, int64_t{0}, std::string(), 0, 0});
    ASSERT_TRUE(TickStatsUntil([&] { return window->GetRestoreStats().filesLeft == left; }));
  };
  const size_t before = Balloons().size();
  // A restore has to be seen under way before the files are reported. Their number is then held
  // back for the balloon at its end.
  restore(3);
  for (const char* name : {"a.txt", "b.txt"}) {
    // Code 0 means no failure: the third argument is then the place the file was put, not a
    // reason. The folder's name already ends with a slash, so the path is joined without one.
    fake.RestoreFileError(std::string("/home/tester/docs/") + name, 0,
                          exceptions + "home/tester/docs/" + name, 0);
  }
  // A failure sent after them reaches the window once they have.
  fake.RestoreFileError("/home/tester/docs/c.txt", 8, "a link in the path", 40);
  // One box for three reports: the two placed files open none. As the failure was sent last, its
  // box also shows that the others were handled.
  ASSERT_TRUE(PumpUntil([&] { return boxes.size() == 1; }));
  restore(0);
  ASSERT_EQ(Balloons().size(), before + 1);
  // The failed file and the placed ones are counted apart, 1 and 2, and share one balloon on
  // separate lines.
  EXPECT_EQ(Balloons().back().info, QString::fromUtf8(kRestoreEndedWithFailuresText).arg(1) + QStringLiteral("\n") +
                                        QString::fromUtf8(kRestorePlacedText).arg(2).arg(folder));

  // A file outside the folder is said to be in its own folder; the next restore's end says
  // nothing of those before.
  fake.RestoreFileError("/home/tester/docs/d.txt", 0, "/home/tester/elsewhere/d.txt", 0);
  // No restore is under way now, so there is no end to wait for and the balloon comes at once.
  ASSERT_TRUE(PumpUntil([&] { return Balloons().size() == before + 2; }));
  EXPECT_EQ(Balloons().back().info, QString::fromUtf8(kRestorePlacedOneText).arg("/home/tester/elsewhere/"));
  restore(2);
  restore(0);
  ASSERT_EQ(Balloons().size(), before + 3);
  // Both counts start from nothing with a new restore. The four earlier reports must not turn this
  // end into one with failures or placed files.
  EXPECT_EQ(Balloons().back().info, QStringLiteral("Restore operation complete."));
  EXPECT_EQ(boxes.size(), 1u);
}

// A file of the user's restore that the service refused is shown in its box, with the
// service's reason and not as a missing version, and the restore that restored nothing ends
// without being called complete; the next one that restores all is complete again.
TEST_F(MainWindowTest, ARestoreWhoseFileWasRefusedDoesNotEndAsComplete) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->OnTimer(Dlg::kTimerReady);
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes.push_back(box->text());
  });
  auto restore = [&](int32_t left) {
    fake.SetReply(MSG_REQUEST_RESTORE_STATS, {left, int32_t{1}, int64_t{0}, int64_t{0}, std::string(), 0, 0});
    ASSERT_TRUE(TickStatsUntil([&] { return window->GetRestoreStats().filesLeft == left; }));
  };
  // The text is long and specific, so finding it in the box shows that the service's own words are
  // used. The general advice for a missing version would mislead here, as the two checks for its
  // absence make sure.
  const std::string reason =
      "more than one version has the time asked for, and a request by its time cannot tell them apart: none is "
      "restored in its place; the newest version, or the folder that holds the file, can be restored";
  const size_t before = Balloons().size();
  restore(1);
  fake.RestoreFileError("/home/tester/docs/kept-time.txt", QuilletBackup_Client::rcUnknownVersion, reason, 0);
  ASSERT_TRUE(PumpUntil([&] { return boxes.size() == 1; }));
  EXPECT_TRUE(boxes[0].contains(QString::fromStdString(reason))) << boxes[0].toStdString();
  EXPECT_FALSE(boxes[0].contains(QStringLiteral("hold no such version"))) << boxes[0].toStdString();
  EXPECT_FALSE(boxes[0].contains(QStringLiteral("Choose another version"))) << boxes[0].toStdString();
  // No file is left, yet none was restored. The count alone looks like success, so the failure
  // reported in between has to decide the wording.
  restore(0);
  ASSERT_EQ(Balloons().size(), before + 1);
  EXPECT_EQ(Balloons().back().info, QString::fromUtf8(kRestoreEndedWithFailuresText).arg(1));
  restore(1);
  restore(0);
  ASSERT_EQ(Balloons().size(), before + 2);
  EXPECT_EQ(Balloons().back().info, QStringLiteral("Restore operation complete."));
}

// A tray announces only its user's own restores: another user's, which an administrator's
// page shows with whose it is, ends without a word; the user's own that an administrator
// cancelled ends with how many files were not restored, never as complete, and no error box.
TEST_F(MainWindowTest, OnlyTheUsersOwnRestoreThatNobodyCancelledEndsAsComplete) {
  ASSERT_TRUE(fake.Start());
  Open(true);
  window->OnTimer(Dlg::kTimerReady);
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) {
    if (qobject_cast<QMessageBox*>(&dialog)) boxes.push_back(dialog.windowTitle());
  });
  auto restore = [&](int32_t left, int32_t own, const std::string& whose) {
    // Two items follow the usual seven: whether the restore belongs to this user and the name of
    // its owner. The tests above leave them out and their restores are announced, so a short reply
    // counts as the user's own.
    fake.SetReply(MSG_REQUEST_RESTORE_STATS,
                  {left, int32_t{5}, int64_t{0}, int64_t{0}, std::string(), 0, 0, own, whose});
    ASSERT_TRUE(TickStatsUntil([&] {
      return window->GetRestoreStats().filesLeft == left && window->GetRestoreStats().own == (own != 0);
    }));
  };
  auto cancelled = [&](int32_t files) {
    // An empty path stands for the restore as a whole, and the last item is the number of files
    // not restored. One such notice therefore speaks for 1993 files.
    fake.Notify(36, {std::string(), int32_t{QuilletBackup_Client::rcTransferCancelled}, std::string("cancelled"),
                     int32_t{ECANCELED}, files});
  };
  const QString cancelText = QString::fromUtf8(kRestoreCancelledForYouText).arg(1993);
  window->GetSheet().SetActivePage(CDlgPropSheet::kRestorePage);
  CRestorePropPage& page = window->GetSheet().GetRestorePage();
  const size_t before = Balloons().size();
  restore(3, 0, "alice");
  // With 3 of 5 files left, 2 are done, which is 40%. The page names the owner, although the tray
  // will say nothing when the restore ends.
  EXPECT_EQ(page.OverallText().text(), QStringLiteral("Restoring files asked for by alice: 40% Complete"));
  restore(0, 0, "");
  EXPECT_EQ(Balloons().size(), before) << "another user's restore";

  restore(3, 1, "tester");
  // Arrives while the user's restore is under way, so it is kept for the end. The single balloon
  // after restore(0) then takes its place instead of joining a message of completion.
  cancelled(1993);
  restore(0, 1, "");
  ASSERT_EQ(Balloons().size(), before + 1);
  EXPECT_EQ(Balloons().back().info, cancelText);
  // Told at once when no restore of the user's is seen under way.
  cancelled(1993);
  ASSERT_TRUE(PumpUntil([&] { return Balloons().size() == before + 2; }));
  EXPECT_EQ(Balloons().back().info, cancelText);
  // The cancelled count must not reach this restore, which ends as complete.
  restore(2, 1, "tester");
  restore(0, 1, "");
  ASSERT_EQ(Balloons().size(), before + 3);
  EXPECT_EQ(Balloons().back().info, QStringLiteral("Restore operation complete."));
  EXPECT_TRUE(boxes.empty());
}

// A service that dies in a restore leaves no progress nor Cancel behind, and no balloon; the
// restore shows again once the service is back and tells of it.
TEST_F(MainWindowTest, ADeadServiceLeavesNoRestoreProgressBehind) {
  ASSERT_TRUE(fake.Start());
  Open(true);
  window->OnTimer(Dlg::kTimerReady);
  ASSERT_TRUE(window->isVisible());
  auto restore = [&](int32_t left) {
    fake.SetReply(MSG_REQUEST_RESTORE_STATS, {left, int32_t{10}, int64_t{0}, int64_t{0}, std::string(), 0, 0});
    // One tick is enough for this helper as long as the connection is open, so the reconnection
    // below waits for IsConnected before calling it.
    window->OnTimer(Dlg::kTimerStats);
    ASSERT_TRUE(PumpUntil([&] { return window->GetRestoreStats().filesLeft == left; }));
  };
  restore(3);
  window->GetSheet().SetActivePage(CDlgPropSheet::kRestorePage);
  CRestorePropPage& page = window->GetSheet().GetRestorePage();
  ASSERT_TRUE(page.isVisible());
  // 3 of 10 files left make 70%.
  EXPECT_EQ(page.OverallText().text(), QStringLiteral("70% Complete"));
  EXPECT_TRUE(page.CancelButton().isEnabled());
  const size_t balloons = Balloons().size();

  fake.Stop();
  // Going from 3 files left to 0 looks like an ordinary end. The size of the balloon list, checked
  // below, makes sure that the loss of the service is not announced as one.
  EXPECT_TRUE(PumpUntil([&] { return window->GetRestoreStats().filesLeft == 0; })) << "the dead service's restore";
  EXPECT_EQ(page.OverallText().text(), QStringLiteral("There are no files currently being restored"));
  EXPECT_FALSE(page.CancelButton().isEnabled());
  EXPECT_EQ(Balloons().size(), balloons) << "nothing was said to be complete";

  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 1; }));
  restore(3);
  EXPECT_TRUE(page.CancelButton().isEnabled());
}

TEST_F(MainWindowTest, FailuresThatLastMoreThanTheAlertDaysOpenTheNoticeUnlessTheAlertIsOff) {
  ASSERT_TRUE(fake.Start());
  Open();
  DialogScript script([](QDialog& dialog) { EXPECT_NE(dynamic_cast<CLockedFilesDlg*>(&dialog), nullptr); });
  BackupStats failing;
  failing.files = 3;
  failing.failedFiles = 1;
  SendStats(failing);
  ASSERT_EQ(window->GetSettingsRecord().AlertDays, 2);

  const int64_t start = now;
  // The limit is 2 days, and it has to be exceeded: 48 hours bring nothing and 49 hours the first
  // notice. That notice moves the reference time, so 97 hours are just 48 after it, and the second
  // comes at 98.
  const std::pair<int64_t, size_t> ticks[] = {
      {0, 0}, {48 * kHour, 0}, {49 * kHour, 1}, {49 * kHour + 48 * kHour, 1}, {49 * kHour + 49 * kHour, 2}};
  for (const auto& [after, notices] : ticks) {
    now = start + after;
    window->CheckBackupAlert();
    EXPECT_EQ(script.Titles().size(), notices) << after / kHour << " hours";
  }

  // Without failures the reference time follows the clock.
  SendStats(BackupStats{});
  now += 100 * kHour;
  window->CheckBackupAlert();
  SendStats(failing);
  now += 2 * kHour;
  window->CheckBackupAlert();
  EXPECT_EQ(script.Titles().size(), 2u);

  // The alert switched off in the Options page: no notice however long.
  UserSettings off;
  off.bAlertAfterNDays = 0;
  SendSettings(off);
  ASSERT_EQ(window->GetSettingsRecord().bAlertAfterNDays, 0);
  // A thousand hours are well over the limit, so the switched-off alert is the one thing that can
  // hold the notice back.
  now += 1000 * kHour;
  window->CheckBackupAlert();
  EXPECT_EQ(script.Titles().size(), 2u);
}

TEST_F(MainWindowTest, TheNoFilesNoticeWaitsAnHourAfterTheFirstStartAndBacksUpAll) {
  ASSERT_TRUE(fake.Start());
  const int64_t start = now;
  Open();
  window->OnTimer(Dlg::kTimerStats);
  // The notice must not rest on the zeros a new window begins with, so the test waits until real
  // statistics with no files have arrived.
  ASSERT_TRUE(PumpUntil([&] { return window->IsStatsReceived(); }));
  ASSERT_EQ(window->GetBackupStats().files, 0);
  int shown = 0;
  DialogScript script([&](QDialog& dialog) {
    ASSERT_NE(dynamic_cast<CNoFilesNagDlg*>(&dialog), nullptr);
    if (++shown == 1) CheckWindow(dialog, QStringLiteral("main-window-no-files"));
    ClickNamed(dialog, "backupAll");
  });
  // The first start is stored as the window opens, at start. 59 minutes fall within the hour and
  // 61 do not.
  now = start + 59 * 60;
  window->DoNoFilesNag();
  EXPECT_EQ(shown, 0) << "not within the first hour";
  now = start + 61 * 60;
  window->DoNoFilesNag();
  EXPECT_EQ(shown, 1);
  Drain();
  EXPECT_EQ(Int(LastSettingsSent(), 13), 1) << "ScanEverything";
  EXPECT_EQ(window->GetSettingsRecord().ScanEverything, 1);

  // Two moments around the 24 hours since the first notice: 23 hours 59 minutes are too early, and
  // 2 minutes later the time is up. From there only the number of files decides, so one file holds
  // the notice back and none lets it come.
  now += 23 * kHour + 59 * 60;
  window->DoNoFilesNag();
  EXPECT_EQ(shown, 1) << "at most once in 24 hours";
  now += 2 * 60;
  BackupStats some;
  some.files = 1;
  SendStats(some);
  window->DoNoFilesNag();
  EXPECT_EQ(shown, 1) << "only while nothing is backed up";
  SendStats(BackupStats{});
  window->DoNoFilesNag();
  EXPECT_EQ(shown, 2);
}

TEST_F(MainWindowTest, NoticesDueUnderAModalDialogWaitForTheNextTick) {
  ASSERT_TRUE(fake.Start());
  Open();
  BackupStats failing;
  failing.failedFiles = 1;
  failing.files = 0;
  SendStats(failing);
  // This check shows nothing yet; it fixes the reference time for the failure. Moving the clock by
  // 49 hours then makes the alert due, along with the upgrade and the notice about no files.
  window->CheckBackupAlert();
  window->GetStateValues().bUpgradePending.SetValue(1);
  now += 49 * kHour;

  // Three notices are due while the About box is open. Both ticks are made from inside it, and no
  // second title may appear before it closes.
  DialogScript script([&](QDialog& dialog) {
    if (!dynamic_cast<CAboutDlg*>(&dialog)) return;
    EXPECT_FALSE(Dlg::IsWindowEnabled());
    window->OnTimer(Dlg::kTimerUpgrade);
    window->OnTimer(Dlg::kTimerNotices);
    QMenu menu;
    LoadMenuResource(kMenuTray, menu);
    window->OnPreDisplayTrayMenu(menu);
    for (QAction* action : menu.actions()) {
      if (!action->isSeparator()) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
      }
    }
  });
  window->OnCommand(kCmdAbout);
  ASSERT_EQ(script.Titles(), std::vector<QString>{QStringLiteral("About Quillet Backup")});

  window->OnTimer(Dlg::kTimerUpgrade);
  window->OnTimer(Dlg::kTimerNotices);
  // The upgrade tick gives the first notice after About. The notices tick then shows the locked
  // files and, once that is closed, the question about choosing files, so the order of the titles
  // is fixed.
  const std::vector<QString> expected = {QStringLiteral("About Quillet Backup"), QStringLiteral("Quillet Backup"),
                                         QStringLiteral("Quillet Backup Locked Files Notification"),
                                         QStringLiteral("No Files Selected")};
  EXPECT_EQ(script.Titles(), expected);
}

TEST_F(MainWindowTest, AnUpgradeRefusedComesBackAndTheUpdaterStartsOnlyFromTheUpdateFolder) {
  ASSERT_TRUE(fake.Start());
  Open();
  bool accept = false;
  DialogScript script([&](QDialog& dialog) {
    auto* notice = dynamic_cast<CUpgradeNoticeDlg*>(&dialog);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->GetUpgradeFlags(), 1);
    if (accept) ClickNamed(dialog, "yes");
  });
  fake.UpgradeReady(1);
  ASSERT_TRUE(PumpUntil([&] { return script.Titles().size() == 1; }));
  ASSERT_TRUE(fake.WaitFor(MSG_CLIENT_RECD_UPGRADE_READY));
  // Both values are stored, not just held by the window. Closing the notice without Yes leaves
  // them set, which is why the reminder returns on a later tick.
  EXPECT_EQ(window->GetStateValues().bUpgradePending.GetValue(), 1);
  EXPECT_EQ(window->GetStateValues().bUpgradeRequired.GetValue(), 1);
  EXPECT_EQ(window->GetSheet().GetStatusPage().StateText(), QStringLiteral("Software Upgrade Required"));

  // One hour after the refusal is still too early and a minute more is enough. The clock of the
  // test is the one that counts.
  now += 60 * 60;
  window->OnTimer(Dlg::kTimerUpgrade);
  EXPECT_EQ(script.Titles().size(), 1u) << "not within the interval";
  now += 60;
  accept = true;
  // The service's answer would start the updater at once. Leaving it out lets the test send its
  // own notices, with paths it chooses.
  fake.SetNoReply(MSG_DO_THE_UPGRADE);
  window->OnTimer(Dlg::kTimerUpgrade);
  EXPECT_EQ(script.Titles().size(), 2u);
  ASSERT_TRUE(fake.WaitFor(MSG_DO_THE_UPGRADE));
  EXPECT_EQ(window->GetStateValues().bUpgradePending.GetValue(), 0);

  // The service answers with the updater's path.
  const std::string folder = UpdaterFolder();
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
  // The data folder and the update folder get 0755, so that nobody but the owner can write there.
  // The refusals below then come from the paths and the file and not from the folders.
  ASSERT_EQ(::chmod(qb::platform::ProductDataDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  TempDir dir;
  const std::string record = dir.File("arguments");
  const std::string script_text = "#!/bin/sh\necho \"$@\" > '" + record + "'\n";
  const std::string outside = dir.File("QBUpdater");
  const std::string updater = folder + "QBUpdater";
  ASSERT_TRUE(WriteTextFile(outside, script_text));
  ASSERT_TRUE(WriteTextFile(updater, script_text));
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  // Group write permission is enough for a refusal, even though the file lies in the right folder
  // under the right name.
  ASSERT_EQ(::chmod(updater.c_str(), 0775), 0);
  ASSERT_EQ(::symlink(updater.c_str(), (folder + "linked").c_str()), 0);

  TraceCapture trace;
  size_t refusals = 0;
  // The four paths are a file elsewhere, a file the group can write to, a symbolic link, and a way
  // through ".." that ends in the right folder. A refusal keeps the tray running, and the wait for
  // its trace comes before the next path is sent.
  for (const std::string& refused : {outside, updater, folder + "linked", folder + "../Updates/QBUpdater"}) {
    fake.Notify(MSG_CLIENT_DO_UPGRADE, {int32_t{4321}, refused});
    ++refusals;
    ASSERT_TRUE(PumpUntil([&] { return trace.Count("NOT STOPPING") == refusals; })) << refused;
  }
  EXPECT_EQ(trace.Count("refusing"), refusals);
  EXPECT_TRUE(quits.empty());
  EXPECT_EQ(fake.Count(MSG_SHUTDOWN_FOR_UPGRADE), 0u);
  // The script would have written its arguments to this file, so an empty text shows that none of
  // the four was run.
  EXPECT_EQ(ReadTextFile(record), "");

  // Nothing but the permission changes, and the same path is now accepted.
  ASSERT_EQ(::chmod(updater.c_str(), 0755), 0);
  fake.Notify(MSG_CLIENT_DO_UPGRADE, {int32_t{4321}, updater});
  ASSERT_TRUE(PumpUntil([&] { return !quits.empty(); }));
  EXPECT_EQ(quits, std::vector<int>{0});
  ASSERT_TRUE(fake.WaitFor(MSG_SHUTDOWN_FOR_UPGRADE));
  // The updater runs as a separate process and may still be writing. The line end is the last
  // thing echo puts out, so waiting for it avoids comparing half a line.
  ASSERT_TRUE(PumpUntil([&] { return ReadTextFile(record).find('\n') != std::string::npos; }));
  EXPECT_EQ(ReadTextFile(record),
            "/servicepid 4321 /clientpid " + std::to_string(qb::platform::CurrentProcessId()) + "\n");
  EXPECT_TRUE(trace.Contains("CQuilletBackupClientDlg::OnClientDoUpgrade() launching " + updater +
                             " args= /servicepid 4321 /clientpid "));
}

TEST_F(MainWindowTest, TheTrayMenuShowsWhatFitsTheState) {
  ASSERT_TRUE(fake.Start());
  Open();
  auto commands = [&] {
    // A new menu for each call, because OnPreDisplayTrayMenu changes the one it is given and
    // commands removed earlier would not come back.
    QMenu menu;
    LoadMenuResource(kMenuTray, menu);
    window->OnPreDisplayTrayMenu(menu);
    std::vector<std::pair<int, bool>> shown;
    for (QAction* action : menu.actions()) {
      // Separators have no command and give 0, which leaves them out of the list.
      if (int command = MenuCommandOf(action)) shown.emplace_back(command, action->isEnabled());
    }
    return shown;
  };
  using Items = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(commands(), (Items{{kCmdConfigure, true}, {kCmdSuspend, true}, {kCmdRestoreFiles, true},
                               {kCmdHelp, true}, {kCmdSendFeedback, true}, {kCmdAbout, true}, {kCmdExit, true}}));
  BackupStats failing;
  failing.failedFiles = 1;
  SendStats(failing);
  window->GetStateValues().bUpgradePending.SetValue(1);
  EXPECT_EQ(commands(), (Items{{kCmdConfigure, true}, {kCmdSuspend, true}, {kCmdRestoreFiles, true},
                               {kCmdViewBackupNotifications, true}, {kCmdUpdateSoftware, true}, {kCmdHelp, true},
                               {kCmdSendFeedback, true}, {kCmdAbout, true}, {kCmdExit, true}}));
  SetServiceAdminForTest(false);
  const Items user = commands();
  // The positions are those of the list just checked: 1 is Suspend and 4 is the update. For a user
  // without admin rights the entries stay in the menu and are disabled.
  EXPECT_EQ(user[1], std::make_pair(kCmdSuspend, false)) << "pausing is for admins";
  EXPECT_EQ(user[4], std::make_pair(kCmdUpdateSoftware, false)) << "upgrading too";
  SetServiceAdminForTest(true);
  Rewelcome(Dlg::kInstallModeRestore);
  // Restore mode adds Done Restoring at position 1 and disables Suspend and the notifications,
  // although a failed file is still reported. The update stays open, as it does outside restore
  // mode.
  EXPECT_EQ(commands(), (Items{{kCmdConfigure, true}, {kCmdDoneRestoring, true}, {kCmdSuspend, false},
                               {kCmdRestoreFiles, true}, {kCmdViewBackupNotifications, false},
                               {kCmdUpdateSoftware, true}, {kCmdHelp, true}, {kCmdSendFeedback, true},
                               {kCmdAbout, true}, {kCmdExit, true}}));
  SetServiceAdminForTest(false);
  EXPECT_EQ(commands()[1], std::make_pair(kCmdDoneRestoring, false)) << "ending restore mode is for admins";
  SetServiceAdminForTest(true);

  // Help, feedback and the About box.
  UrlCatcher urls;
  window->OnCommand(kCmdHelp);
  // The stored address contains "?" and "cc=". Put into the link as it stands, it would add a
  // header of its own; the checks below want it whole in the path, with the subject as the only
  // query.
  window->GetStateValues().FeedbackAddress.SetValue("help@example.com?cc=other@example.com");
  window->OnCommand(kCmdSendFeedback);
  ASSERT_EQ(urls.urls.size(), 2u);
  EXPECT_EQ(urls.urls[0].toString().toStdString(), GetServerBaseUrl() + "/urls/Help.aspx");
  EXPECT_EQ(urls.urls[1].scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(urls.urls[1].path(), QStringLiteral("help@example.com?cc=other@example.com"));
  EXPECT_EQ(urls.urls[1].query(), QStringLiteral("subject=Feedback"));
}

TEST_F(MainWindowTest, DoneRestoringEndsRestoreModeOnlyWhenTheServiceTookIt) {
  fake.SetWelcome(kGuid, 1, Dlg::kInstallModeRestore, "tester@example.com");
  fake.SetNoReply(MSG_REQUEST_RESTORE_LIST);
  ASSERT_TRUE(fake.Start());
  Open();
  bool done = false;
  std::vector<QString> boxes;
  // The done flag decides the question about the finished restore: left false, the dialog closes
  // without being accepted. The wait for the listing is rejected each time the Restore page opens
  // it.
  DialogScript script([&](QDialog& dialog) {
    if (dynamic_cast<CRestoreModeNoticeDlg*>(&dialog)) {
      CheckWindow(dialog, QStringLiteral("main-window-restore-mode-notice"));
      ClickOk(dialog);
    } else if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
      dialog.reject();
    } else if (dynamic_cast<CFinishedRestoringDlg*>(&dialog)) {
      if (done) dialog.accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes.push_back(box->text());
    }
  });
  window->OnTimer(Dlg::kTimerReady);
  ASSERT_TRUE(PumpUntil([&] { return script.Titles().size() == 2; }))
      << "the notice, then the Restore page's wait for the listing";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->GetSheet().GetActiveIndex(), CDlgPropSheet::kRestorePage);
  CRestorePropPage& page = window->GetSheet().GetRestorePage();
  ASSERT_TRUE(page.DoneButton().isVisible());

  // The page's button posts the menu command; Cancel brings the button back.
  page.DoneButton().click();
  // The click only posts the command, so the question comes once events run. The title count of 3
  // is the notice, the wait and this question.
  ASSERT_TRUE(PumpUntil([&] { return script.Titles().size() == 3; }));
  EXPECT_TRUE(page.DoneButton().isVisible());
  EXPECT_EQ(fake.Count(MSG_DONE_RESTORING), 0u);

  // Outside the admin group the service would refuse it without an answer: nothing changes.
  SetServiceAdminForTest(false);
  done = true;
  window->OnCommand(kCmdDoneRestoring);
  EXPECT_EQ(script.Titles().size(), 3u) << "not even the question";
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillet Backup Control Center - Restore Mode"));
  EXPECT_TRUE(page.DoneButton().isVisible());
  SetServiceAdminForTest(true);

  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  // The question is accepted here, as done is true by now, but the request cannot be delivered.
  // The title, the locked tabs and the button therefore stay as they were, since leaving restore
  // mode on this side alone would put the window out of step with the service.
  window->OnCommand(kCmdDoneRestoring);
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kServiceUnreachableText)});
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillet Backup Control Center - Restore Mode"));
  EXPECT_FALSE(window->GetSheet().tabBar()->isEnabled());
  EXPECT_TRUE(page.DoneButton().isVisible());

  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 1; }));
  window->OnCommand(kCmdDoneRestoring);
  // The window leaves restore mode once the request is accepted, without a new welcome: the title
  // and the tabs change while the connection stays the same.
  ASSERT_TRUE(fake.WaitFor(MSG_DONE_RESTORING));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillet Backup Control Center"));
  EXPECT_TRUE(window->GetSheet().tabBar()->isEnabled());
}

TEST_F(MainWindowTest, RestoreErrorsAndThePasswordTheServiceAsksFor) {
  ASSERT_TRUE(fake.Start());
  Open();
  std::vector<QString> boxes;
  QString password = QStringLiteral("S3cret pw");
  DialogScript script([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes.push_back(box->text());
    } else if (dynamic_cast<CAskPasswordDlg*>(&dialog)) {
      dialog.findChild<QLineEdit*>(QStringLiteral("password"))->setText(password);
      ClickOk(dialog);
    }
  });
  fake.RestoreFileError("/home/tester/a.txt", 8, "a link in the path", 40);
  ASSERT_TRUE(PumpUntil([&] { return boxes.size() == 1; }));
  // The code chooses the sentence, and the service's own text is set in its brackets. The path
  // stands on a line of its own.
  EXPECT_EQ(boxes[0], QStringLiteral("There was an error restoring the following file:\n/home/tester/a.txt\n"
                                     "The path goes through a symbolic link, which Quillet Backup does not follow "
                                     "(a link in the path). Choose the file or folder the link points to instead, "
                                     "and try again."));

  TraceCapture trace;
  fake.AskAccountInfo();
  ASSERT_TRUE(PumpFor(MSG_ACCOUNT_PASSWORD));
  EXPECT_EQ(fake.Received(MSG_ACCOUNT_PASSWORD)[0].items, BusItems{std::string("S3cret pw")});
  EXPECT_TRUE(trace.Contains("Displaying AskPassword dlg"));
  // The trace is written to a log, so it may name the dialog but not what was typed. Half of the
  // password is searched for, which also catches a shortened copy.
  EXPECT_FALSE(trace.Contains("S3cret"));

  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  // Called directly, since a service that is gone cannot ask. The password is entered by the
  // script as before, and the failure to send it has to be told.
  window->OnAskClientAccountInfo();
  EXPECT_EQ(boxes.back(), QString::fromUtf8(kServiceUnreachableText));
}

TEST_F(MainWindowTest, OnAServerTheWarningShowsUntilTheUserAsksNotToSeeItAgain) {
  // The link is made below the test's own root, so the machine's real start target is neither read
  // nor changed.
  const std::string folder = qb::platform::UnderRoot("/etc/systemd/system");
  const std::string link = folder + "/default.target";
  ASSERT_TRUE(qb::platform::MakeDirs(folder));
  ::unlink(link.c_str());
  // Whether this is a server is read from the name the link points to. The target need not exist,
  // as symlink does not check it.
  ASSERT_EQ(::symlink("/lib/systemd/system/multi-user.target", link.c_str()), 0);
  bool tick = false;
  DialogScript script([&](QDialog& dialog) {
    ASSERT_NE(dynamic_cast<CServerWarnDlg*>(&dialog), nullptr);
    dialog.findChild<QCheckBox*>(QStringLiteral("dontShow"))->setChecked(tick);
    ClickOk(dialog);
  });
  ASSERT_TRUE(fake.Start());
  Open();
  EXPECT_EQ(script.Titles().size(), 1u) << "after the welcome";
  tick = true;
  Rewelcome(1);
  EXPECT_EQ(script.Titles().size(), 2u) << "at every welcome until ticked";
  // The tick is stored when the dialog is confirmed. The next welcome finds it, so the number of
  // titles stays at 2.
  EXPECT_EQ(window->GetStateValues().NoShowServerWarnDlg.GetValue(), 1);
  Rewelcome(1);
  EXPECT_EQ(script.Titles().size(), 2u);

  // A desktop machine never sees it.
  window->GetStateValues().NoShowServerWarnDlg.SetValue(0);
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/lib/systemd/system/graphical.target", link.c_str()), 0);
  Rewelcome(1);
  EXPECT_EQ(script.Titles().size(), 2u);
  ::unlink(link.c_str());
}

TEST_F(MainWindowTest, ThePositionIsKeptWhenItIsOnScreen) {
  ASSERT_TRUE(fake.Start());
  Open();
  window->move(140, 90);
  // The position is written as the window is destroyed, which is why the stored values are read
  // after this line.
  window.reset();
  EXPECT_EQ(ClientStateValues().WindowX.GetValue(), 140);
  EXPECT_EQ(ClientStateValues().WindowY.GetValue(), 90);

  Open();
  EXPECT_EQ(window->pos(), QPoint(140, 90));
  window->move(30, -20);
  window.reset();
  EXPECT_EQ(ClientStateValues().WindowX.GetValue(), 30);
  // The two coordinates are judged separately: 30 replaces 140, while -20 is not stored and the
  // earlier 90 remains.
  EXPECT_EQ(ClientStateValues().WindowY.GetValue(), 90) << "a negative top keeps the old value";

  ClientStateValues().WindowX.SetValue(0);
  Open();
  // The stored top is still 90, so a position of (0, 0) shows that a 0 on one side keeps the whole
  // stored position from being used.
  EXPECT_EQ(window->pos(), QPoint(0, 0)) << "a stored 0 is not restored";
}

// A whole session: the first-run set-up (against the web peer), the status, a restore and Exit.
class SessionTest : public MainWindowTest {
 protected:
  ManualWelcomeSteps steps;
  // Walks the set-up window to "Done" once the account reached the service.
  void FinishWelcome(CWelcomeDlg& welcome) {
    ASSERT_TRUE(PumpUntil([&] { return welcome.GetTargetStep() == CWelcomeDlg::kDoneStep && !welcome.IsAccountPending(); }));
    // The step timer is ticked by hand, as many times as there are steps, which brings the display
    // to the last one from wherever it stands.
    for (int i = 0; i < CWelcomeDlg::kStepCount; ++i) welcome.OnTimer(CWelcomeDlg::kStepTimer);
    ClickNamed(welcome, "done");
  }
};

TEST_F(SessionTest, SetUpThenStatusThenARestoreThenExit) {
  ProvisioningSite site;
  ASSERT_TRUE(site.Started());
  site.Answer("OK|NAME=a@b.c|PASSWORD=pw1234|MODE=INSTALLING\r\n");
  UrlCatcher urls;
  // The 0 after the GUID says that no account is set up yet, and this makes the window open the
  // set-up. The other tests pass 1 there.
  fake.SetWelcome(kGuid, 0, 0, "");
  ASSERT_TRUE(fake.Start());
  int welcomes = 0;
  DialogScript setup([&](QDialog& dialog) {
    if (auto* welcome = dynamic_cast<CWelcomeDlg*>(&dialog)) {
      ++welcomes;
      ASSERT_TRUE(PumpUntil([&] { return fake.Count(MSG_SET_ACCOUNT_INFO) == 1; }));
      // The service comes back while the set-up window is open: no second window opens.
      ASSERT_TRUE(fake.Restart());
      ASSERT_TRUE(PumpFor(MSG_CLIENT_PID, 2));
      // The set-up window can open while Open is still constructing the main window, and then
      // window is not assigned yet. The first half of the condition waits for that before the
      // pointer is used.
      ASSERT_TRUE(PumpUntil([&] { return window && window->GetService().IsConnected() == 1; }));
      QCoreApplication::processEvents();
      FinishWelcome(*welcome);
    } else if (dynamic_cast<CScanStartDlg*>(&dialog)) {
      ClickOk(dialog);
    }
  });
  // Without the wait in Open, because readiness here depends on the set-up that the script has to
  // finish first.
  Open(false, false);
  ASSERT_TRUE(PumpUntil([&] { return window->IsServiceReady(); }));
  EXPECT_EQ(welcomes, 1);
  EXPECT_EQ(setup.Titles(), (std::vector<QString>{QStringLiteral("Welcome to Quillet Backup"),
                                                   QStringLiteral("What to Back Up")}));
  ASSERT_EQ(fake.Received(MSG_SET_ACCOUNT_INFO).size(), 1u);
  ASSERT_EQ(urls.urls.size(), 1u);
  EXPECT_EQ(urls.urls[0].toString().toStdString(), GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=102");
  EXPECT_TRUE(quits.empty());

  // Status: the icon, then what the service reports.
  window->OnTimer(Dlg::kTimerReady);
  SendStats(Stats(4, 1, 1000, 250));
  EXPECT_EQ(window->GetCurrentTip(), QStringLiteral("Quillet Backup - Status: Active (25% of the bytes backed up)"));
  EXPECT_EQ(window->GetSheet().GetStatusPage().FilesBackedUpText(), QStringLiteral("3"));

  // A restore of everything to its original place from the tray menu.
  TempDir dir;
  const std::string listing = dir.File("TmpRestoreListing.tmp2");
  // The restore reads its listing from a file whose path the service sends. One entry is enough,
  // since the wizard is told to restore everything.
  ASSERT_TRUE(WriteCatalogFile(listing, {{"/home/tester/Docs/report.txt"}}));
  fake.SetReply(MSG_REQUEST_RESTORE_LIST, {listing});
  DialogScript restore([&](QDialog& dialog) {
    if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
      // This wait is not rejected as in the other tests: it has to end by itself when the listing
      // has been read, and then the wizard opens.
      PumpUntil([&] { return !dialog.isVisible(); });
    } else if (auto* wizard = dynamic_cast<CResWizPropSheet*>(&dialog)) {
      wizard->TypePage().AllFilesRadio().setChecked(true);
      wizard->next();
      wizard->TargetPage().OriginalRadio().setChecked(true);
      wizard->accept();
    }
  });
  window->OnCommand(kCmdRestoreFiles);
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(PumpUntil([&] { return fake.Count(MSG_RESTORE_PATH) == 1; }));
  // Everything is asked for with one request for the root, not with one for the single file in the
  // listing.
  EXPECT_EQ(std::get<std::string>(fake.Received(MSG_RESTORE_PATH)[0].items[0]), "/");

  window->OnCommand(kCmdExit);
  EXPECT_EQ(quits, std::vector<int>{0});
}

TEST_F(SessionTest, AUserOutsideTheAdminGroupIsToldWhoMaySetItUp) {
  ProvisioningSite site;
  site.Answer("OK|NAME=a@b.c|PASSWORD=pw1234|MODE=INSTALLING\r\n");
  fake.SetWelcome(kGuid, 0, 0, "");
  ASSERT_TRUE(fake.Start());
  // Set after the fixture's own override and before the window is opened, since the welcome is
  // handled while it starts.
  SetServiceAdminForTest(false);
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes.push_back(box->text());
      CheckWindow(dialog, QStringLiteral("main-window-not-set-up"));
      ClickMessageBoxButton(*box, QMessageBox::Ok);
    }
  });
  Open(false, false);
  ASSERT_TRUE(PumpUntil([&] { return !quits.empty(); }));
  EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8(kNotSetUpText)});
  EXPECT_EQ(script.Titles().size(), 1u) << "no set-up window, so no false success";
  // The web site would have accepted the account, so the missing message shows that the set-up was
  // not begun, not that it failed.
  EXPECT_EQ(fake.Count(MSG_SET_ACCOUNT_INFO), 0u);
  EXPECT_FALSE(window->IsServiceReady());
}

TEST_F(SessionTest, ExitInTheSetUpEndsTheProgram) {
  ProvisioningSite site;
  site.Answer({qb::peer::WebReply::Text(200, "ACCOUNT_DISABLED")});
  fake.SetWelcome(kGuid, 0, 0, "");
  ASSERT_TRUE(fake.Start());
  DialogScript script([&](QDialog& dialog) {
    if (auto* welcome = dynamic_cast<CWelcomeDlg*>(&dialog)) {
      // Exit is clicked after the site's refusal has been shown and no request is running, so the
      // test covers leaving from the error state.
      ASSERT_TRUE(PumpUntil([&] { return welcome->IsErrorState() && !welcome->IsBusy(); }));
      ClickNamed(dialog, "exit");
    } else if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      ClickMessageBoxButton(*box, QMessageBox::Ok);
    }
  });
  Open(false, false);
  ASSERT_TRUE(PumpUntil([&] { return !quits.empty(); }));
  // The set-up's own exit code reaches quit. It is compared by name, apart from the 0 that the
  // Exit command gives.
  EXPECT_EQ(quits, std::vector<int>{CWelcomeDlg::kExitProgram});
}

}  // namespace
