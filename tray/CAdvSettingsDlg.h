// The Advanced Backup Settings dialog of the Backup Settings page: continuous backup after
// files have stopped changing for some minutes, or scheduled backup inside a daily window;
// whether the common files in common locations are included; and how much of the processor
// and the Internet connection backup may use. It shows the record it is given (the service's
// latest values with the changes not yet applied), each value as it is, also one that none of
// the choices has; on OK it notes the values the user changed among the changes (they reach
// the service with the next Apply); Cancel notes nothing. Every change the user makes posts
// "quilletbackup.WM_ENABLE_APPLY_BTN" (1) to the main window, which asks through the page
// (NoteDialogEdits) whether they leave anything to apply. Choosing scheduled backup
// moves both usage sliders to 100 and choosing continuous backup again moves them back.
// While the service's values are not known (after it went, until it sends them again) the
// choices wait, disabled, under a line that says so; values that arrive while it is open
// replace those the user has not changed in it. GUI thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <vector>

#include "tray/CSettingsChanges.h"
#include "tray/uiclient/UserSettings.h"

class CAdvSettingsDlg : public QDialog {
 public:
  // mainWindow gets the Apply notices; shown is what the dialog shows; changes get the user's
  // changes on OK. mainWindow and changes outlive the dialog, which opens without a parent.
  CAdvSettingsDlg(QObject* mainWindow, const UserSettings& shown, CSettingsChanges& changes);

  void SetSettings(const UserSettings& settings);
  // New values from the service (with the changes not yet applied laid over): what the user
  // changed here stays, the rest shows them.
  void TakeShown(const UserSettings& shown);
  // Whether the service's values are known; while not, the choices and OK are disabled.
  void SetKnown(bool known);
  // Writes AdvBackupType, FileDebounceTime, ScheduledTime, ScheduledTimeStop, ScanEverything,
  // InetUsagePct and CpuUsagePct.
  void GetSettings(UserSettings& settings) const;
  // Notes among changes the values the user changed from those shown.
  void NoteChanges(CSettingsChanges& changes) const;
  // Reads the controls into the dialog's values; with notice asks the main window to enable
  // Apply.
  void UpdateFromControls(bool notice);
  void OnBnClickedScheduled();
  void OnBnClickedContinuous();
  // Notes what the user changed among the changes, then closes with OK.
  void accept() override;

  QRadioButton& ContinuousRadio() { return *m_continuous; }
  QRadioButton& ScheduledRadio() { return *m_scheduled; }
  QRadioButton& CommonFilesRadio() { return *m_commonFiles; }
  QRadioButton& OnlySelectedRadio() { return *m_onlySelected; }
  QComboBox& DebounceCombo() { return *m_debounce; }
  QLabel& DebounceUnit() { return *m_debounceUnit; }
  QComboBox& StartCombo() { return *m_start; }
  QComboBox& StopCombo() { return *m_stop; }
  QSlider& CpuSlider() { return *m_cpu; }
  QSlider& InternetSlider() { return *m_internet; }

 private:
  QObject* const m_mainWindow;
  UserSettings m_shown;
  CSettingsChanges& m_changes;
  int m_nAdvType = 3;
  int m_nStart = 60;
  int m_nStop = 420;
  int m_nDebounce = 10;
  int m_bScanEverything = 1;
  int m_nCpuPct = 50;
  int m_nInetPct = 50;
  int m_nSavedCpuPct = 50;
  int m_nSavedInetPct = 50;
  QRadioButton* m_continuous;
  QRadioButton* m_scheduled;
  QComboBox* m_debounce;
  QComboBox* m_start;
  QComboBox* m_stop;
  QRadioButton* m_commonFiles;
  QRadioButton* m_onlySelected;
  QSlider* m_cpu;
  QSlider* m_internet;
  QLabel* m_debounceUnit;  // "minutes after its first change", as many as chosen
  QLabel* m_waiting;
  std::vector<QWidget*> m_choices;
  QDialogButtonBox* m_buttons = nullptr;
};
