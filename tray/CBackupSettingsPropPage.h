// The Control Center's Backup Settings page: automatic backup at a priority (a slider from
// "Lower" to "Higher": BackupType 0 to 2) or advanced backup (the choice kept in
// AdvBackupType, edited in the Advanced Backup Settings dialog that the page opens). It shows
// the record the main window gives it (SetSettings: the service's latest values with the
// changes not yet applied); the main window has it note what the user changed (NoteChanges:
// nothing while its choice is the one shown). Every change the user makes posts
// "quilletbackup.WM_ENABLE_APPLY_BTN" (1) to the main window, which then asks the pages
// whether anything is left to apply. Settings are the service's admin-only requests: for other
// users the controls are disabled with the tooltip that says why. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>

#include "tray/CSettingsChanges.h"
#include "tray/uiclient/UserSettings.h"

class CAdvSettingsDlg;

class CBackupSettingsPropPage : public QWidget {
 public:
  // mainWindow gets the Apply notices; settings is the service's latest record and changes the
  // changes not yet applied, which the Advanced dialog shows and adds to. All outlive the page.
  CBackupSettingsPropPage(QObject* mainWindow, const UserSettings& settings, CSettingsChanges& changes,
                          QWidget* parent = nullptr);

  // Shows the record's BackupType; the user has changed nothing on the page since.
  void SetSettings(const UserSettings& settings);
  // When the page's choice (automatic or advanced, the slider's position) differs from the one
  // SetSettings showed: notes it (what GetSettings writes) among changes.
  void NoteChanges(CSettingsChanges& changes);
  // While the Advanced dialog is open: notes its edits among changes.
  void NoteDialogEdits(CSettingsChanges& changes) const;
  // Writes the page's choice: with "Advanced Backup" BackupType = AdvBackupType, else the
  // slider's BackupType with its processor and Internet percents (20, 50 or 90).
  void GetSettings(UserSettings& settings);
  // Enables the slider or "Advanced Settings..." by the radio checked; with notice, asks the
  // main window to enable Apply.
  void UpdateControls(bool notice);
  // Runs the Advanced Backup Settings dialog over the latest record with the changes laid over;
  // while it is open, new values (SetSettings) and whether they are known reach it too.
  void OnBnClickedBtnAdvanced();
  // Whether the record holds the service's values (false after it went, until it sends them).
  void SetSettingsKnown(bool known);

  QRadioButton& AutomaticRadio() { return *m_automatic; }
  QRadioButton& AdvancedRadio() { return *m_advanced; }
  QSlider& PrioritySlider() { return *m_slider; }
  QPushButton& AdvancedButton() { return *m_advancedButton; }

 private:
  QObject* const m_mainWindow;
  const UserSettings& m_settings;
  CSettingsChanges& m_changes;
  // Whether the choice differs from the one SetSettings showed.
  bool ChoiceChanged() const;

  UserSettings m_shown;  // what SetSettings showed
  bool m_bKnown = true;  // the record holds the service's values
  CAdvSettingsDlg* m_advancedDialog = nullptr;  // while it is open
  int m_nSliderPos = 1;
  QRadioButton* m_automatic;
  QRadioButton* m_advanced;
  QSlider* m_slider;
  QPushButton* m_advancedButton;
};
