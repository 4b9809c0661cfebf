// The restore wizard's item list: the folders or the files of the restore listing (by the
// type page's choice), sortable by a click on a column header and narrowed by a search text;
// for a file, its versions (the modification time of each entry of its history) to choose
// from; under the list, how many entries of the listing could not be read. The columns keep
// their shares of the list's width as the window is resized. The listing is borrowed from the
// Restore page, which replaces it (SetFileList) when it asks for one with older versions. GUI
// thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QWizardPage>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileItem.h"
#include "tray/CFileItemListModel.h"

class CFileList;
class CResWizPropSheet;

class CResWizSelectItemsPage : public QWizardPage {
 public:
  enum Column { kColName, kColFolder, kColStatus, kColumnCount };

  explicit CResWizSelectItemsPage(CResWizPropSheet& sheet);
  ~CResWizSelectItemsPage() override;

  // The listing shown (null: none); the list is emptied whenever it changes.
  void SetFileList(CFileList* list);
  CFileList* GetFileList() const { return m_fileList; }

  void OnSetActive();
  // Rebuilds the list for the kind of item chosen: columns, items, order, rows.
  void SetupList();
  void BuildItemList();
  // Whether item is one of a user's files or folders: not the root, nothing of the service's.
  static bool IsUserItem(const CFileItem& item);
  void SortItems();
  void ApplyFilter();
  // A header clicked: sorts by that column, the other way than last time.
  void OnHeaderClick(int column);
  void OnSearchChanged();
  // The selected row changed: its versions fill the version list, the first selected.
  void OnLvnItemChanged();
  // Next: the selected item's path and version; a missing selection keeps the page.
  bool validatePage() override;
  int nextId() const override;
  // The list's width changed: the file column keeps its share of it.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // After Next: a file's full path, or a folder's path ending with "/".
  const std::string& GetChosenPath() const { return m_strChosenPath; }
  // After Next: the chosen entry of the file's history (0, the latest, without a choice).
  int GetChosenVersion() const { return m_nChosenVersion; }
  int GetKindShown() const { return m_nKindShown; }

  QTableView& GetList() { return *m_list; }
  QListWidget& GetVersions() { return *m_versions; }
  // The line of each version in the version list: its modification time, with its size where
  // another version shows the same time, and its place among them where both are the same.
  static QStringList VersionTexts(const std::vector<CFileItemHistoryEntry>& versions);
  QLineEdit& GetSearch() { return *m_search; }
  // Says how many entries of the listing could not be read; shown only when there were any.
  QLabel& GetUnreadableNote() { return *m_unreadable; }
  CFileItemListModel& GetModel();

 private:
  class Model;

  CResWizPropSheet& m_sheet;
  CFileList* m_fileList = nullptr;
  int m_nKindShown = -1;
  std::string m_strChosenPath;
  int m_nChosenVersion = 0;
  std::unique_ptr<Model> m_model;
  int m_nSortColumn = 0;
  bool m_bDescending[kColumnCount] = {false, false, true};
  std::string m_strSearch;
  QListWidget* m_versions;
  QTableView* m_list;
  QLineEdit* m_search;
  QLabel* m_unreadable;
  // The file column's share of the list's width: kept through every resize, also one the
  // page was hidden for; changed when the user drags the column's edge.
  double m_nameShare = 0.3;
  bool m_bSizingColumns = false;  // while the page sets the column's width itself
  // Gives the file column its share of the list's width now.
  void ApplyNameShare();
};
