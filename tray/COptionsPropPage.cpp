/*
 * Moves five settings between a record and the page's controls. SetSettings fills the controls and
 * keeps the record in m_shown; UpdateControls copies the check boxes into the m_b fields and
 * adjusts the days row. GetSettings runs it first, and NoteChanges goes through GetSettings, so
 * both read what is on the page now. A change is measured against the last SetSettings, not
 * against the service.
 */
#include "tray/COptionsPropPage.h"

#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>

#include "tray/ControlCenterEvents.h"
#include "tray/ServiceAdmin.h"
#include "tray/SettingsChoices.h"

namespace {

constexpr int kPictureId = 156;

}  // namespace

COptionsPropPage::COptionsPropPage(QObject* mainWindow, const UserSettings& settings, QWidget* parent)
    : QWidget(parent),
      m_mainWindow(mainWindow),
      m_performance(new QCheckBox(QStringLiteral("Allow Quillet Backup to collect performance information"), this)),
      m_overlays(new QCheckBox(
          QStringLiteral("Show the backup state on the icons of files in the file manager and on the desktop"), this)),
      m_autoUpgrade(new QCheckBox(QStringLiteral("Automatically upgrade Quillet Backup"), this)),
      m_alert(new QCheckBox(QStringLiteral("Alert me if Quillet Backup is unable to perform backup after"), this)),
      m_alertDays(new QComboBox(this)),
      m_alertDaysUnit(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Advanced Options"));
  FillNumberChoices(*m_alertDays, kAlertDayChoices);
  m_alertDays->setAccessibleName(QStringLiteral("Days before the alert"));

  auto* controls = new QWidget(this);
  auto* layout = new QGridLayout(controls);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_performance, 0, 0, 1, 4);
  layout->addWidget(m_overlays, 1, 0, 1, 4);
  layout->addWidget(m_autoUpgrade, 2, 0, 1, 4);
  layout->addWidget(m_alert, 3, 0);
  layout->addWidget(m_alertDays, 3, 1);
  layout->addWidget(m_alertDaysUnit, 3, 2);
  layout->setColumnStretch(3, 1);
  layout->setRowStretch(4, 1);
  LayOutSettingsPage(*this, kPictureId, controls);

  // The clicked signal comes from the user; setChecked in SetSettings does not raise it, so
  // filling the page posts no Apply notice.
  for (QCheckBox* check : {m_performance, m_overlays, m_autoUpgrade, m_alert}) {
    connect(check, &QCheckBox::clicked, this, [this] { UpdateControls(true); });
  }
  connect(m_alertDays, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(true); });

  // Comes last, as it needs the controls and the entries of the days list.
  SetSettings(settings);
}

void COptionsPropPage::SetSettings(const UserSettings& settings) {
  m_shown = settings;
  m_bAlert = settings.bAlertAfterNDays;
  m_bAutoUpgrade = settings.bAutoUpgrade;
  m_bCollectPerformanceData = settings.bCollectPerformanceData;
  m_bShowOverlays = settings.bShowIconOverlays;
  m_alert->setChecked(m_bAlert != 0);
  m_autoUpgrade->setChecked(m_bAutoUpgrade != 0);
  m_performance->setChecked(m_bCollectPerformanceData != 0);
  m_overlays->setChecked(m_bShowOverlays != 0);
  {
    // currentIndexChanged is raised by code too; unblocked, it would post an Apply notice for a
    // change the user did not make.
    const QSignalBlocker block(m_alertDays);
    SelectChoice(*m_alertDays, settings.AlertDays);
  }
  UpdateControls(false);
}

void COptionsPropPage::UpdateControls(bool notice) {
  m_bAlert = m_alert->isChecked() ? 1 : 0;
  m_bAutoUpgrade = m_autoUpgrade->isChecked() ? 1 : 0;
  m_bCollectPerformanceData = m_performance->isChecked() ? 1 : 0;
  m_bShowOverlays = m_overlays->isChecked() ? 1 : 0;
  m_alertDays->setEnabled(m_bAlert != 0);
  // The unit follows the number chosen: 1 takes "day", 7 takes "days".
  m_alertDaysUnit->setText(CountUnit(ChoiceValue(*m_alertDays), "day", "days"));
  if (notice) PostEnableApply(m_mainWindow);
}

void COptionsPropPage::NoteChanges(CSettingsChanges& changes) {
  // Starts from the shown record, so that fields this page does not edit compare equal and are not
  // noted.
  UserSettings edited = m_shown;
  GetSettings(edited);
  changes.Note(m_shown, edited);
}

void COptionsPropPage::GetSettings(UserSettings& settings) {
  UpdateControls(false);
  settings.bAlertAfterNDays = m_bAlert;
  settings.bAutoUpgrade = m_bAutoUpgrade;
  settings.bCollectPerformanceData = m_bCollectPerformanceData;
  settings.bShowIconOverlays = m_bShowOverlays;
  settings.AlertDays = ChoiceValue(*m_alertDays);
}
