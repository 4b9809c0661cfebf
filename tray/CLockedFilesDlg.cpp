/*
 * Turns the service's error log into a four-column table and sends the user's decisions on its
 * rows back to the service. The constructor builds the widgets, then LoadErrorLog splits the file
 * into lines, ParseLine cuts each into fields, and every row keeps the raw path beside its
 * displayed text. The remove handlers work row by row through SendRemove, which needs that raw
 * path, and take a row out only after its request went through. The log file is deleted only when
 * no row is left.
 */
#include "tray/CLockedFilesDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "trace/Trace.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"
#include "tray/uiclient/CQBServiceInterface.h"

namespace {

// Both arrays are indexed by the Column enum, so a new or moved column needs its entry at the same
// place in each.
constexpr int kColumnWidths[] = {130, 200, 100, 100};
constexpr int kColumnTitles[] = {157, 158, 159, 160};
// Item role for the path bytes as parsed; the cells hold display text, which is not used to build
// a request.
constexpr int kPathRole = Qt::UserRole + 1;

// A decimal number as the service wrote it; text that is none reads as 0.
int64_t Number(std::string_view field) { return std::strtoll(std::string(field).c_str(), nullptr, 10); }

// The tooltip repeats the text because a cell narrower than its content cuts it off, word wrap
// being off.
QStandardItem* Cell(const QString& text) {
  auto* item = new QStandardItem(text);
  item->setEditable(false);
  item->setToolTip(text);
  return item;
}

}  // namespace

CLockedFilesDlg::CLockedFilesDlg(QWidget* parent)
    : QDialog(parent), m_list(new QTableView(this)), m_removeSelected(new QPushButton(QStringLiteral("Remove Selected"), this)) {
  setWindowTitle(QStringLiteral("Quillet Backup Locked Files Notification"));
  auto* headline = new QLabel(QStringLiteral("Quillet Backup has encountered some files that we are unable to copy."), this);
  headline->setWordWrap(true);
  SetBoldFont(*headline, {headline});
  auto* why = new QLabel(QStringLiteral("Such files may be locked by a running program, or may be files you do not "
                                        "want backed up. Select which files to remove from the backup."),
                         this);
  why->setWordWrap(true);

  auto* top = new QHBoxLayout;
  top->addWidget(MakeIconLabel(kIconWarning, this));
  auto* intro = new QVBoxLayout;
  intro->addWidget(headline);
  intro->addWidget(why);
  top->addLayout(intro, 1);

  m_model.setColumnCount(4);
  for (int column = 0; column < 4; ++column) {
    m_model.setHeaderData(column, Qt::Horizontal, QbText(kColumnTitles[column]));
  }
  m_list->setModel(&m_model);
  m_list->setObjectName(QStringLiteral("list"));
  m_list->setAccessibleName(QStringLiteral("Files that could not be backed up"));
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->verticalHeader()->hide();
  m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->horizontalHeader()->setStretchLastSection(true);
  m_list->setWordWrap(false);
  for (int column = 0; column < 4; ++column) m_list->setColumnWidth(column, kColumnWidths[column]);
  m_list->setMinimumSize(560, 180);

  auto* removeAll = new QPushButton(QStringLiteral("Remove All"), this);
  auto* retry = new QPushButton(QStringLiteral("Retry"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  m_removeSelected->setObjectName(QStringLiteral("removeSelected"));
  removeAll->setObjectName(QStringLiteral("removeAll"));
  retry->setObjectName(QStringLiteral("retry"));
  close->setObjectName(QStringLiteral("close"));
  SetAdminOnly(retry);
  connect(m_removeSelected, &QPushButton::clicked, this, &CLockedFilesDlg::OnBnClickedRemoveSelected);
  connect(removeAll, &QPushButton::clicked, this, &CLockedFilesDlg::OnBnClickedRemoveAll);
  connect(retry, &QPushButton::clicked, this, &CLockedFilesDlg::OnBnClickedRetry);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  auto* actions = new QGridLayout;
  const auto addAction = [&](int row, QPushButton* button, const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setWordWrap(true);
    actions->addWidget(button, row, 0, Qt::AlignTop);
    actions->addWidget(label, row, 1);
  };
  addAction(0, m_removeSelected, "Remove the selected files from the backup. They will not be backed up.");
  addAction(1, removeAll, "Remove all of these files from the backup.");
  addAction(2, retry,
            "Retry backing up these files after closing the programs that may lock them. After removing "
            "unwanted files, press Retry.");
  actions->setColumnStretch(1, 1);

  auto* closeRow = new QHBoxLayout;
  closeRow->addStretch();
  closeRow->addWidget(close);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(m_list, 1);
  layout->addLayout(actions);
  layout->addLayout(closeRow);

  // Loading comes after the model and view are joined and before the widths are set, since the two
  // error columns are measured by their contents.
  m_loaded = LoadErrorLog() == 0;
  // The error columns are as wide as their texts, and the list wide enough for every column.
  int listWidth = 2 * m_list->frameWidth() + m_list->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < 4; ++column) {
    if (column == kColOsError || column == kColQbError) {
      m_list->resizeColumnToContents(column);
      // The preset width is the lower limit: a text that needs 180 pixels widens its column from
      // 100 to 180, one that needs 60 leaves it at 100.
      m_list->setColumnWidth(column, std::max(kColumnWidths[column], m_list->columnWidth(column)));
    }
    listWidth += m_list->columnWidth(column);
  }
  // The preset widths add up to 530, so with short texts the frame and scroll bar decide whether
  // the list exceeds 560.
  m_list->setMinimumWidth(std::max(560, listWidth));
}

std::string CLockedFilesDlg::ErrorLogPath() { return qb::platform::ProductDataDir() + QbString(156); }

// Collects the positions of all bars first, then counts the last three from the right. For
// "5|/a|b|7|X|13" the bars are at 1, 4, 6, 8 and 10: the path runs from 2 up to the bar at 6,
// giving "/a|b", and code 7, name "X" and OS error 13 follow.
FailedFileLine CLockedFilesDlg::ParseLine(std::string_view line) {
  std::vector<size_t> bars;
  for (size_t at = line.find('|'); at != std::string_view::npos; at = line.find('|', at + 1)) bars.push_back(at);
  std::string_view fields[5];
  if (bars.size() >= 4) {
    const size_t n = bars.size();
    fields[0] = line.substr(0, bars[0]);
    fields[1] = line.substr(bars[0] + 1, bars[n - 3] - bars[0] - 1);
    fields[2] = line.substr(bars[n - 3] + 1, bars[n - 2] - bars[n - 3] - 1);
    fields[3] = line.substr(bars[n - 2] + 1, bars[n - 1] - bars[n - 2] - 1);
    fields[4] = line.substr(bars[n - 1] + 1);
  } else {
    size_t from = 0;
    // At most three bars get here, so at most four fields are filled and the fifth stays empty.
    // "12|/a" gives time 12 and path "/a"; the numbers that are missing read as 0.
    for (size_t i = 0; i <= bars.size(); ++i) {
      const size_t to = i < bars.size() ? bars[i] : line.size();
      fields[i] = line.substr(from, to - from);
      from = to + 1;
    }
  }
  FailedFileLine out;
  out.time = Number(fields[0]);
  // Decoding follows the split, so nothing it produces can shift a field boundary.
  out.path = CLineText::Decode(fields[1]);
  out.code = static_cast<int32_t>(Number(fields[2]));
  out.codeName = std::string(fields[3]);
  out.osError = static_cast<int32_t>(Number(fields[4]));
  return out;
}

std::string CLockedFilesDlg::OsErrorName(int32_t code) {
  // The service records errno values: each is named by its own meaning, as this system has it.
  const char* name = code > 0 ? strerrorname_np(code) : nullptr;
  const char* meaning = code > 0 ? strerrordesc_np(code) : nullptr;
  // Both lookups return null for a number the C library does not know, and a null must not reach
  // the string below.
  if (!name || !meaning) return "Unknown";
  return std::string(meaning) + " (" + name + ")";
}

// Rows are added to whatever the model already holds, so a second call on a filled list would show
// each line twice.
int CLockedFilesDlg::LoadErrorLog() {
  std::string text;
  if (!qb::platform::ReadFileToString(ErrorLogPath(), text)) {
    tbdprintf(TB_ERROR, "CLockedFilesDlg::LoadErrorLog() FAILED to open error log file !\n");
    return kErrorLogUnreadable;
  }
  std::string_view rest(text);
  // A leading UTF-8 byte order mark would otherwise stick to the first line's time field and make
  // it read as 0.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line end consumes the whole rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 2) continue;
    const FailedFileLine parsed = ParseLine(line);
    std::string folder;
    std::string name;
    SplitPath(parsed.path, folder, name);
    QList<QStandardItem*> row{Cell(DisplayPath(name)), Cell(DisplayPath(folder)),
                              Cell(QString::fromStdString(OsErrorName(parsed.osError))),
                              Cell(QString::fromUtf8(parsed.codeName))};
    row[kColFile]->setData(QByteArray::fromStdString(parsed.path), kPathRole);
    // Inserting each line at the top reverses the file's order: lines A, B, C end up as C, B, A.
    m_model.insertRow(0, row);
  }
  return 0;
}

void CLockedFilesDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The close is queued so that it runs from the event loop, after the show event has been
  // handled. A readable but empty log counts as loaded and leaves the dialog open with no rows.
  if (!m_loaded) QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
}

std::string CLockedFilesDlg::PathOfRow(int row) const {
  return m_model.item(row, kColFile)->data(kPathRole).toByteArray().toStdString();
}

// The row must exist, as its item is read without a check. On false the caller has to keep the row
// and stop, so one unreachable service shows one message rather than one per row.
bool CLockedFilesDlg::SendRemove(int row) {
  CQBServiceInterface* service = GetServiceInterface();
  if (!service || service->DontBackThisUp(PathOfRow(row)) != 0) {
    ShowServiceUnreachable(this);
    return false;
  }
  return true;
}

// While rows remain the file is left alone; a failed delete is only logged, with the rows already
// gone.
void CLockedFilesDlg::DeleteErrorLogWhenEmpty() {
  if (m_model.rowCount() != 0) return;
  const std::string path = ErrorLogPath();
  if (!qb::platform::RemoveFile(path)) {
    tbdprintf(TB_INFO, "CLockedFilesDlg::DeleteErrorLog() cannot delete %s: %s\n", path.c_str(), strerror(errno));
  }
}

void CLockedFilesDlg::OnBnClickedRetry() {
  CQBServiceInterface* service = GetServiceInterface();
  if (!service || service->SendRetryBackupErrors() != 0) {
    ShowServiceUnreachable(this);
    return;
  }
  // Reached only once the request was accepted, so a failed retry keeps the list on screen for
  // another try.
  accept();
}

void CLockedFilesDlg::OnBnClickedRemoveSelected() {
  if (DialogHost::MessageBox(this, QbText(162), QMessageBox::Critical, QMessageBox::Ok | QMessageBox::Cancel) !=
      QMessageBox::Ok) {
    return;
  }
  // The selection is read anew each round because removing a row renumbers those below it. With
  // rows 1 and 3 selected, row 1 goes first and the other is then found at row 2. If a request
  // fails, the rows already sent stay removed and the others stay selected.
  for (;;) {
    const QModelIndexList selected = m_list->selectionModel()->selectedRows();
    if (selected.isEmpty()) break;
    const int row = std::min_element(selected.begin(), selected.end(), [](const QModelIndex& a, const QModelIndex& b) {
                      return a.row() < b.row();
                    })->row();
    if (!SendRemove(row)) return;
    m_model.removeRow(row);
  }
  DeleteErrorLogWhenEmpty();
}

void CLockedFilesDlg::OnBnClickedRemoveAll() {
  if (DialogHost::MessageBox(this, QbText(161), QMessageBox::Critical, QMessageBox::Ok | QMessageBox::Cancel) !=
      QMessageBox::Ok) {
    return;
  }
  // Row 0 is always the next one, as each removal moves the rest up; a failed request ends the
  // loop with the unsent rows still listed.
  while (m_model.rowCount() > 0) {
    if (!SendRemove(0)) return;
    m_model.removeRow(0);
  }
  DeleteErrorLogWhenEmpty();
}
