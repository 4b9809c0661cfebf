// The Control Center's Options page: four switches of the settings record (collect
// performance data, show the backup state on file icons, upgrade automatically, alert when
// backup has not been possible) and the days before that alert. It shows the record the main
// window gives it (SetSettings: the service's latest values with the changes not yet applied),
// each value as it is; on Apply the main window has it note the values the user changed
// (NoteChanges). Every change the user makes posts
// "quilletbackup.WM_ENABLE_APPLY_BTN" (1) to the main window. Settings are the service's
// admin-only requests: for other users the controls are disabled with the tooltip that says
// why. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include "tray/CSettingsChanges.h"
#include "tray/uiclient/UserSettings.h"

class COptionsPropPage : public QWidget {
 public:
  // mainWindow gets the Apply notices; settings is the program's settings record. Both
  // outlive the page.
  COptionsPropPage(QObject* mainWindow, const UserSettings& settings, QWidget* parent = nullptr);

  void SetSettings(const UserSettings& settings);
  // Writes bAlertAfterNDays, bAutoUpgrade, bCollectPerformanceData, bShowIconOverlays and
  // AlertDays.
  void GetSettings(UserSettings& settings);
  // Notes the values that differ from those SetSettings showed among changes.
  void NoteChanges(CSettingsChanges& changes);
  // Reads the check boxes; the days are enabled only with the alert; with notice asks the
  // main window to enable Apply.
  void UpdateControls(bool notice);

  QCheckBox& AlertCheck() { return *m_alert; }
  QCheckBox& AutoUpgradeCheck() { return *m_autoUpgrade; }
  QCheckBox& PerformanceCheck() { return *m_performance; }
  QCheckBox& OverlaysCheck() { return *m_overlays; }
  QComboBox& AlertDaysCombo() { return *m_alertDays; }
  QLabel& AlertDaysUnit() { return *m_alertDaysUnit; }

 private:
  QObject* const m_mainWindow;
  UserSettings m_shown;  // what SetSettings showed
  int m_bAlert = 1;
  int m_bAutoUpgrade = 1;
  int m_bCollectPerformanceData = 1;
  int m_bShowOverlays = 1;
  QCheckBox* m_performance;
  QCheckBox* m_overlays;
  QCheckBox* m_autoUpgrade;
  QCheckBox* m_alert;
  QComboBox* m_alertDays;
  QLabel* m_alertDaysUnit;  // "days", as many as chosen
};
