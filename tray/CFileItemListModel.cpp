/*
 * Holds the rows of a file list in three stages: the items as collected, the same items sorted,
 * and the filtered view that is painted. SetItems fills the first two, Sort rewrites the second,
 * and ApplyFilter builds the third from it. A new order therefore shows only after ApplyFilter has
 * run again. Derived classes supply the sort keys, cell texts and picture indexes. The stages hold
 * bare pointers, so the catalogue must stay alive until Clear.
 */
#include "tray/CFileItemListModel.h"

#include <QFontMetrics>
#include <QHeaderView>

#include "catalog/CFileItem.h"
#include "trace/Trace.h"
#include "tray/CRadixSorter.h"
#include "tray/TrayText.h"

CFileItemListModel::CFileItemListModel(QObject* parent) : QAbstractTableModel(parent) {}

void CFileItemListModel::SetHeaders(const QStringList& headers) {
  beginResetModel();
  m_headers = headers;
  endResetModel();
}

void CFileItemListModel::SetImages(std::vector<QIcon> images) { m_images = std::move(images); }

void CFileItemListModel::SetItems(std::vector<CFileItem*> items) {
  beginResetModel();
  m_items = std::move(items);
  m_array = m_items;
  m_view.clear();
  endResetModel();
}

void CFileItemListModel::Clear() { SetItems({}); }

int CFileItemListModel::Sort(int column, bool descending) {
  if (m_items.empty()) return CRadixSorter::kNoNodes;
  CRadixSorter sorter;
  sorter.Reset(static_cast<int>(m_items.size()));
  // Keys are taken from the collected list, not from the last sorted array, so a sort does not
  // build on the order left by an earlier one.
  for (CFileItem* item : m_items) AddSortKey(sorter, item, column);
  const int result = sorter.Sort(descending);
  // Leaving before m_array is cleared keeps the former order when sorting fails.
  if (result != 0) return result;
  m_array.clear();
  for (CRadixSorter::Position at = sorter.GetHead(); at;) m_array.push_back(sorter.GetNext(at));
  return 0;
}

void CFileItemListModel::ApplyFilter(const std::string& search) {
  beginResetModel();
  m_view.clear();
  // Both sides are upper-cased before comparing: the search "rep" becomes "REP" and finds
  // /home/Report.txt through /HOME/REPORT.TXT. An empty search skips the comparison and lets the
  // items through.
  const std::string wanted = UpperCaseUtf8(search);
  std::string path;
  // Both strings live outside the loop so that their buffers are reused from item to item.
  std::string upper;
  for (CFileItem* item : m_array) {
    if (!item) continue;
    if (!wanted.empty()) {
      item->GetFullPath(path);
      upper.clear();
      AppendUpperCaseUtf8(path, upper);
      if (upper.find(wanted) == std::string::npos) continue;
    }
    m_view.push_back(item);
  }
  endResetModel();
}

CFileItem* CFileItemListModel::GetViewItem(int row) const {
  return row >= 0 && row < GetViewCount() ? m_view[static_cast<size_t>(row)] : nullptr;
}

void CFileItemListModel::SetUpView(QTableView& view, const QString& name) {
  view.setModel(this);
  view.setAccessibleName(name);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  view.setSelectionMode(QAbstractItemView::SingleSelection);
  view.setEditTriggers(QAbstractItemView::NoEditTriggers);
  view.setWordWrap(false);
  view.setIconSize(QSize(16, 16));
  view.verticalHeader()->hide();
  view.verticalHeader()->setDefaultSectionSize(QFontMetrics(view.font()).height() + 4);
  QHeaderView* header = view.horizontalHeader();
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Section -1 shows no arrow until a sort sets one.
  header->setSortIndicator(-1, Qt::AscendingOrder);
}

// A table has no child rows, so a valid parent must give 0.
int CFileItemListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : GetViewCount(); }

int CFileItemListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

QVariant CFileItemListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::DecorationRole && role != Qt::ToolTipRole) return QVariant();
  const int row = index.row();
  if (!index.isValid() || row >= GetViewCount()) {
    tbdprintf(TB_WARN, "getdispinfo: idx %d is outside 0..%1d \n", row, GetViewCount() - 1);
    return QVariant();
  }
  const CFileItem* item = m_view[static_cast<size_t>(row)];
  if (!item) {
    tbdprintf(TB_WARN, "getdispinfo: GetAt(%d) is NULL! \n", row);
    return QVariant();
  }
  if (role == Qt::DecorationRole) {
    if (index.column() != 0) return QVariant();
    const int image = RowImage(*item);
    // A picture index of -1, or one past the loaded pictures, leaves the cell without a picture.
    return image >= 0 && static_cast<size_t>(image) < m_images.size() ? QVariant(m_images[static_cast<size_t>(image)])
                                                                      : QVariant();
  }
  return CellText(*item, index.column());
}

QVariant CFileItemListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_headers.size()) {
    return QVariant();
  }
  return m_headers[section];
}

void CPathEndDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  // Cuts the front of a long path, so the file name at its end stays readable.
  option->textElideMode = Qt::ElideLeft;
}
