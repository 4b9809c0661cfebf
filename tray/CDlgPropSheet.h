// The Control Center: the main window's tabbed sheet with its five pages, in this order (tab
// index 0 to 4): Status, Backup Settings, Backed up Files, Options, Restore. The sheet owns the
// pages and tells each when it becomes the current page and when it stops being it (the
// Backed up Files page loads a catalogue copy only while it is shown; the Restore page opens
// the restore wizard when it is shown while nothing is being restored).
//
// How the main window uses it:
// - It creates the sheet once, as its child, with itself as mainWindow, the program's settings
//   record (the service's latest values), the changes the user has not applied yet and the Qt
//   sink of its service interface (the interface itself is found through GetServiceInterface,
//   so the main window publishes it first). The record, the changes and the sink must outlive
//   the sheet.
// - Replies and statistics: hand each backup-statistics reply to GetStatusPage().
//   SetBackupStats, the upgrade flag to SetUpgradeRequired, each restore-statistics reply to
//   GetRestorePage().SetRestoreStats; after a settings reply call SetSettings of the Options and
//   Backup Settings pages with the new record and the changes laid over it.
// - Apply: the settings pages post "quilletbackup.WM_ENABLE_APPLY_BTN" (a UiMessageEvent with
//   wParam 1) to mainWindow after each change the user makes. On Apply, have both pages note
//   their changes (NoteChanges), lay the changes over the latest record and send that.
// - "Done Restoring" on the Restore page reaches mainWindow as CommandEvent 32787; when the
//   user declines the finished-restoring question, call GetRestorePage().UpdateDoneButton.
// - Restore mode: SetRestoreMode(true) disables the tab bar, so only the page selected (the
//   Restore page, SetActivePage(kRestorePage)) can be used.
// GUI thread only.
#pragma once

#include <QTabWidget>

#include "tray/CSettingsChanges.h"
#include "tray/uiclient/UserSettings.h"

class CBackupSettingsPropPage;
class CFilesPropPage;
class COptionsPropPage;
class CQtUiSink;
class CRestorePropPage;
class CStatusPropPage;

class CDlgPropSheet : public QTabWidget {
 public:
  enum PageIndex { kStatusPage, kBackupSettingsPage, kFilesPage, kOptionsPage, kRestorePage };

  CDlgPropSheet(QWidget* mainWindow, const UserSettings& settings, CSettingsChanges& changes, CQtUiSink& sink);

  CStatusPropPage& GetStatusPage() { return *m_status; }
  CBackupSettingsPropPage& GetBackupSettingsPage() { return *m_backupSettings; }
  CFilesPropPage& GetFilesPage() { return *m_files; }
  COptionsPropPage& GetOptionsPage() { return *m_options; }
  CRestorePropPage& GetRestorePage() { return *m_restore; }

  // Makes page index the current page (which tells the pages, as a click on its tab does).
  void SetActivePage(int index);
  int GetActiveIndex() const { return currentIndex(); }
  // In restore mode the tab bar is disabled.
  void SetRestoreMode(bool restoreMode);

 private:
  void OnCurrentChanged(int index);

  CStatusPropPage* m_status;
  CBackupSettingsPropPage* m_backupSettings;
  CFilesPropPage* m_files;
  COptionsPropPage* m_options;
  CRestorePropPage* m_restore;
  int m_nActive = kStatusPage;
};
