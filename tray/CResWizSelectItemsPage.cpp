/*
 * Lets the user pick one file or folder from the restore listing and, for a file, one of its
 * versions. When the wizard shows the page, OnSetActive rebuilds the rows for the kind chosen on
 * the type page: fetched from the listing, stripped of the service's own entries, sorted, then
 * filtered by the search text. Selecting a row fills the version list, and validatePage turns row
 * and version into the stored choice. The rows are pointers into the listing given to SetFileList,
 * which this code does not free, so the listing must outlive them.
 */
#include "tray/CResWizSelectItemsPage.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QResizeEvent>
#include <algorithm>

#include "catalog/CFileList.h"
#include "platform/Roots.h"
#include "tray/CRadixSorter.h"
#include "tray/CResWizPropSheet.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"

namespace {

constexpr int kImageListId = 170;
// RowImage returns these as positions in the image list, so their order must match its pictures.
enum { kImageBackedUp, kImageDeleted };

}  // namespace

// The rows: the listing's folders (one column, the path) or files (name and folder).
class CResWizSelectItemsPage::Model : public CFileItemListModel {
 public:
  using CFileItemListModel::CFileItemListModel;
  // Decides how all three overrides below read an item, so SetupList sets it before it fetches the
  // rows.
  bool m_bFolders = false;

 protected:
  // Adds one key per item, since each key becomes one entry of the sorted chain. The sorter copies
  // the text, so the temporary strings may go right after the call.
  void AddSortKey(CRadixSorter& sorter, CFileItem* item, int column) const override {
    std::string folder;
    if (m_bFolders) {
      sorter.AddStringKey(item->GetFullPath().c_str(), item);
    } else if (column == kColName) {
      sorter.AddStringKey(item->GetName().c_str(), item);
    } else if (column == kColFolder) {
      item->GetFolderPath(folder);
      sorter.AddStringKey(folder.c_str(), item);
    } else {
      sorter.AddInt64Key(item->GetDeletedFlags(), item);
    }
  }

  QString CellText(const CFileItem& item, int column) const override {
    if (m_bFolders) return column == 0 ? DisplayPath(item.GetFullPath()) : QStringLiteral("undefined");
    std::string folder;
    switch (column) {
      case kColName: return DisplayPath(item.GetName());
      case kColFolder: item.GetFolderPath(folder); return DisplayPath(folder);
      case kColStatus: return QString::fromUtf8(item.GetDeletedFlags() != 0 ? "Deleted" : "Backed Up");
      default: return QStringLiteral("undefined");
    }
  }

  int RowImage(const CFileItem& item) const override {
    // A folder gets the ordinary picture even when its deleted flags are set.
    return !m_bFolders && item.GetDeletedFlags() != 0 ? kImageDeleted : kImageBackedUp;
  }
};

CResWizSelectItemsPage::CResWizSelectItemsPage(CResWizPropSheet& sheet)
    : m_sheet(sheet),
      m_model(std::make_unique<Model>()),
      m_versions(new QListWidget(this)),
      m_list(new QTableView(this)),
      m_search(new QLineEdit(this)),
      m_unreadable(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Select Item to Restore"));
  m_model->SetImages(LoadImageList(kImageListId));
  m_model->SetUpView(*m_list, QStringLiteral("Items to restore"));
  m_list->setTextElideMode(Qt::ElideLeft);  // a long name or folder shows its end
  m_list->setMinimumSize(480, 220);
  m_versions->setAccessibleName(QStringLiteral("Versions"));
  m_versions->setMaximumHeight(90);
  auto* versionLabel = new QLabel(QStringLiteral("Version:"), this);
  versionLabel->setObjectName(QStringLiteral("versionLabel"));
  auto* searchLabel = new QLabel(QStringLiteral("Search:"), this);
  searchLabel->setBuddy(m_search);
  m_unreadable->setAccessibleName(QStringLiteral("Entries not shown"));
  m_unreadable->setWordWrap(true);
  m_unreadable->hide();

  auto* layout = new QGridLayout(this);
  layout->addWidget(searchLabel, 0, 0);
  layout->addWidget(m_search, 0, 1);
  layout->addWidget(m_list, 1, 0, 1, 2);
  layout->addWidget(m_unreadable, 2, 0, 1, 2);
  layout->addWidget(versionLabel, 3, 0, Qt::AlignTop);
  layout->addWidget(m_versions, 3, 1);
  layout->setRowStretch(1, 1);

  m_list->viewport()->installEventFilter(this);
  connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, &CResWizSelectItemsPage::OnHeaderClick);
  // Remembers the name column's share of the width when the user drags its edge: 200 of a 500 wide
  // viewport gives 0.4, and at a width of 800 the column becomes 320. Widths set by the page
  // itself are left out through m_bSizingColumns.
  connect(m_list->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    const int width = m_list->viewport()->width();
    if (!m_bSizingColumns && section == kColName && !m_model->m_bFolders && width > 0 && size > 0 && size < width) {
      m_nameShare = static_cast<double>(size) / width;
    }
  });
  connect(m_search, &QLineEdit::textChanged, this, &CResWizSelectItemsPage::OnSearchChanged);
  // Has to follow SetUpView: a Qt view gets a new selection model whenever a model is set on it,
  // and this connection would stay with the old one.
  connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CResWizSelectItemsPage::OnLvnItemChanged);
}

// Defined here, where Model is a complete type, as the unique_ptr needs to delete it.
CResWizSelectItemsPage::~CResWizSelectItemsPage() = default;

bool CResWizSelectItemsPage::eventFilter(QObject* watched, QEvent* event) {
  // A resize while the page was hidden arrives when it shows, without the size before it.
  if (watched == m_list->viewport() && event->type() == QEvent::Resize) ApplyNameShare();
  return QWizardPage::eventFilter(watched, event);
}

void CResWizSelectItemsPage::ApplyNameShare() {
  const int width = m_list->viewport()->width();
  if (m_model->m_bFolders || width <= 0) return;
  // The folder column, the last, takes the rest.
  m_bSizingColumns = true;
  // The width is cut to whole pixels: 0.3 of 501 gives 150. The flag around this call keeps the
  // handler from storing 150/501 as the new share, which would let the column shrink a little with
  // every resize.
  m_list->setColumnWidth(kColName, static_cast<int>(width * m_nameShare));
  m_bSizingColumns = false;
}

void CResWizSelectItemsPage::SetFileList(CFileList* list) {
  // The same pointer changes nothing here; new contents behind it appear when SetupList next runs.
  if (list == m_fileList) return;
  // The rows point into the old listing, so they go before the pointer changes. They are not
  // refilled here but by the next SetupList.
  m_model->Clear();
  m_versions->clear();
  m_fileList = list;
  const int32_t unreadable = list ? list->GetUnreadableCount() : 0;
  m_unreadable->setText(QString::asprintf(QbString(224), unreadable));
  m_unreadable->setVisible(unreadable > 0);
}

void CResWizSelectItemsPage::OnSetActive() {
  // SetWizardSize queues the actual resize, so it happens after SetupList has returned. If it
  // changes the viewport, the event filter then divides the file columns anew.
  m_sheet.SetWizardSize(CResWizPropSheet::kItemsPage, this);
  SetupList();
}

void CResWizSelectItemsPage::SetupList() {
  // Sorting starts afresh at each showing, while the search text is kept and applied again at the
  // end. Headers and column widths are redone only when the kind of item has changed.
  m_nSortColumn = 0;
  std::fill(std::begin(m_bDescending), std::end(m_bDescending), false);
  m_bDescending[kColStatus] = true;
  const int selection = m_sheet.GetSelection();
  if (selection != m_nKindShown) {
    const bool folders = selection == CResWizPropSheet::kRestoreFolder;
    m_model->m_bFolders = folders;
    // Before the first layout the viewport can be narrower than it will be, so the list's minimum
    // width is the floor. At 480 this leaves 466, which gives the file columns 139 and 279.
    const int width = std::max(m_list->viewport()->width(), m_list->minimumWidth()) - 14;
    if (folders) {
      m_model->SetHeaders({QbText(171)});
      m_list->setColumnWidth(0, width);
    } else {
      m_model->SetHeaders({QbText(167), QbText(171)});
      m_bSizingColumns = true;
      m_list->setColumnWidth(kColName, width * 30 / 100);
      m_list->setColumnWidth(kColFolder, width * 60 / 100);
      m_bSizingColumns = false;
      m_nameShare = 0.3;
    }
    m_list->horizontalHeader()->setStretchLastSection(true);
    m_versions->setEnabled(!folders);
    // The label is looked up by the object name the constructor gave it, and the result is used
    // directly, so the two names must stay the same.
    findChild<QLabel*>(QStringLiteral("versionLabel"))->setEnabled(!folders);
    // Selection and validation go by this value, the kind the rows were set up for, and not by the
    // sheet's selection.
    m_nKindShown = selection;
    m_versions->clear();
  }
  const WaitCursor wait;
  BuildItemList();
  SortItems();
  ApplyFilter();
}

void CResWizSelectItemsPage::BuildItemList() {
  if (!m_fileList) {
    m_model->Clear();
    return;
  }
  std::vector<CFileItem*> items = m_model->m_bFolders ? m_fileList->GetAllFolders() : m_fileList->GetAllFiles();
  // Done before the model sees the items, so neither sorting nor the search can bring such an
  // entry back.
  std::erase_if(items, [](const CFileItem* item) { return !IsUserItem(*item); });
  m_model->SetItems(std::move(items));
}

bool CResWizSelectItemsPage::IsUserItem(const CFileItem& item) {
  // The root is "everything", which has its own choice; the product folder holds the
  // service's own files.
  const std::string path = item.GetFullPath();
  if (path.empty() || path == "/") return false;
  const std::string product = qb::platform::ProductDataDir();
  // The second test catches the product folder itself when its path is written without the final
  // slash. With "/x/data/" as the product folder, "/x/data/a" and "/x/data" are left out, while
  // "/x/database" stays.
  return path.compare(0, product.size(), product) != 0 && path + "/" != product;
}

void CResWizSelectItemsPage::SortItems() {
  m_model->Sort(m_nSortColumn, m_bDescending[m_nSortColumn]);
  // Set by hand so that the arrow is also right after SetupList has reset the order, where no
  // header click moved it.
  m_list->horizontalHeader()->setSortIndicator(m_nSortColumn, m_bDescending[m_nSortColumn] ? Qt::DescendingOrder
                                                                                          : Qt::AscendingOrder);
}

void CResWizSelectItemsPage::ApplyFilter() {
  m_model->ApplyFilter(m_strSearch);
  // The version list belongs to the row selected before, which may have moved or gone.
  m_versions->clear();
}

void CResWizSelectItemsPage::OnHeaderClick(int column) {
  // Keeps the index within m_bDescending. The direction is flipped before sorting, so a second
  // click on the same header reverses the order.
  if (column < 0 || column >= kColumnCount) return;
  m_nSortColumn = column;
  m_bDescending[column] = !m_bDescending[column];
  SortItems();
  ApplyFilter();
}

void CResWizSelectItemsPage::OnSearchChanged() {
  m_strSearch = m_search->text().toStdString();
  ApplyFilter();
}

void CResWizSelectItemsPage::OnLvnItemChanged() {
  if (!m_fileList) return;
  // Emptied before the checks, so a lost selection or a folder does not leave another item's
  // versions on show.
  m_versions->clear();
  const QModelIndexList rows = m_list->selectionModel()->selectedRows();
  const CFileItem* item = rows.isEmpty() ? nullptr : m_model->GetViewItem(rows.front().row());
  if (m_nKindShown != CResWizPropSheet::kRestoreFile || !item) return;
  std::vector<CFileItemHistoryEntry> versions;
  // Row i of the version list stands for history entry i, and validatePage relies on it:
  // VersionTexts must return one text per version, in the same order.
  for (int32_t i = 0; i < item->GetHistoryCount(); ++i) versions.push_back(item->GetHistory(i));
  m_versions->addItems(VersionTexts(versions));
  m_versions->setCurrentRow(0);
}

QStringList CResWizSelectItemsPage::VersionTexts(const std::vector<CFileItemHistoryEntry>& versions) {
  QStringList times;
  for (const CFileItemHistoryEntry& version : versions) {
    // Versions are compared by this text and not by the number, so times that the format shows
    // alike count as the same, and so do all unknown ones.
    times << (version.m_nModTime == 0 ? QStringLiteral("time not known")
                                      : FormatLocalTime(version.m_nModTime, QbString(123)));
  }
  QStringList texts = times;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (times.count(times[i]) > 1) {
      texts[i] += QStringLiteral(", %1 bytes").arg(QLocale().toString(static_cast<qlonglong>(versions[i].m_nSize)));
    }
  }
  // Where sizes do not tell versions of one time apart, every version of that time takes its
  // place in the list, so each reads as its own.
  const QStringList sized = texts;
  QStringList numberedTimes;
  // Collected in a pass of its own, so that the whole group of a time is numbered. Take versions
  // at T1 with 500, 500 and 700 bytes and one at T2: the two equal texts mark T1, its three rows
  // read "version 1 of 4" to "version 3 of 4", and T2 keeps its bare time.
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (sized.count(sized[i]) > 1) numberedTimes << times[i];
  }
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (numberedTimes.contains(times[i])) texts[i] += QStringLiteral(" (version %1 of %2)").arg(i + 1).arg(texts.size());
  }
  return texts;
}

bool CResWizSelectItemsPage::validatePage() {
  const QModelIndexList rows = m_list->selectionModel()->selectedRows();
  const CFileItem* item = rows.isEmpty() ? nullptr : m_model->GetViewItem(rows.front().row());
  // Returning false keeps the wizard on this page. It also happens when the search has hidden
  // every row.
  if (!item) {
    DialogHost::MessageBox(this, QbText(121), QMessageBox::Warning);
    return false;
  }
  if (m_nKindShown == CResWizPropSheet::kRestoreFolder) {
    item->GetFolderPath(m_strChosenPath);
  } else {
    item->GetFullPath(m_strChosenPath);
  }
  const int version = m_versions->currentRow();
  // currentRow is -1 when no version is selected, as for a folder, and the choice then falls back
  // to entry 0.
  m_nChosenVersion = version >= 0 && version < item->GetHistoryCount() ? version : 0;
  return true;
}

// Named outright because the page ids do not follow the order of the steps: by default Qt goes on
// to the next higher id, and after 140 there is none, so the wizard would end here without asking
// for a target.
int CResWizSelectItemsPage::nextId() const { return CResWizPropSheet::kTargetPage; }

CFileItemListModel& CResWizSelectItemsPage::GetModel() { return *m_model; }
