// The Control Center's Backed up Files page: every file of the service's catalogue with its
// size, backup status, last and next backup, sortable by any column (a click on a header
// toggles that column's direction) and filtered by a search text, with per-file commands in a
// context menu (back up as soon as possible, do not back up this file, retry a failed backup,
// do not back up files of this type). It never reads the service's live catalogue: each
// activation (and Refresh) asks the service for a fresh copy (message 45) and empties the
// list; the reply (46) names the copy, which the page loads with the catalogue's reader. When
// no reply comes within 2000 ms (timer 4) it loads the last path the service named, or the
// service's third catalogue copy in the product folder. Leaving the page frees the copy.
// Replies arrive through the sink the main window hands in. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QTableView>
#include <QWidget>
#include <memory>
#include <string>

#include "catalog/CFileList.h"
#include "tray/CFileItemListModel.h"
#include "tray/NumberedTimers.h"
#include "tray/uiclient/IUiSink.h"

class CQtUiSink;

class CFilesPropPage : public QWidget {
 public:
  static constexpr int kWaitTimer = 4;
  static constexpr int kWaitMs = 2000;
  // Columns.
  enum Column { kColFile, kColSize, kColStatus, kColLastBackup, kColNextBackup, kColumnCount };
  // Context-menu commands.
  static constexpr int kCmdDontBackup = 32779;
  static constexpr int kCmdRetryBackup = 32780;
  static constexpr int kCmdBackupAsap = 32784;
  static constexpr int kCmdDontBackupType = 32786;

  // sink: the service interface's sink, through which the copy's reply reaches the page.
  explicit CFilesPropPage(CQtUiSink& sink, QWidget* parent = nullptr);
  ~CFilesPropPage() override;

  // Page activation and leaving (the sheet calls them).
  void OnSetActive();
  void OnKillActive();
  // Button "Refresh" and activation: asks for a copy.
  void Refresh();
  // 0: asks the service for a copy (-2), or refuses while waiting for one (-1). 1: loads the
  // copy the service named (or the fallback copy); 0, or the loader's code.
  int LoadFileList(int load);
  void OnDeliverFilelistCopy();
  void OnTimer(int id);
  // Orders the item array by the sort column; without a loaded copy asks for one.
  void Sort();
  // Rebuilds the rows from the search text.
  void ApplyFilter();
  void OnEnChangeSearch();
  void OnBnClickedClearSearch();
  // A header clicked: sorts by that column, the other way than last time.
  void OnHdnItemClick(int column);
  // The context menu at pos (list coordinates); nothing below the last row. The chosen
  // command's request goes to the service; a refused request shows the unreachable text.
  void OnNMRClick(const QPoint& pos);
  // The context menu's commands for the file of row (each action's data is its command); false,
  // and no menu, when the row holds no file.
  bool FillContextMenu(QMenu& menu, int row);
  // Runs command for the file of row (what OnNMRClick does once a command is chosen).
  void RunCommand(int command, int row);
  void ClearList();

  bool IsWaiting() const { return m_bWaitingForList; }
  bool HasFileList() const { return m_fileList != nullptr; }
  int GetSortColumn() const { return m_nSortColumn; }
  bool IsDescending(int column) const { return m_bDescending[column]; }
  CFileItemListModel& GetModel() { return *m_model; }
  QTableView& GetList() { return *m_list; }
  QLineEdit& GetSearch() { return *m_search; }
  // The path a copy is loaded from when the service named none.
  static std::string FallbackCopyPath();

 protected:
  bool event(QEvent* event) override;
  // Sizes the columns to the list the first time it shows.
  void showEvent(QShowEvent* event) override;

 private:
  UiTarget m_target;
  std::unique_ptr<CFileList> m_fileList;
  std::unique_ptr<CFileItemListModel> m_model;
  int m_nSortColumn = 0;
  bool m_bDescending[kColumnCount] = {false, true, false, true, false};
  std::string m_strSearch;
  bool m_bTimedOut = false;
  bool m_bWaitingForList = false;
  bool m_bColumnsSized = false;
  QLineEdit* m_search;
  QTableView* m_list;
  QPushButton* m_refresh;
  NumberedTimers m_timers;
};
