/*
 * Maps a stored backup type to two radio buttons and a three-step slider, and maps the user's
 * choice back into a settings record. SetSettings keeps a copy of what it showed, and NoteChanges
 * compares the controls with that copy before it notes a difference. While the advanced dialog is
 * open, m_advancedDialog points to it, so that new values and the known state are passed on to it.
 * The latest record and the pending changes are held by reference, so each opening of the dialog
 * reads their current content.
 */
#include "tray/CBackupSettingsPropPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "trace/Trace.h"
#include "tray/CAdvSettingsDlg.h"
#include "tray/ControlCenterEvents.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayStrings.h"

namespace {

constexpr int kPictureId = 155;

// One slider step: the backup type it stores and the percent used for both processor and Internet.
// Position 3 reads index 2, which gives type 2 and 90 percent.
struct Priority {
  int backupType;
  int usagePct;
};
// Slider positions 1 to 3.
constexpr Priority kPriorities[] = {{0, 20}, {1, 50}, {2, 90}};

}  // namespace

CBackupSettingsPropPage::CBackupSettingsPropPage(QObject* mainWindow, const UserSettings& settings,
                                                 CSettingsChanges& changes, QWidget* parent)
    : QWidget(parent),
      m_mainWindow(mainWindow),
      m_settings(settings),
      m_changes(changes),
      m_automatic(new QRadioButton(QStringLiteral("Automatic Backup"), this)),
      m_advanced(new QRadioButton(QStringLiteral("Advanced Backup"), this)),
      m_slider(new QSlider(Qt::Horizontal, this)),
      m_advancedButton(new QPushButton(QStringLiteral("Advanced Settings..."), this)) {
  setWindowTitle(QStringLiteral("Backup Settings"));

  auto* explanation = new QLabel(QbText(125), this);
  explanation->setWordWrap(true);
  m_slider->setRange(1, 3);
  m_slider->setTickInterval(1);
  m_slider->setTickPosition(QSlider::TicksBelow);
  m_slider->setPageStep(1);
  m_slider->setAccessibleName(QStringLiteral("Backup priority"));
  SetBoldFont(*m_automatic, {m_automatic, m_advanced});
  m_automatic->setChecked(true);

  auto* controls = new QWidget(this);
  auto* layout = new QGridLayout(controls);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_automatic, 0, 0, 1, 3);
  layout->addWidget(explanation, 1, 0, 1, 3);
  layout->addWidget(m_slider, 2, 0, 1, 3);
  layout->addWidget(new QLabel(QStringLiteral("Lower"), this), 3, 0, Qt::AlignLeft);
  layout->addWidget(new QLabel(QStringLiteral("Medium"), this), 3, 1, Qt::AlignHCenter);
  layout->addWidget(new QLabel(QStringLiteral("Higher"), this), 3, 2, Qt::AlignRight);
  layout->setRowMinimumHeight(4, 16);
  layout->addWidget(m_advanced, 5, 0, 1, 3);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(m_advancedButton);
  layout->addLayout(buttonRow, 6, 0, 1, 3);
  layout->setRowStretch(7, 1);
  LayOutSettingsPage(*this, kPictureId, controls);

  // clicked comes only from the user's action, not from setChecked, so SetSettings can switch the
  // radios without a notice. valueChanged also comes from setValue, which is why SetSettings
  // blocks the slider's signals.
  connect(m_automatic, &QRadioButton::clicked, this, [this] { UpdateControls(true); });
  connect(m_advanced, &QRadioButton::clicked, this, [this] { UpdateControls(true); });
  connect(m_slider, &QSlider::valueChanged, this, [this] { UpdateControls(true); });
  connect(m_advancedButton, &QPushButton::clicked, this, &CBackupSettingsPropPage::OnBnClickedBtnAdvanced);

  // The pending changes are laid over the record, so a page built again shows choices that still
  // wait for Apply. Nothing has been edited yet, hence no notice.
  SetSettings(m_changes.LaidOver(m_settings));
  UpdateControls(false);
}

void CBackupSettingsPropPage::SetSettings(const UserSettings& settings) {
  m_shown = settings;
  const QSignalBlocker blockSlider(m_slider);
  const bool automatic = settings.BackupType >= 0 && settings.BackupType <= 2;
  // Types 0 to 2 sit at positions 1 to 3, so type 1 gives position 2. Any other type counts as
  // advanced and parks the disabled slider in the middle.
  m_slider->setValue(automatic ? settings.BackupType + 1 : 2);
  m_slider->setEnabled(automatic);
  m_advancedButton->setEnabled(!automatic);
  m_automatic->setChecked(automatic);
  m_advanced->setChecked(!automatic);
  if (m_advancedDialog) m_advancedDialog->TakeShown(settings);
}

void CBackupSettingsPropPage::SetSettingsKnown(bool known) {
  // Kept for a dialog opened later; one that is already open is told at once.
  m_bKnown = known;
  if (m_advancedDialog) m_advancedDialog->SetKnown(known);
}

void CBackupSettingsPropPage::GetSettings(UserSettings& settings) {
  m_nSliderPos = m_slider->value();
  if (!m_automatic->isChecked()) {
    // Takes AdvBackupType from the record passed in, so the caller must have filled that field.
    // The usage percents stay as they are.
    settings.BackupType = settings.AdvBackupType;
    return;
  }
  // The slider's range of 1 to 3 keeps this index within the table.
  const Priority& priority = kPriorities[m_nSliderPos - 1];
  settings.BackupType = priority.backupType;
  settings.CpuUsagePct = priority.usagePct;
  settings.InetUsagePct = priority.usagePct;
}

bool CBackupSettingsPropPage::ChoiceChanged() const {
  const bool shownAutomatic = m_shown.BackupType >= 0 && m_shown.BackupType <= 2;
  if (m_automatic->isChecked() != shownAutomatic) return true;
  // The slider counts only in automatic mode; in advanced mode it is merely parked. With type 0
  // shown, a slider moved to 3 is compared with 1 and counts as a change.
  return shownAutomatic && m_slider->value() != m_shown.BackupType + 1;
}

void CBackupSettingsPropPage::NoteChanges(CSettingsChanges& changes) {
  // A choice changed back to the one shown changes nothing, not even the shares it stands for.
  if (!ChoiceChanged()) return;
  // The page's choice over what was shown and what was changed elsewhere (a new AdvBackupType).
  const UserSettings base = changes.LaidOver(m_shown);
  UserSettings edited = base;
  GetSettings(edited);
  changes.Note(base, edited);
}

void CBackupSettingsPropPage::UpdateControls(bool notice) {
  const bool automatic = m_automatic->isChecked();
  m_slider->setEnabled(automatic);
  m_advancedButton->setEnabled(!automatic);
  if (notice) PostEnableApply(m_mainWindow);
}

void CBackupSettingsPropPage::NoteDialogEdits(CSettingsChanges& changes) const {
  if (m_advancedDialog) m_advancedDialog->NoteChanges(changes);
}

void CBackupSettingsPropPage::OnBnClickedBtnAdvanced() {
  tbdprintf(TB_INFO, "CBackupSettingsPropPage::OnBnClickedBtnAdvanced() - Opening Advanced Settings\n");
  CAdvSettingsDlg dialog(m_mainWindow, m_changes.LaidOver(m_settings), m_changes);
  dialog.SetKnown(m_bKnown);
  // The dialog lives on this stack frame, so the pointer is valid only while Exec runs. It must be
  // cleared afterwards, or the next SetSettings would call a destroyed object.
  m_advancedDialog = &dialog;
  const int result = DialogHost::Exec(dialog);
  m_advancedDialog = nullptr;
  // Its edits lit Apply as they came; cancelled, they leave nothing to apply.
  if (result != QDialog::Accepted) PostRecheckApply(m_mainWindow);
}
