// Its traces name the page CFilePropPage, as they always have.
#include "tray/CFilesPropPage.h"

#include <unistd.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/Roots.h"
#include "trace/Trace.h"
#include "tray/CMessageBoxNoShow.h"
#include "tray/CRadixSorter.h"
#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayClock.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"
#include "tray/UiMessageEvent.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/UiMessageNames.h"

namespace {

// The pictures must come in the order of the kImage values below, which RowImage returns as
// indexes.
constexpr int kImageListId = 168;
// Indexed by column, in step with kColumnSamples: the sizing code reads both with the same number.
constexpr int kColumnHeaders[] = {167, 170, 168, 169, 196};
// The widest texts of the small columns.
constexpr const char* kColumnSamples[] = {"", "0000000000000", "Backed Up", "00/00/0000 00:00", "00/00/0000 00:00"};
constexpr char kTimeFormat[] = "%m/%d/%Y %H:%M";

// Images of the list.
enum { kImageBackedUp, kImageAwaiting, kImageError };

// One entry of the row menu. RunCommand looks it up by id and shows its notice once the service
// has taken the request.
struct Command {
  int id;
  const char* text;
  int notice;             // the show-once notice after the request
  const char* noShowName;
};

// The file manager's words for the commands it offers too.
constexpr Command kCommands[] = {
    {CFilesPropPage::kCmdDontBackup, "Don't back up this file", 208, "bNoShowFileRemovedCtx"},
    {CFilesPropPage::kCmdRetryBackup, "Retry the backup", 207, "bNoShowRetryFileCtx"},
    {CFilesPropPage::kCmdBackupAsap, "Back up this file as soon as possible", 209, "bNoShowAsapCtx"},
    {CFilesPropPage::kCmdDontBackupType, "Don't back up files of this type", 210, "bNoShowNoBackupTypeCtx"},
};

// The steady clock does not jump when the system time is set, so differences between two calls are
// true durations.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The rows of the page: the catalogue copy's files.
class BackedUpFilesModel : public CFileItemListModel {
 public:
  using CFileItemListModel::CFileItemListModel;

 protected:
  // Sorts by the raw values, not by the texts shown: 900 bytes comes before 2048 bytes, and a file
  // never backed up, with time 0, comes before files with a later time. The default case covers
  // the next-backup column.
  void AddSortKey(CRadixSorter& sorter, CFileItem* item, int column) const override {
    switch (column) {
      case CFilesPropPage::kColFile: sorter.AddStringKey(item->GetFullPath().c_str(), item); break;
      case CFilesPropPage::kColSize: sorter.AddInt64Key(item->GetSize(), item); break;
      case CFilesPropPage::kColStatus: sorter.AddInt64Key(item->GetStatus(), item); break;
      case CFilesPropPage::kColLastBackup: sorter.AddInt64Key(item->GetLastTime(), item); break;
      default: sorter.AddInt64Key(item->GetNextBackupTime(), item); break;
    }
  }

  QString CellText(const CFileItem& item, int column) const override {
    switch (column) {
      case CFilesPropPage::kColFile: return DisplayPath(item.GetFullPath());
      case CFilesPropPage::kColSize:
        // Units of 1024 with one decimal, in the C locale whatever the user's language: 1536 bytes
        // shows as 1.5 kB.
        return QLocale::c().formattedDataSize(item.GetSize(), 1, QLocale::DataSizeTraditionalFormat);
      case CFilesPropPage::kColStatus:
        // A status other than pending or backed up reads as Error; RowImage makes the same choice
        // for the picture, so the two must change together.
        return QString::fromUtf8(item.GetStatus() == kFilePending    ? "Awaiting"
                                 : item.GetStatus() == kFileBackedUp ? "Backed Up"
                                                                     : "Error");
      case CFilesPropPage::kColLastBackup:
        return item.GetLastTime() == 0 ? QStringLiteral("Never") : FormatLocalTime(item.GetLastTime(), kTimeFormat);
      case CFilesPropPage::kColNextBackup:
        // A time already past shows as now: the file is due.
        return item.GetNextBackupTime() == 0
                   ? QStringLiteral("Up to date")
                   : FormatLocalTime(std::max(item.GetNextBackupTime(), TrayClock::Now()), kTimeFormat);
      default: return QStringLiteral("undefined");
    }
  }

  int RowImage(const CFileItem& item) const override {
    return item.GetStatus() == kFilePending ? kImageAwaiting : item.GetStatus() == kFileBackedUp ? kImageBackedUp : kImageError;
  }
};

}  // namespace

// Registers the page with the sink first; the target it gets goes out with each list request, and
// the answer comes back to event() as a posted message. The list stays empty until the page is
// activated.
CFilesPropPage::CFilesPropPage(CQtUiSink& sink, QWidget* parent)
    : QWidget(parent),
      m_target(sink.AddTarget(this)),
      m_model(std::make_unique<BackedUpFilesModel>()),
      m_search(new QLineEdit(this)),
      m_list(new QTableView(this)),
      m_refresh(new QPushButton(QStringLiteral("Refresh"), this)),
      m_timers(this, [this](int id) { OnTimer(id); }) {
  setWindowTitle(QStringLiteral("Backed up Files"));
  SetBoldFont(*m_refresh, {m_refresh});
  auto* searchLabel = new QLabel(QStringLiteral("Search:"), this);
  searchLabel->setBuddy(m_search);
  auto* clear = new QPushButton(QStringLiteral("Clear Search"), this);

  QStringList headers;
  for (int id : kColumnHeaders) headers << QbText(id);
  m_model->SetHeaders(headers);
  m_model->SetImages(LoadImageList(kImageListId));
  m_model->SetUpView(*m_list, QStringLiteral("Backed up files"));
  m_list->setItemDelegateForColumn(kColFile, new CPathEndDelegate(m_list));
  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  m_list->setMinimumSize(560, 260);

  auto* top = new QHBoxLayout;
  top->addWidget(searchLabel);
  top->addWidget(m_search, 1);
  top->addWidget(clear);
  top->addStretch();
  top->addWidget(m_refresh);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(m_list, 1);

  connect(m_refresh, &QPushButton::clicked, this, &CFilesPropPage::Refresh);
  connect(clear, &QPushButton::clicked, this, &CFilesPropPage::OnBnClickedClearSearch);
  connect(m_search, &QLineEdit::textChanged, this, &CFilesPropPage::OnEnChangeSearch);
  connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, &CFilesPropPage::OnHdnItemClick);
  connect(m_list, &QTableView::customContextMenuRequested, this, &CFilesPropPage::OnNMRClick);
}

// Empties the model before the catalogue goes, whatever order the members are destroyed in.
CFilesPropPage::~CFilesPropPage() { ClearList(); }

std::string CFilesPropPage::FallbackCopyPath() { return qb::platform::ProductDataDir() + "BackupData1.dat3"; }

// Takes the service's word that the catalogue copy is ready. Returning true marks the event as
// handled; other events go on to QWidget.
bool CFilesPropPage::event(QEvent* event) {
  if (event->type() == UiMessageEvent::TypeOf(WM_DELIVER_FILELIST_COPY)) {
    OnDeliverFilelistCopy();
    return true;
  }
  return QWidget::event(event);
}

void CFilesPropPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The widths are worked out at the first showing only, when the header has its real width; later
  // visits to the tab leave them alone.
  if (m_bColumnsSized) return;
  m_bColumnsSized = true;
  // The small columns get what their widest texts and headings need; the paths get the rest.
  const int width = m_list->horizontalHeader()->width() - 15;
  const QFontMetrics metrics(m_list->font());
  const QFontMetrics heading(m_list->horizontalHeader()->font());
  int rest = width;
  for (int column = kColFile + 1; column < kColumnCount; ++column) {
    // The wider of sample text and heading wins, the heading with 12 pixels extra, and 16 are
    // added as margin. A sample of 90 and a heading of 60 give max(90, 72) + 16 = 106.
    const int needed = std::max(metrics.horizontalAdvance(QString::fromUtf8(kColumnSamples[column])),
                                heading.horizontalAdvance(QbText(kColumnHeaders[column])) + 12) +
                       16;
    m_list->setColumnWidth(column, needed);
    rest -= needed;
  }
  m_list->setColumnWidth(kColFile, std::max(rest, width * 30 / 100));
  // Room the window gains later goes to the paths too.
  m_list->horizontalHeader()->setStretchLastSection(false);
  m_list->horizontalHeader()->setSectionResizeMode(kColFile, QHeaderView::Stretch);
}

void CFilesPropPage::OnSetActive() { Refresh(); }

void CFilesPropPage::OnKillActive() { ClearList(); }

// Only starts the work: the request is answered later, and OnDeliverFilelistCopy or OnTimer then
// loads, sorts and filters the list.
void CFilesPropPage::Refresh() {
  const WaitCursor wait;
  if (LoadFileList(0) == 0) {
    Sort();
    ApplyFilter();
  }
}

// Works in two phases. With load 0 it asks the service for a fresh copy and returns -2, or -1
// while an earlier request is still open. With load 1 it reads the copy from disk and returns 0
// even if that failed, so callers also check HasFileList before sorting.
int CFilesPropPage::LoadFileList(int load) {
  if (load == 0) {
    if (m_bWaitingForList) {
      tbdprintf(TB_INFO, "CFilePropPage::LoadFileList() called while waiting for list from service...\n");
      return -1;
    }
    tbdprintf(TB_INFO, "CFilePropPage::LoadFileList() Requesting file list from service....\n");
    m_bTimedOut = false;
    // Holds back further requests until a load with 1 clears it, so repeated clicks on Refresh
    // send one request.
    m_bWaitingForList = true;
    // Started whether or not there is a service interface, so the wait ends even if no answer can
    // come.
    m_timers.SetTimer(kWaitTimer, kWaitMs);
    if (CQBServiceInterface* service = GetServiceInterface()) service->RequestFilelistCopy(m_target);
    // The old rows go at once; the page stays empty while it waits.
    ClearList();
    return -2;
  }
  // Cleared before anything can fail, so the user can ask again after a load that went wrong.
  m_bWaitingForList = false;
  ClearList();
  // Held locally until it has loaded; on failure it is destroyed here and the page keeps no
  // half-read list.
  auto list = std::make_unique<CFileList>();
  const int64_t start = NowMs();
  if (m_bTimedOut) {
    tbdprintf(TB_INFO, "CFilePropPage::LoadFileList() TimeoutHit - loading anyway\n");
    m_bTimedOut = false;
  }
  CQBServiceInterface* service = GetServiceInterface();
  std::string path = service ? service->GetFileListCopyPath() : std::string();
  // Also taken when there is no service interface, since the path is then empty. One character
  // counts as no path.
  if (path.size() < 2) {
    path = FallbackCopyPath();
    tbdprintf(TB_WARN, "CFilePropPage::LoadFileList() Got empty path from service \n");
  }
  // A copy this user may not read fails at once; the loader would retry for seconds.
  const int result = access(path.c_str(), R_OK) != 0 && errno == EACCES ? kCatalogOpenFailed
                                                                         : list->LoadFromFile(path, true);
  if (result != 0) {
    tbdprintf(TB_INFO, "CFilePropPage::LoadFileList() FAILED error: %d\n", result);
    return 0;
  }
  tbdprintf(TB_INFO, "CFilePropPage::LoadFileList() Load Time: %d ms\n", static_cast<int>(NowMs() - start));
  // The model gets bare pointers into the list. Moving the owning pointer on the next line does
  // not move the list itself, so they stay valid.
  m_model->SetItems(list->GetAllFiles());
  m_fileList = std::move(list);
  return 0;
}

// The normal end of a wait. An answer that comes after the time-out is still used: the copy is
// read again and replaces what the timer loaded.
void CFilesPropPage::OnDeliverFilelistCopy() {
  m_bTimedOut = false;
  // Stopped before loading, or the time-out would later load the same copy a second time.
  m_timers.KillTimer(kWaitTimer);
  // A copy that could not be loaded leaves the list empty; sorting would ask again.
  if (LoadFileList(1) == 0 && HasFileList()) {
    Sort();
    ApplyFilter();
  }
}

// The other end of a wait: no answer came within kWaitMs, so whatever copy lies on disk is loaded
// instead.
void CFilesPropPage::OnTimer(int id) {
  if (id != kWaitTimer) return;
  m_bTimedOut = true;
  // Makes the timer fire once for each request.
  m_timers.KillTimer(kWaitTimer);
  if (LoadFileList(1) == 0 && HasFileList()) {
    Sort();
    ApplyFilter();
  }
}

// Without a list it asks for one and leaves; the chosen column and direction are kept and applied
// when the copy arrives. With one, it reorders the model's array only, so callers follow it with
// ApplyFilter to update the rows.
void CFilesPropPage::Sort() {
  if (!m_fileList) {
    if (LoadFileList(0) != 0) return;
    if (!m_fileList) return;
  }
  const int64_t start = NowMs();
  m_model->Sort(m_nSortColumn, m_bDescending[m_nSortColumn]);
  m_list->horizontalHeader()->setSortIndicator(m_nSortColumn, m_bDescending[m_nSortColumn] ? Qt::DescendingOrder
                                                                                          : Qt::AscendingOrder);
  tbdprintf(TB_INFO, "CFilePropPage::Sort() Sort Time: %d ms\n", static_cast<int>(NowMs() - start));
}

// The search text outlives a reload, so a refreshed list comes up filtered as before.
void CFilesPropPage::ApplyFilter() {
  if (!m_fileList) return;
  m_model->ApplyFilter(m_strSearch);
}

void CFilesPropPage::OnEnChangeSearch() {
  m_strSearch = m_search->text().toStdString();
  ApplyFilter();
}

void CFilesPropPage::OnBnClickedClearSearch() {
  {
    // With the signal blocked, clearing the box does not also run OnEnChangeSearch, and the filter
    // is applied once, below.
    const QSignalBlocker block(m_search);
    m_search->clear();
  }
  m_strSearch.clear();
  ApplyFilter();
}

void CFilesPropPage::OnHdnItemClick(int column) {
  // Guards the use of column as an index into m_bDescending.
  if (column < 0 || column >= kColumnCount) return;
  m_nSortColumn = column;
  // Each column remembers its own direction and a click flips it. A column standing at ascending
  // turns descending; after a click elsewhere, the next click on it gives ascending again.
  m_bDescending[column] = !m_bDescending[column];
  Sort();
  ApplyFilter();
}

// Offers only what suits the file's state: a failed file gets all four commands, a pending one all
// but the retry, and a backed-up one neither retry nor backup as soon as possible. Returns false
// when the row has no item, and no menu is shown.
bool CFilesPropPage::FillContextMenu(QMenu& menu, int row) {
  const CFileItem* item = m_fileList ? m_model->GetViewItem(row) : nullptr;
  if (!item) return false;
  for (const Command& command : kCommands) {
    if (command.id == kCmdRetryBackup && item->GetStatus() != kFileFailed) continue;
    if (command.id == kCmdBackupAsap && item->GetStatus() == kFileBackedUp) continue;
    QAction* action = menu.addAction(QString::fromUtf8(command.text));
    // The id travels with the action; OnNMRClick reads it back to learn what was chosen.
    action->setData(command.id);
    // File types are the service's admin-only rules.
    if (command.id == kCmdDontBackupType && !IsServiceAdmin()) {
      // Left visible but greyed, so the tip can tell the user why it is not available.
      action->setEnabled(false);
      action->setToolTip(QString::fromUtf8(kAdminOnlyTip));
    }
  }
  // Qt menus do not show the tips of their actions unless told to.
  menu.setToolTipsVisible(true);
  return true;
}

void CFilesPropPage::OnNMRClick(const QPoint& pos) {
  const QModelIndex index = m_list->indexAt(pos);
  if (!index.isValid()) return;
  QMenu menu(this);
  if (!FillContextMenu(menu, index.row())) return;
  // The position is relative to the viewport, not to the whole table with its header, so it is
  // mapped from there. A menu closed without a choice gives null and nothing is sent.
  if (QAction* chosen = menu.exec(m_list->viewport()->mapToGlobal(pos))) RunCommand(chosen->data().toInt(), index.row());
}

void CFilesPropPage::RunCommand(int command, int row) {
  const CFileItem* item = m_model->GetViewItem(row);
  const Command* found = nullptr;
  for (const Command& entry : kCommands) {
    if (entry.id == command) found = &entry;
  }
  if (!item || !found) return;
  const std::string path = item->GetFullPath();
  CQBServiceInterface* service = GetServiceInterface();
  // Stays -1 when there is no service interface, so that case ends in the same message as a failed
  // request.
  int result = -1;
  if (service) {
    switch (command) {
      case kCmdDontBackup: result = service->DontBackThisUp(path); break;
      case kCmdRetryBackup: result = service->SendRetryFile(path); break;
      case kCmdBackupAsap: result = service->BackupAsap(path); break;
      case kCmdDontBackupType: result = service->DontBackupAllOfType(path); break;
    }
  }
  if (result != 0) {
    ShowServiceUnreachable(this);
    return;
  }
  // Reached only after the service has accepted the request.
  ShowMessageBoxNoShow(found->notice, found->noShowName, this);
}

// The order matters: the model's rows point at items that m_fileList owns, so they must be dropped
// before the list is freed.
void CFilesPropPage::ClearList() {
  m_model->Clear();
  m_fileList.reset();
}
