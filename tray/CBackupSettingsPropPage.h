// The Control Center's Backup Settings page: automatic backup at a priority (a slider from
// "Lower" to "Higher": BackupType 0 to 2) or advanced backup (the choice kept in
// AdvBackupType, edited in the Advanced Backup Settings dialog that the page opens). It shows
// the program's settings record (SetSettings, also when a settings reply arrived) and writes
// its choice into it on Apply (GetSettings, called by the main window before it sends the
// record). Every change the user makes posts "quilletbackup.WM_ENABLE_APPLY_BTN" (1) to the
// main window. Settings are the service's admin-only requests: for other users the controls
// are disabled with the tooltip that says why. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>

#include "tray/uiclient/UserSettings.h"

class CBackupSettingsPropPage : public QWidget {
 public:
  // mainWindow gets the Apply notices; settings is the program's settings record. Both
  // outlive the page.
  CBackupSettingsPropPage(QObject* mainWindow, UserSettings& settings, QWidget* parent = nullptr);

  // Shows the record's BackupType.
  void SetSettings(const UserSettings& settings);
  // Writes the page's choice: with "Advanced Backup" BackupType = AdvBackupType, else the
  // slider's BackupType with its processor and Internet percents (20, 50 or 90).
  void GetSettings(UserSettings& settings);
  // Enables the slider or "Advanced Settings..." by the radio checked; with notice, asks the
  // main window to enable Apply.
  void UpdateControls(bool notice);
  // Runs the Advanced Backup Settings dialog over the program's settings record.
  void OnBnClickedBtnAdvanced();

  QRadioButton& AutomaticRadio() { return *m_automatic; }
  QRadioButton& AdvancedRadio() { return *m_advanced; }
  QSlider& PrioritySlider() { return *m_slider; }
  QPushButton& AdvancedButton() { return *m_advancedButton; }


 private:
  QObject* const m_mainWindow;
  UserSettings& m_settings;
  int m_nSliderPos = 1;
  QRadioButton* m_automatic;
  QRadioButton* m_advanced;
  QSlider* m_slider;
  QPushButton* m_advancedButton;
};
