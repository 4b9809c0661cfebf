// CFileItemListModel: the rows of a list view over the items of a catalogue file: the Backed up Files page (a copy
// of the service's catalogue) and the restore wizard's item list (the restore listing) each
// derive one, giving the columns' texts, the rows' pictures and the sort keys. It keeps the
// collected items, the item array in sorted order and the filtered view that the rows show;
// only the rows a view paints are formatted. The items belong to the catalogue, which must
// outlive them here (Clear before the catalogue goes). GUI thread only (the sort and filter
// also run without an application, for the benchmark).
// CPathEndDelegate: draws a column of paths so that a path too long for it shows its end.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QStringList>
#include <string>
#include <vector>

class CFileItem;
class CRadixSorter;

class CFileItemListModel : public QAbstractTableModel {
 public:
  explicit CFileItemListModel(QObject* parent = nullptr);

  void SetHeaders(const QStringList& headers);
  // The pictures that RowImage indexes.
  void SetImages(std::vector<QIcon> images);

  // Takes the collected items in tree order; the item array starts in that order and the view
  // empty (rows 0) until ApplyFilter.
  void SetItems(std::vector<CFileItem*> items);
  // Forgets every item; rows 0.
  void Clear();
  size_t GetItemCount() const { return m_items.size(); }

  // Orders the item array by column (the keys of AddSortKey): 0, or the sorter's result when
  // it could not sort (the array is then left as it was). Nothing (CRadixSorter::kNoNodes)
  // without items.
  int Sort(int column, bool descending);
  // The view: every item of the array, or with a search text only the items whose full path
  // contains it without regard to case (per character). Rows are reset to the view.
  void ApplyFilter(const std::string& search);
  int GetViewCount() const { return static_cast<int>(m_view.size()); }
  // The item of a row, or null.
  CFileItem* GetViewItem(int row) const;

  // Shows the rows in view, named name for screen readers: whole rows selected one at a time,
  // nothing editable, one line a row with its picture, headers left-aligned and clickable with
  // the order shown.
  void SetUpView(QTableView& view, const QString& name);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 protected:
  // Adds item with its key for column to sorter.
  virtual void AddSortKey(CRadixSorter& sorter, CFileItem* item, int column) const = 0;
  virtual QString CellText(const CFileItem& item, int column) const = 0;
  // An index into the pictures, or -1 for none.
  virtual int RowImage(const CFileItem& item) const = 0;

 private:
  QStringList m_headers;
  std::vector<QIcon> m_images;
  std::vector<CFileItem*> m_items;  // the collected list
  std::vector<CFileItem*> m_array;  // the items in sorted order
  std::vector<CFileItem*> m_view;   // the rows
};

class CPathEndDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
