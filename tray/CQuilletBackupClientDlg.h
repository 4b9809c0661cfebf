// The tray program's main window ("Quillet Backup Control Center"). It lives for the whole
// run and stays hidden until the user opens the Control Center; closing it only hides it. It
// owns the program's one service interface (published for the pages and dialogs), the
// settings record, the Control Center sheet, the tray icon and every timer of the program,
// and it opens the notices, the small dialogs and the first-run set-up. Everything the
// service sends arrives here (or at a page) as a registered message on the GUI thread.
//
// What the user is told without asking is decided here too: the tray icon and its tip follow
// the backup state; a status balloon once a day; the failed-files notice when failures last
// longer than the alert period; the no-files notice; the upgrade notice and the start of the
// updater; the service's restore errors, server messages, password requests and the end of
// restore mode. A notice that is due while a modal dialog is open ("the window is disabled")
// waits for a later tick.
//
// Requests that change the service's state (Apply, suspend and resume, "Back Up All My Stuff",
// Done Restoring) change nothing here when the service refuses them: the unreachable text
// shows instead. GUI thread only.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tray/CSettingsChanges.h"
#include "tray/CTrayIcon.h"
#include "tray/ClientStateValues.h"
#include "tray/NumberedTimers.h"
#include "tray/TrayService.h"
#include "tray/UiMessageEvent.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/CRestoreErrorInfo.h"
#include "tray/uiclient/ServiceStats.h"
#include "tray/uiclient/UserSettings.h"

class CDlgPropSheet;
class CWelcomeDlg;
class QMenu;

// The main window's own registered messages (the service's are in UiMessageNames.h).
inline constexpr const char* WM_STARTMENU_LAUNCH = "quilletbackup.WM_STARTMENU_LAUNCH";
inline constexpr const char* WM_SHUTDOWN_CLIENT_APPLICATION = "QuilletBackup.ShutdownClientApplication";

// Shown instead of the first-run set-up to a user who may not set the program up.
inline constexpr char kNotSetUpText[] =
    "Quillet Backup has not been set up on this computer yet. Only root or a member of the group "
    "\"quilletbackup\" can set it up: please ask your administrator to do so, then start Quillet Backup again.";

// The periods of the main window's timers; tests lengthen them and tick by hand.
struct MainWindowTimings {
  int readyMs = 2000;          // timer 6: the tray icon once the service is ready
  int settingsMs = 1000;       // timer 1: settings until the first reply
  int statsShownMs = 500;      // timer 2 while the window is shown
  int statsHiddenMs = 3000;    // timer 2 while it is hidden
  int noticesMs = 35000;       // timer 4: balloon and reminders
  int upgradeMs = 120000;      // timer 5: the upgrade reminder
  // A statistics request unanswered this long: the service is shown as not responding, and
  // the request is made again once per this period.
  int notRespondingMs = 5000;
};

struct MainWindowOptions {
  // The desktop's notification area when null.
  std::unique_ptr<TrayBackend> trayBackend;
  CServiceInterfaceOptions service;
  MainWindowTimings timings;
  // "-show" was on the command line: the window opens once the service is ready.
  bool showWhenReady = false;
  // Told the name of the crash report's file (the service's GUID + ".dmp") at each welcome.
  std::function<void(const std::string& dumpName)> setDumpName;
  // Ends the program with a code; QCoreApplication::exit when empty.
  std::function<void(int code)> quit;
  // Milliseconds of a clock that never goes back (the system's when empty); for tests.
  std::function<uint64_t()> tickMs;
};

class CQuilletBackupClientDlg : public QWidget {
 public:
  enum Timer {
    kTimerSettings = 1,
    kTimerStats = 2,
    kTimerNotices = 4,
    kTimerUpgrade = 5,
    kTimerReady = 6,
  };
  // The ids of the Close and Apply buttons.
  static constexpr int kIdClose = 1;
  static constexpr int kIdApply = 3;
  // The banner picture.
  static constexpr int kBitmapBanner = 132;
  // Days between status balloons, by CurBTIdx.
  static constexpr int kBalloonDays[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  static constexpr int kBalloonMs = 10000;
  static constexpr int kServerBalloonMs = 60000;
  static constexpr int kBalloonFlags = 0x11;  // information icon, no sound
  static constexpr int kArticleBackupAll = 102;
  static constexpr int kArticleLetMeChoose = 103;
  static constexpr int kInstallModeRestore = 3;

  // Builds the window (hidden), starts the service interface, the sheet and the timers.
  explicit CQuilletBackupClientDlg(MainWindowOptions options = {});
  // Stores the position, says goodbye to the service and frees the sheet and the interface.
  ~CQuilletBackupClientDlg() override;

  // --- registered messages and commands ---
  void OnServiceConnected();
  // The service went away: the icon, its tip and the Status page say so.
  void OnServiceDisconnected();
  // What the tray knows of the service now: no connection, no answers, no servers, or well.
  ServiceState GetServiceState() const;
  void OnBackupStatsRecvd();
  void OnBackupSettingsRecvd();
  void OnRestoreStatsRecvd();
  void OnUpgradeReady(int flags);
  void OnClientDoUpgrade(int32_t servicePid);
  void OnRestoreFileError(std::unique_ptr<CRestoreErrorInfo> error);
  // The balloon's line for the files put elsewhere, which it forgets ("" when none).
  QString TakeRestoresPlacedText();
  QString TakeRestoreCancelledText();
  void OnBalloonToUser(const std::string& text);
  void OnAskClientAccountInfo();
  // Lights Apply; without enable, Apply stays lit only while something is left to apply.
  // Lights Apply while the changes not applied, the pages' and the open Advanced dialog's,
  // give other values than the service's (enable is not needed: a change may undo another).
  void OnEnableApplyBtn(bool enable);
  void OnStartMenuLaunch();
  // A tray menu command (32771-32787).
  void OnCommand(int command);
  // Greys, removes and renames the tray menu's items before it shows.
  void OnPreDisplayTrayMenu(QMenu& menu);
  void OnTimer(int id);

  // --- buttons ---
  void OnBnClickedBtnApply();
  // Close button, Enter, Escape and the window's close: asks about unsaved changes, hides.
  void OnBnClickedOk();

  // --- status and reminders ---
  void UpdateTrayIcon();
  void ShowStatusBalloon();
  void CheckBackupAlert();
  void DoNoFilesNag();
  void DoUpgradeNotify();
  void DoDoneRestoring();

  // Sends record (the program's settings record when null): 0, or -1 when refused (also before
  // the service's own settings arrived since the connection).
  int SendSettingsToService(const UserSettings* record = nullptr);
  // With unsaved changes: asks whether to save them (Yes applies, No drops them and reloads the
  // service's settings, Cancel goes back to the window); then the Status page is selected.
  // False after Cancel: the caller does not close or end anything.
  bool CheckApplyStateAndWarn();

  // False while one of the program's modal dialogs is open.
  static bool IsWindowEnabled();

  // --- for tests ---
  CDlgPropSheet& GetSheet() { return *m_sheet; }
  CTrayIcon& GetTrayIcon() { return m_trayIcon; }
  QPushButton& ApplyButton() { return *m_apply; }
  QPushButton& CloseButton() { return *m_close; }
  const UserSettings& GetSettingsRecord() const { return m_settings; }
  ClientStateValues& GetStateValues() { return m_state; }
  CQBServiceInterface& GetService() { return *m_service; }
  NumberedTimers& GetTimers() { return m_timers; }
  bool IsShown() const { return m_bShown; }
  bool IsServiceReady() const { return m_bServiceReady; }
  bool IsSettingsReceived() const { return m_bSettingsReceived; }
  bool IsStatsReceived() const { return m_bStatsReceived; }
  const BackupStats& GetBackupStats() const { return m_backupStats; }
  const RestoreStats& GetRestoreStats() const { return m_restoreStats; }
  int GetCurrentIconId() const { return m_nCurrentIconId; }
  const QString& GetCurrentTip() const { return m_strCurrentTip; }

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnInitDialog();
  void InitTrayIcon();
  // Configure: the Control Center on page, brought to the front.
  void OpenControlCenter(int page);
  void OnTraypopupSuspend();
  void OnTraypopupViewBackupNotifications();
  void OnTraypopupHelp();
  void OnTraypopupSendFeedback();
  // Tells where to go in a message box: lead, then address on a line of its own.
  void TellAddress(const char* lead, const std::string& address);
  void OnTraypopupAbout();
  void OnTraypopupExit();
  // Runs the welcome wizard over a service that has not been provisioned.
  void RunWelcome();
  // On a server installation, the server warning unless the user asked not to see it again.
  void ShowServerWarning();
  void ShowFailedFilesNotice();
  void PostQuitMessage(int code);
  // The window title and the sheet's tab lock for the install mode.
  void ApplyInstallModeTitle();
  // The settings pages show the latest record with the changes not yet applied laid over it.
  void ShowSettings();
  // The changes not yet applied with those the Advanced dialog (while open) and the pages hold.
  CSettingsChanges PendingChanges();
  // Whether the record holds the service's values; the settings pages are told.
  void SetSettingsReceived(bool received);
  bool IsUpgradeRequiredPending() const;
  uint64_t NowMs() const;
  // Timer 2: asks for the statistics unless an earlier request still waits; a request
  // unanswered for notRespondingMs shows the service as not responding.
  void RequestStats();
  // The Status page and the icon follow GetServiceState.
  void ShowServiceState();
  bool IsRestoreMode() const;
  // "Active" or "Suspended".
  QString StateText() const;
  bool CanKeepPosition() const;
  void StorePosition();

  MainWindowOptions m_options;
  // Declared first: the interface and the sheet post through it until they are gone.
  CQtUiSink m_sink;
  UiTarget m_self = 0;
  ClientStateValues m_state;
  UserSettings m_settings;      // the service's latest values
  CSettingsChanges m_changes;   // what the user changed and has not applied yet
  CTrayIcon m_trayIcon;
  std::unique_ptr<CQBServiceInterface> m_service;
  NumberedTimers m_timers;
  CDlgPropSheet* m_sheet = nullptr;
  QPushButton* m_apply = nullptr;
  QPushButton* m_close = nullptr;
  CWelcomeDlg* m_welcome = nullptr;  // while the welcome wizard runs

  bool m_bShown = false;
  bool m_bTimer2Shown = true;  // the shown flag when timer 2 was last set
  bool m_bServiceReady = false;
  bool m_bSettingsReceived = false;
  bool m_bStatsReceived = false;
  bool m_bTrayIconReady = false;
  bool m_bReadyWaitTraced = false;  // timer 6 found the service not ready once
  bool m_bStatsAsked = false;       // a statistics request waits for its answer
  uint64_t m_statsAskedMs = 0;      // when that request was first made
  uint64_t m_statsResentMs = 0;     // when it was last made again
  bool m_bNotResponding = false;    // a statistics request went unanswered for notRespondingMs
  BackupStats m_backupStats;
  RestoreStats m_restoreStats;

  int m_nCurrentIconId = 134;
  QString m_strCurrentTip;
  int m_nPercentBackedUp = -1;
  bool m_bFirstBalloonDone = false;
  // Files of the restore under way put elsewhere than asked, and the folder that holds them.
  int m_nRestoresPlaced = 0;
  // Files of the user's restore that someone else cancelled, told with the restore's end.
  int m_nRestoreFilesCancelled = 0;
  // Files of the restore under way that the service could not restore: with any, it does not
  // end as "complete".
  int m_nRestoreFilesFailed = 0;
  // Whether the restore under way holds the user's own files alone: only such a one ends with
  // "complete".
  bool m_bRestoreOwn = false;
  std::string m_restorePlacedFolder;
  // Guards, set while the notice is on screen.
  bool m_bInLockedFilesDlg = false;
  bool m_bInRestoreErrorDlg = false;
  bool m_bInUpgradeDlg = false;
  bool m_bInNoFilesDlg = false;
  bool m_bInAskPasswordDlg = false;
};
