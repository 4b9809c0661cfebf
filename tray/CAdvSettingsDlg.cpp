/*
 * Edits the backup type, its times, the scan choice and the two usage shares of a UserSettings.
 * SetSettings loads the controls, UpdateFromControls copies their state into members, and
 * GetSettings writes those members out. m_shown is the baseline: NoteChanges compares the edited
 * settings with it, both when OK hands the differences to m_changes and when TakeShown carries the
 * user's edits over to newly arrived settings. User actions post an enable-apply notice to the
 * main window; loading values does not.
 */
#include "tray/CAdvSettingsDlg.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "tray/ControlCenterEvents.h"
#include "tray/DialogParts.h"
#include "tray/SettingsChoices.h"

namespace {

constexpr int kUsageMin = 10;
constexpr int kUsageMax = 100;
constexpr char kWaitingText[] =
    "Waiting for the backup service to send its settings; they show here once it has.";

QSlider* MakeUsageSlider(QWidget* parent, const char* name) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setRange(kUsageMin, kUsageMax);
  slider->setTickInterval(10);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setSingleStep(10);
  slider->setPageStep(10);
  slider->setAccessibleName(QString::fromUtf8(name));
  return slider;
}

}  // namespace

CAdvSettingsDlg::CAdvSettingsDlg(QObject* mainWindow, const UserSettings& shown, CSettingsChanges& changes)
    : QDialog(nullptr),
      m_mainWindow(mainWindow),
      m_shown(shown),
      m_changes(changes),
      m_continuous(new QRadioButton(QStringLiteral("Continuous Backup (Recommended)"), this)),
      m_scheduled(new QRadioButton(QStringLiteral("Scheduled Backup"), this)),
      m_debounce(new QComboBox(this)),
      m_start(new QComboBox(this)),
      m_stop(new QComboBox(this)),
      m_commonFiles(new QRadioButton(QStringLiteral("Include common files in common locations (recommended)"), this)),
      m_onlySelected(new QRadioButton(QStringLiteral("Only what I select"), this)),
      m_cpu(MakeUsageSlider(this, "Processor usage")),
      m_internet(MakeUsageSlider(this, "Internet usage")),
      m_debounceUnit(new QLabel(this)),
      m_waiting(new QLabel(QString::fromUtf8(kWaitingText), this)) {
  setWindowTitle(QStringLiteral("Advanced Backup Settings"));
  SetBoldFont(*m_continuous, {m_continuous, m_scheduled, m_commonFiles, m_onlySelected});
  // Explicit groups keep the two pairs of radio buttons independent of each other, whatever parent
  // the buttons have.
  auto* typeGroup = new QButtonGroup(this);
  typeGroup->addButton(m_continuous);
  typeGroup->addButton(m_scheduled);
  auto* scanGroup = new QButtonGroup(this);
  scanGroup->addButton(m_commonFiles);
  scanGroup->addButton(m_onlySelected);
  // The combo boxes are filled before any signal is connected, so filling them posts no notice.
  FillScheduleTimes(*m_start);
  FillScheduleTimes(*m_stop);
  FillNumberChoices(*m_debounce, kDebounceChoices);
  m_debounce->setAccessibleName(QStringLiteral("Minutes from a file's first change to its backup"));
  m_start->setAccessibleName(QStringLiteral("Scheduled backup start time"));
  m_stop->setAccessibleName(QStringLiteral("Scheduled backup stop time"));

  auto* when = new QGroupBox(QStringLiteral("When to back up"), this);
  auto* whenLayout = new QGridLayout(when);
  whenLayout->addWidget(m_continuous, 0, 0, 1, 4);
  // The wait runs from a file's first change since its backup: later changes do not restart it.
  whenLayout->addWidget(new QLabel(QStringLiteral("Back up a changed file"), when), 1, 0, 1, 2);
  whenLayout->addWidget(m_debounce, 1, 2);
  whenLayout->addWidget(m_debounceUnit, 1, 3);
  whenLayout->addWidget(m_scheduled, 2, 0, 1, 4);
  whenLayout->addWidget(new QLabel(QStringLiteral("Back up between"), when), 3, 0);
  whenLayout->addWidget(m_start, 3, 1);
  whenLayout->addWidget(new QLabel(QStringLiteral("and"), when), 3, 2, Qt::AlignCenter);
  whenLayout->addWidget(m_stop, 3, 3);

  auto* what = new QGroupBox(QStringLiteral("What to back up"), this);
  auto* whatLayout = new QVBoxLayout(what);
  whatLayout->addWidget(m_commonFiles);
  whatLayout->addWidget(m_onlySelected);

  auto* usage = new QGroupBox(QStringLiteral("Resources used while backing up"), this);
  auto* usageLayout = new QGridLayout(usage);
  const auto addSlider = [&](int row, const char* label, QSlider* slider) {
    usageLayout->addWidget(new QLabel(QString::fromUtf8(label), usage), row, 0);
    usageLayout->addWidget(new QLabel(QStringLiteral("Less"), usage), row, 1);
    usageLayout->addWidget(slider, row, 2);
    usageLayout->addWidget(new QLabel(QStringLiteral("More"), usage), row, 3);
  };
  addSlider(0, "CPU:", m_cpu);
  addSlider(1, "Internet:", m_internet);
  usageLayout->setColumnStretch(2, 1);

  m_waiting->setObjectName(QStringLiteral("waiting"));
  m_waiting->setWordWrap(true);
  m_waiting->hide();
  // The three boxes that SetKnown enables and disables as a whole.
  m_choices = {when, what, usage};
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_waiting);
  layout->addWidget(when);
  layout->addWidget(what);
  layout->addWidget(usage);
  m_buttons = MakeButtonBox(*this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  layout->addWidget(m_buttons);

  connect(m_scheduled, &QRadioButton::clicked, this, &CAdvSettingsDlg::OnBnClickedScheduled);
  connect(m_continuous, &QRadioButton::clicked, this, &CAdvSettingsDlg::OnBnClickedContinuous);
  for (QRadioButton* radio : {m_commonFiles, m_onlySelected}) {
    connect(radio, &QRadioButton::clicked, this, [this] { UpdateFromControls(true); });
  }
  for (QComboBox* combo : {m_debounce, m_start, m_stop}) {
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { UpdateFromControls(true); });
  }
  for (QSlider* slider : {m_cpu, m_internet}) {
    connect(slider, &QSlider::valueChanged, this, [this] { UpdateFromControls(true); });
  }

  // Loads the values last, when all the controls exist and the combo boxes have their entries.
  SetSettings(m_shown);
}

void CAdvSettingsDlg::SetSettings(const UserSettings& settings) {
  // Held until the function returns, so that setting combo boxes and sliders does not run
  // UpdateFromControls(true) and report a user change. The radio buttons need no blocker:
  // setChecked emits no clicked signal, the only one connected.
  const QSignalBlocker blocks[] = {QSignalBlocker(m_debounce), QSignalBlocker(m_start), QSignalBlocker(m_stop),
                                   QSignalBlocker(m_cpu), QSignalBlocker(m_internet)};
  // A type other than 3 or 4 leaves the radio buttons, and with them m_nAdvType, as they were.
  if (settings.AdvBackupType == 3) m_continuous->setChecked(true);
  if (settings.AdvBackupType == 4) m_scheduled->setChecked(true);
  (settings.ScanEverything ? m_commonFiles : m_onlySelected)->setChecked(true);
  SelectChoice(*m_debounce, settings.FileDebounceTime);
  SelectChoice(*m_start, settings.ScheduledTime, &ScheduleTimeText);
  SelectChoice(*m_stop, settings.ScheduledTimeStop, &ScheduleTimeText);
  // A share outside the sliders' steps is shown as it is: the range widens to take it.
  for (auto [slider, value] : {std::pair{m_internet, settings.InetUsagePct}, std::pair{m_cpu, settings.CpuUsagePct}}) {
    // The range must be set before the value, because a slider clamps its value to the range. A
    // share of 5 gives 5 to 100, a share of 50 gives 10 to 100. Starting from the constants each
    // time drops the widening of an earlier load.
    slider->setRange(std::min(kUsageMin, value), std::max(kUsageMax, value));
    slider->setValue(value);
  }
  // The shares to return to when the user goes from scheduled to continuous. Setting them here
  // covers settings that load as scheduled, where OnBnClickedScheduled has not run to save any.
  m_nSavedInetPct = settings.InetUsagePct;
  m_nSavedCpuPct = settings.CpuUsagePct;
  UpdateFromControls(false);
}

// Brings the members and the enabled state in line with the controls. Every control is read,
// disabled ones included, so the times survive while continuous backup is chosen and the delay
// survives while scheduled is. notice tells a user's action from a load.
void CAdvSettingsDlg::UpdateFromControls(bool notice) {
  if (m_continuous->isChecked()) {
    m_debounce->setEnabled(true);
    m_start->setEnabled(false);
    m_stop->setEnabled(false);
    m_nAdvType = 3;
  } else if (m_scheduled->isChecked()) {
    m_debounce->setEnabled(false);
    m_start->setEnabled(true);
    m_stop->setEnabled(true);
    m_nAdvType = 4;
  }
  m_bScanEverything = m_commonFiles->isChecked() ? 1 : 0;
  m_nDebounce = ChoiceValue(*m_debounce);
  // Rebuilt on every pass because the word for the unit depends on the number chosen.
  m_debounceUnit->setText(CountUnit(m_nDebounce, "minute", "minutes") + QStringLiteral(" after its first change"));
  m_nStart = ChoiceValue(*m_start);
  m_nStop = ChoiceValue(*m_stop);
  m_nInetPct = m_internet->value();
  m_nCpuPct = m_cpu->value();
  if (notice) PostEnableApply(m_mainWindow);
}

void CAdvSettingsDlg::OnBnClickedScheduled() {
  // A click on the choice already active must stop here: the sliders may stand at 100 by then, and
  // saving them would overwrite the shares remembered for continuous backup. The test works
  // because m_nAdvType still holds the type from before the click until UpdateFromControls runs.
  if (m_nAdvType == 4) return;
  m_nSavedCpuPct = m_nCpuPct;
  m_nSavedInetPct = m_nInetPct;
  {
    // Blocked so that the click posts one notice, from the call below, instead of one more for
    // each slider that moves.
    const QSignalBlocker blockCpu(m_cpu);
    const QSignalBlocker blockInternet(m_internet);
    m_cpu->setValue(100);
    m_internet->setValue(100);
  }
  UpdateFromControls(true);
}

void CAdvSettingsDlg::OnBnClickedContinuous() {
  // Shares of 40 and 60 become 100 and 100 on the change to scheduled and come back here as 40 and
  // 60. Slider moves made while scheduled are dropped. When the type is already continuous the
  // sliders stay as they are, but the notice is still posted.
  if (m_nAdvType != 3) {
    const QSignalBlocker blockCpu(m_cpu);
    const QSignalBlocker blockInternet(m_internet);
    m_cpu->setValue(m_nSavedCpuPct);
    m_internet->setValue(m_nSavedInetPct);
  }
  UpdateFromControls(true);
}

// Writes only the seven fields this dialog edits and leaves the others as the caller passed them.
void CAdvSettingsDlg::GetSettings(UserSettings& settings) const {
  settings.AdvBackupType = m_nAdvType;
  settings.FileDebounceTime = m_nDebounce;
  settings.ScheduledTime = m_nStart;
  settings.ScheduledTimeStop = m_nStop;
  settings.ScanEverything = m_bScanEverything;
  settings.InetUsagePct = m_nInetPct;
  settings.CpuUsagePct = m_nCpuPct;
}

void CAdvSettingsDlg::NoteChanges(CSettingsChanges& changes) const {
  // Starting from a copy of the baseline makes the fields this dialog does not edit equal on both
  // sides, so they cannot appear as changes.
  UserSettings edited = m_shown;
  GetSettings(edited);
  changes.Note(m_shown, edited);
}

void CAdvSettingsDlg::TakeShown(const UserSettings& shown) {
  CSettingsChanges mine;
  // The user's edits must be worked out while m_shown is still the old baseline. After the
  // assignment below, every value that differs in the new settings would look like an edit. The
  // edits are then laid over the new settings and loaded without a notice.
  NoteChanges(mine);
  m_shown = shown;
  SetSettings(mine.LaidOver(shown));
}

void CAdvSettingsDlg::SetKnown(bool known) {
  m_waiting->setVisible(!known);
  // Whole boxes are switched, not single controls, because Qt keeps a child's own disabled state
  // when its parent is enabled again. The combo boxes that UpdateFromControls disabled for the
  // current type therefore stay disabled.
  for (QWidget* choice : m_choices) choice->setEnabled(known);
  if (QPushButton* ok = m_buttons->button(QDialogButtonBox::Ok)) ok->setEnabled(known);
}

void CAdvSettingsDlg::accept() {
  // Only OK records changes; closing the dialog another way leaves m_changes as it was. The
  // differences are taken from the members, which UpdateFromControls has kept current.
  NoteChanges(m_changes);
  QDialog::accept();
}
