/*
 * Paints a page of status texts by hand, with two real progress bars among them. The constructor
 * puts empty child widgets into a grid, and paintEvent draws each text at the geometry of its
 * widget, so the layout decides where the text goes. SetBackupStats, SetServiceState and
 * SetUpgradeRequired store what they are given and ask for a repaint where it is needed; the text
 * methods work out their wording from those fields and the settings when the page is painted.
 * ShowsCounts decides whether the stored numbers may still be shown.
 */
#include "tray/CStatusPropPage.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <algorithm>

#include "tray/COffScrDC.h"
#include "tray/SettingsChoices.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"
#include "tray/uiclient/ServiceAccess.h"

namespace {

constexpr int kPictureId = 135;
const QColor kTextColour(0, 0, 220);
const QColor kAlertColour(220, 0, 0);

// Names the base font's family second, so Qt falls back to it where face is not installed.
QFont MakeFont(const QFont& base, const char* face, qreal points) {
  QFont font = base;
  font.setFamilies({QString::fromUtf8(face), base.family()});
  font.setPointSizeF(points);
  return font;
}

}  // namespace

CStatusPropPage::CStatusPropPage(const UserSettings& settings, QWidget* parent)
    : QWidget(parent),
      m_settings(settings),
      m_largeFont(MakeFont(font(), "MS Reference Sans Serif", 11.0)),
      m_smallFont(MakeFont(font(), "Verdana", 8.0)),
      m_borderPen(QBrush(kTextColour), 1),
      m_overallBar(new QProgressBar(this)),
      m_currentBar(new QProgressBar(this)) {
  setWindowTitle(QStringLiteral("Status"));
  // The paint covers the whole page: no background is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_bitmap.LoadBitmap(kPictureId);

  for (QProgressBar* bar : {m_overallBar, m_currentBar}) {
    bar->setRange(0, 100);
    bar->setTextVisible(false);
  }
  m_overallBar->setAccessibleName(QStringLiteral("Overall progress"));
  m_currentBar->setAccessibleName(QStringLiteral("Progress of the current file"));

  const int line = QFontMetrics(m_largeFont).height() + 6;
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(30, 26, 30, 26);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  QWidget* picture = MakePlace(kPicture, m_bitmap.GetHeight());
  picture->setFixedWidth(m_bitmap.GetWidth());
  grid->addWidget(picture, 0, 0, 4, 1, Qt::AlignTop | Qt::AlignLeft);
  // The page's title, over the labels and their values.
  grid->addWidget(MakePlace(kHeading, line), 0, 1, 1, 2);
  grid->addWidget(MakePlace(kBackedUpLabel, line), 1, 1);
  grid->addWidget(MakePlace(kBackedUp, line), 1, 2);
  grid->addWidget(MakePlace(kAwaitingLabel, line), 2, 1);
  grid->addWidget(MakePlace(kAwaiting, line), 2, 2);
  // Shown only while some awaiting files are not due yet.
  const int smallLines = 2 * QFontMetrics(m_smallFont).height() + 4;
  grid->addWidget(MakePlace(kAwaitingWhy, smallLines), 3, 1, 1, 2);
  m_places[kAwaitingWhy]->hide();
  grid->addWidget(MakePlace(kStorageLabel, line), 4, 1);
  grid->addWidget(MakePlace(kStorage, line), 4, 2);
  grid->addWidget(m_overallBar, 5, 0, 1, 2);
  grid->addWidget(MakePlace(kOverall, line), 5, 2);
  grid->addWidget(MakePlace(kStateLabel, 2 * line), 6, 1);
  // A long state ("Suspended: Will resume at ...") wraps onto a second line.
  grid->addWidget(MakePlace(kState, 2 * line), 6, 2);
  grid->addWidget(MakePlace(kHint, smallLines), 7, 1, 1, 2);
  grid->addWidget(MakePlace(kCurrentLabel, line), 8, 0, 1, 2);
  grid->addWidget(MakePlace(kCurrentFile, line), 8, 2);
  grid->addWidget(MakePlace(kCurrentState, line), 9, 0, 1, 2);
  grid->addWidget(MakePlace(kCurrentPercent, line), 9, 2);
  grid->addWidget(m_currentBar, 10, 0, 1, 3);
  grid->setRowStretch(11, 1);
  grid->setColumnStretch(2, 1);
  // The labels' column is as wide as the widest label.
  const QFontMetrics metrics(m_largeFont);
  // Covers the fixed labels and every text CurrentFileLabel can return, so the column keeps its
  // width when that label changes with the phase.
  int labelWidth = 0;
  for (int id : {109, 110, 111, 112, 188, 204, 205, 190, 206}) {
    labelWidth = std::max(labelWidth, metrics.horizontalAdvance(QbText(id)) + 4);
  }
  for (Place place : {kBackedUpLabel, kAwaitingLabel, kStorageLabel, kStateLabel}) {
    m_places[place]->setMinimumWidth(labelWidth);
  }
  // Text 173 is what StateText gives when an upgrade is required; this width lets it stand on one
  // line.
  m_places[kState]->setMinimumWidth(metrics.horizontalAdvance(QbText(173)));
  m_places[kState]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_places[kHint]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_places[kAwaitingWhy]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_places[kCurrentFile]->setMinimumWidth(metrics.horizontalAdvance(QbText(206)));
  setMinimumSize(560, 360);
}

// Makes an empty child widget that only reserves room in the grid, and records it in m_places. The
// other methods use m_places without a null check, so the constructor has to make a place for
// every value they use.
QWidget* CStatusPropPage::MakePlace(Place place, int height) {
  auto* widget = new QWidget(this);
  widget->setMinimumHeight(height);
  m_places[place] = widget;
  return widget;
}

void CStatusPropPage::SetBackupStats(const BackupStats& stats) {
  // Files that wait for their delay await backup as much as those due now.
  const int32_t awaiting = stats.pendingReady + stats.pendingWaiting;
  // Has to be worked out before the fields below are overwritten, as it compares the new numbers
  // with the stored ones.
  const bool changed = stats.files != m_nFiles || awaiting != m_nFilesAwaiting ||
                       stats.pendingWaiting != m_nPendingWaiting ||
                       stats.totalBytes != m_nTotalBytes || stats.backedUpBytes != m_nBytesBackedUp ||
                       stats.percent != m_nCurrentPercent || stats.scanState != m_nScanState ||
                       stats.scanFiles != m_nScanFiles || stats.scanFolder != m_strScanFolder ||
                       stats.snapshotWaitFile != m_strSnapshotWaitFile ||
                       stats.snapshotWaitSecs != m_nSnapshotWaitSecs || stats.minIntervalSecs != m_nMinIntervalSecs ||
                       QString::fromStdString(stats.currentFile).compare(QString::fromStdString(m_strCurrentPath),
                                                                         Qt::CaseInsensitive) != 0;
  m_nScanState = stats.scanState;
  m_nScanFiles = stats.scanFiles;
  m_strScanFolder = stats.scanFolder;
  m_strSnapshotWaitFile = stats.snapshotWaitFile;
  m_nSnapshotWaitSecs = stats.snapshotWaitSecs;
  m_nMinIntervalSecs = stats.minIntervalSecs;
  m_nFiles = stats.files;
  m_nFilesAwaiting = awaiting;
  // With 100 files, 5 of them ready and 3 waiting, 8 await backup and 92 are backed up.
  m_nFilesBackedUp = stats.files - awaiting;
  m_nPendingWaiting = stats.pendingWaiting;
  m_nCompleted = stats.completed;
  m_nTotalBytes = stats.totalBytes;
  m_nBytesBackedUp = stats.backedUpBytes;
  m_nWaitingBytes = stats.waitingBytes;
  // A new file reported at 0 % right after another at 0 %: the one before is done.
  if (stats.percent == 0 && m_nCurrentPercent == 0 && stats.currentFile != m_strCurrentPath) {
    m_nCurrentPercent = 100;
  } else {
    m_nCurrentPercent = stats.percent;
    m_nCurrentState = stats.phase;
  }
  m_strCurrentPath = stats.currentFile;
  // Comes after the fields above are set, because AwaitingWhyText reads them. Hiding the widget
  // also gives the height of its row back to the layout.
  m_places[kAwaitingWhy]->setVisible(!AwaitingWhyText().isEmpty());
  const int overall = PercentBackedUp(stats);
  const bool overallChanged = overall != m_nOverallPercent;
  m_nOverallPercent = overall;
  // A hidden page keeps the new numbers but skips the drawing; showEvent sets the bars, and Qt
  // paints the page when it is shown.
  if (!isVisible()) return;
  if (overallChanged || changed) update();
  UpdateBars();
}

void CStatusPropPage::SetUpgradeRequired(int required) {
  m_bUpgradeRequired = required;
  update();
}

void CStatusPropPage::SetServiceState(ServiceState state) {
  if (state == m_serviceState) return;
  m_serviceState = state;
  m_places[kAwaitingWhy]->setVisible(!AwaitingWhyText().isEmpty());
  // UpdateBars leaves the bars alone while the counts are not shown, so they are emptied here;
  // otherwise they would keep the last progress.
  if (!ShowsCounts()) {
    m_overallBar->setValue(0);
    m_currentBar->setValue(0);
  } else {
    UpdateBars();
  }
  update();
}

bool CStatusPropPage::ShowsCounts() const {
  return m_serviceState == ServiceState::kRunning || m_serviceState == ServiceState::kServersUnreachable;
}

void CStatusPropPage::UpdateBars() {
  if (!ShowsCounts()) return;
  // Nothing found yet is nothing done.
  const int overall = IsFirstScan() && m_nTotalBytes == 0 ? 0 : m_nOverallPercent;
  // Without a current file the bar is emptied, though m_nCurrentPercent may still hold the last
  // file's value.
  const int current = HasCurrentFile() ? m_nCurrentPercent : 0;
  if (m_overallBar->value() != overall) m_overallBar->setValue(overall);
  if (m_currentBar->value() != current) m_currentBar->setValue(current);
}

void CStatusPropPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  UpdateBars();
}

namespace {

// In place of a value the service has not told: the last one may no longer be true.
const QString kNotKnown = QStringLiteral("-");

// The share of the bytes backed up, as the tray's tip and balloon say it too.
constexpr char kOverallFormat[] = "%d%% of the bytes backed up";

}  // namespace

QString CStatusPropPage::FilesBackedUpText() const {
  return ShowsCounts() ? QString::asprintf("%d", m_nFilesBackedUp) : kNotKnown;
}

QString CStatusPropPage::FilesAwaitingText() const {
  return ShowsCounts() ? QString::asprintf("%d", m_nFilesAwaiting) : kNotKnown;
}

// Empty unless files are waiting and the counts may be shown; SetBackupStats and SetServiceState
// use that emptiness to hide the line.
QString CStatusPropPage::AwaitingWhyText() const {
  if (!ShowsCounts() || m_nPendingWaiting <= 0) return QString();
  // Only the waits that hold are named: no delay after a change is none.
  QStringList waits;
  if (const int minutes = m_settings.FileDebounceTime; minutes > 0) {
    waits << QStringLiteral("a change waits %1 %2").arg(minutes).arg(CountUnit(minutes, "minute", "minutes"));
  }
  if (const int secs = m_nMinIntervalSecs; secs > 0) {
    const bool days = secs % 86400 == 0;
    const bool hours = !days && secs % 3600 == 0;
    // Takes the largest unit that divides the interval evenly and otherwise rounds up to minutes:
    // 172800 s is 2 days, 7200 s is 2 hours, 5400 s is 90 minutes and 90 s is 2 minutes.
    const int count = days ? secs / 86400 : hours ? secs / 3600 : (secs + 59) / 60;
    waits << QStringLiteral("a backed-up file %1 %2 after its backup")
                 .arg(count)
                 .arg(days    ? CountUnit(count, "day", "days")
                      : hours ? CountUnit(count, "hour", "hours")
                              : CountUnit(count, "minute", "minutes"));
  }
  // Added without a condition, so the list joined below is never empty, even when both settings
  // above are 0.
  waits << QStringLiteral("a file restored elsewhere a day");
  return QStringLiteral("%1 of them not due yet: %2 (see Backed up Files).")
      .arg(m_nPendingWaiting)
      .arg(waits.join(QStringLiteral(", ")));
}

QString CStatusPropPage::StorageText() const {
  if (!ShowsCounts()) return kNotKnown;
  // Gigabytes start at 100,000,000 bytes: that amount gives 0.093 GB, while one byte less is shown
  // as 95.367 MB. The limit is decimal, the divisors are powers of 1024.
  if (m_nBytesBackedUp / 100000 > 999) return QString::asprintf("%.3f GB", m_nBytesBackedUp / 1073741824.0);
  // Below a megabyte "0.000 MB" would hide what is stored: bytes or kilobytes, as the file list has them.
  if (m_nBytesBackedUp < 1048576) {
    return QLocale::c().formattedDataSize(m_nBytesBackedUp, 1, QLocale::DataSizeTraditionalFormat);
  }
  return QString::asprintf("%.3f MB", m_nBytesBackedUp / 1048576.0);
}

bool CStatusPropPage::IsFirstScan() const { return ShowsCounts() && m_nScanState == kScannerFirstWalk; }

QString CStatusPropPage::OverallText() const {
  if (!ShowsCounts()) return kNotKnown;
  // What was found so far may be done, but more is still to be found.
  if (IsFirstScan()) return QString::fromUtf8(kStillLookingText);
  return QString::asprintf(kOverallFormat, m_nOverallPercent);
}

// A path of one or two characters counts as none. The label, the percentage, the file text and the
// bar all ask here, so they agree on whether something is in progress.
bool CStatusPropPage::HasCurrentFile() const {
  // While backups are suspended no file is in progress, whatever the last stats named.
  return ShowsCounts() && !m_settings.bSuspended && QString::fromStdString(m_strCurrentPath).size() > 2;
}

QString CStatusPropPage::CurrentFileLabel() const {
  // A phase without a file is what is left of the last one: nothing is in progress.
  if (!HasCurrentFile()) return QbText(206);
  switch (m_nCurrentState) {
    case 1: return QbText(204);
    case 2: return QbText(205);
    case 3: return QbText(190);
    default:
      // For any other phase the percentage decides: 95 gives the label of phase 2, 96 that of
      // phase 3.
      return QbText(m_nCurrentPercent < 96 ? 205 : 190);
  }
}

QString CStatusPropPage::CurrentPercentText() const {
  // String 108 serves as the printf format here, so it has to keep exactly one conversion, for an
  // int.
  return HasCurrentFile() ? QString::asprintf(QbString(108), m_nCurrentPercent) : QString();
}

// Depends on the laid-out width, so the result changes with the window. It is measured in the
// small font, which paintEvent uses for a path.
int CStatusPropPage::LongestFileText() const { return LongestText(m_places[kCurrentFile]->width(), m_smallFont); }

QString CStatusPropPage::CurrentFileText() const {
  if (!HasCurrentFile()) return QbText(189);
  return ShortenPath(QString::fromStdString(m_strCurrentPath), LongestFileText());
}

// The first match wins: a service that is not running or not responding, a required upgrade,
// unreachable servers, suspended backups, the first scan, and text 113 when none of these holds.
// StateIsAlert covers the same causes up to suspended backups and colours this text, so the two
// have to change together.
QString CStatusPropPage::StateText() const {
  switch (m_serviceState) {
    case ServiceState::kNotRunning: return QString::fromUtf8(kServiceNotRunningState);
    case ServiceState::kNotResponding: return QString::fromUtf8(kServiceNotRespondingState);
    default: break;
  }
  if (m_bUpgradeRequired) return QbText(173);
  if (m_serviceState == ServiceState::kServersUnreachable) return QString::fromUtf8(kServersUnreachableState);
  if (m_settings.bSuspended) return FormatLocalTime(m_settings.ResumeTime, QbString(133));
  if (IsFirstScan()) {
    return QStringLiteral("Looking for files to back up: %1 examined so far").arg(QLocale().toString(m_nScanFiles));
  }
  return QbText(113);
}

QString CStatusPropPage::HintText() const {
  switch (m_serviceState) {
    case ServiceState::kNotRunning: return QString::fromUtf8(kStartServiceHint);
    case ServiceState::kNotResponding: return QString::fromUtf8(kServiceNotRespondingHint);
    case ServiceState::kServersUnreachable:
      // With an upgrade required, StateText shows that instead of the unreachable servers, so
      // their hint would not belong to the state above it.
      return m_bUpgradeRequired ? QString() : QString::fromUtf8(kServersUnreachableHint);
    default: break;
  }
  if (IsFirstScan() && !m_bUpgradeRequired && !m_settings.bSuspended && !m_strScanFolder.empty()) {
    const QString lead = QStringLiteral("Now in ");
    // The lead takes its share of the room first: where 80 characters fit, the path gets 73 after
    // the 7 of the lead.
    const int room = LongestText(m_places[kHint]->width(), m_smallFont) - static_cast<int>(lead.size());
    return lead + ShortenPath(QString::fromStdString(m_strScanFolder), room);
  }
  if (ShowsCounts() && !m_bUpgradeRequired && !m_settings.bSuspended && m_nSnapshotWaitSecs > 0 &&
      !m_strSnapshotWaitFile.empty()) {
    // A file read from a snapshot waits until snapshots may be used: say so, or it looks stuck.
    const int minutes = (m_nSnapshotWaitSecs + 59) / 60;
    // Seconds were rounded up to whole minutes, so 61 s reads as 2 min and a short wait is not
    // announced as 0.
    const QString lead = QStringLiteral("Waiting for a snapshot, allowed in about %1 min: ").arg(minutes);
    const int room = LongestText(m_places[kHint]->width(), m_smallFont) - static_cast<int>(lead.size());
    return lead + ShortenPath(QString::fromStdString(m_strSnapshotWaitFile), room);
  }
  return QString();
}

bool CStatusPropPage::StateIsAlert() const {
  return m_serviceState != ServiceState::kRunning || m_bUpgradeRequired || m_settings.bSuspended;
}

bool CStatusPropPage::Fits(Place place, const QFont& font, const QString& text) const {
  const QRect area = m_places[place]->geometry();
  // The height of 10000 lets the text wrap as far as it needs, so the rectangle tells the real
  // height; a single word wider than the place shows up as excess width.
  const QRect needed = QFontMetrics(font).boundingRect(QRect(area.topLeft(), QSize(area.width(), 10000)),
                                                       Qt::TextWordWrap, text);
  return needed.width() <= area.width() && needed.height() <= area.height();
}

bool CStatusPropPage::AwaitingWhyFits() const { return Fits(kAwaitingWhy, m_smallFont, AwaitingWhyText()); }

bool CStatusPropPage::StateTextFits() const {
  return Fits(kState, m_largeFont, StateText()) && Fits(kHint, m_smallFont, HintText());
}

void CStatusPropPage::DrawWrapped(QPainter& painter, Place place, const QString& text) const {
  painter.drawText(m_places[place]->geometry(), Qt::TextWordWrap | Qt::AlignVCenter | Qt::AlignLeft, text);
}

// Without clip the text may run over the edge of its place instead of being cut off there; right
// sets a label against the value beside it.
void CStatusPropPage::DrawPlace(QPainter& painter, Place place, const QString& text, bool right, bool clip) const {
  const int flags = Qt::TextSingleLine | Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft) |
                    (clip ? 0 : Qt::TextDontClip);
  painter.drawText(m_places[place]->geometry(), flags, text);
}

void CStatusPropPage::paintEvent(QPaintEvent*) {
  QPainter paintDC(this);
  COffScrDC dc(paintDC, *this);
  QPainter& painter = dc.Painter();
  const QRect client = rect();
  QLinearGradient gradient(client.topLeft(), client.bottomLeft());
  gradient.setColorAt(0, Qt::white);
  gradient.setColorAt(1, QColor(240, 245, 255));
  // Has to fill the whole page, because WA_OpaquePaintEvent makes Qt leave out the background.
  painter.fillRect(client, gradient);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(m_borderPen);
  painter.setBrush(Qt::NoBrush);
  // Moving the frame by half a pixel lets the one-pixel pen cover whole pixels, and the extra 1 at
  // the right and bottom evens out the margins: on a page 560 wide the frame runs from pixel 15 to
  // pixel 544, with 15 free on both sides.
  painter.drawRoundedRect(QRectF(client.adjusted(15, 15, -16, -16)).translated(0.5, 0.5), 5, 5);

  painter.setFont(m_largeFont);
  painter.setPen(kTextColour);
  QFont title = m_largeFont;
  title.setBold(true);
  painter.setFont(title);
  DrawPlace(painter, kHeading, QbText(102), false, false);
  painter.setFont(m_largeFont);
  DrawPlace(painter, kBackedUpLabel, QbText(109), true, false);
  DrawPlace(painter, kBackedUp, FilesBackedUpText(), false, false);
  DrawPlace(painter, kAwaitingLabel, QbText(110), true, false);
  DrawPlace(painter, kAwaiting, FilesAwaitingText(), false, false);
  // The layout leaves a hidden widget out, so its geometry may be out of date and nothing is drawn
  // there. The font goes back to the large one for the places that follow.
  if (m_places[kAwaitingWhy]->isVisible()) {
    painter.setFont(m_smallFont);
    DrawWrapped(painter, kAwaitingWhy, AwaitingWhyText());
    painter.setFont(m_largeFont);
  }
  DrawPlace(painter, kStorageLabel, QbText(111), true, false);
  DrawPlace(painter, kStorage, StorageText(), false, true);
  DrawPlace(painter, kOverall, OverallText(), false, true);
  DrawPlace(painter, kStateLabel, QbText(112), true, true);
  DrawPlace(painter, kCurrentLabel, QbText(188), true, true);
  DrawPlace(painter, kCurrentState, CurrentFileLabel(), true, true);
  DrawPlace(painter, kCurrentPercent, CurrentPercentText(), false, true);

  // A path is drawn in the font LongestFileText measured it with; the text for no file looks like
  // the other values.
  painter.setFont(HasCurrentFile() ? m_smallFont : m_largeFont);
  DrawPlace(painter, kCurrentFile, CurrentFileText(), false, false);

  painter.setFont(m_largeFont);
  // The hint below keeps this colour, so it turns red together with the state.
  painter.setPen(StateIsAlert() ? kAlertColour : kTextColour);
  DrawWrapped(painter, kState, StateText());
  painter.setFont(m_smallFont);
  DrawWrapped(painter, kHint, HintText());

  // The picture goes over the finished background, from the corner of the place that the
  // constructor sized after the bitmap.
  const QPoint corner = m_places[kPicture]->geometry().topLeft();
  m_bitmap.DrawTrans(painter, corner.x(), corner.y());
}
