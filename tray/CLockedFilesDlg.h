// The failed-files notice: the user's files that the service could not back up, as the
// service lists them in its file "BackupErrors.log" in the product folder, newest line first.
// The user removes the selected files or all of them from the backup (a request 9 each; the
// service then rewrites the file, and the dialog deletes it once it has emptied the list) or
// asks for them all to be retried (request 37, admins only), which closes the notice. While
// the service is unreachable nothing is sent or removed: the rows, the file and the dialog
// stay and the unreachable text shows. GUI thread only.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <cstdint>
#include <string>
#include <string_view>

// One line of the service's list of failed files: "time|path|code|code name|OS error".
struct FailedFileLine {
  int64_t time = 0;
  std::string path;
  int32_t code = 0;
  std::string codeName;
  int32_t osError = 0;
};

class CLockedFilesDlg : public QDialog {
 public:
  // The result of LoadErrorLog when the file cannot be read.
  static constexpr int kErrorLogUnreadable = -226;
  // Columns of the list.
  enum Column { kColFile, kColLocation, kColOsError, kColQbError };

  // Reads the list at once; a list that cannot be read closes the dialog as soon as it shows.
  explicit CLockedFilesDlg(QWidget* parent = nullptr);

  // ProductDataDir() + "BackupErrors.log".
  static std::string ErrorLogPath();
  // Splits a line (without its line end): field 1 from the left, fields 3 to 5 from the right,
  // the path is what lies between, so a path may hold "|". A line of fewer fields fills them
  // from the left; missing texts are empty and missing numbers 0.
  static FailedFileLine ParseLine(std::string_view line);
  // The meaning and symbolic name of an errno value, as "Permission denied (EACCES)";
  // "Unknown" for 0 and for values without one.
  static std::string OsErrorName(int32_t code);

  // Fills the list from the file, its last line first: 0, or kErrorLogUnreadable.
  int LoadErrorLog();

  void OnBnClickedRetry();
  void OnBnClickedRemoveSelected();
  void OnBnClickedRemoveAll();

  QStandardItemModel& GetModel() { return m_model; }
  QTableView& GetList() { return *m_list; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The full path of row (the bytes the service wrote).
  std::string PathOfRow(int row) const;
  // Sends request 9 for row; false (and the unreachable text shown) when it was refused.
  bool SendRemove(int row);
  // Deletes the file once the list is empty.
  void DeleteErrorLogWhenEmpty();

  bool m_loaded = false;
  QStandardItemModel m_model;
  QTableView* m_list;
  QPushButton* m_removeSelected;
};
