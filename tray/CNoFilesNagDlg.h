// The no-files notice: nothing is selected for backup. "Learn How To Select Files..." opens
// the article on choosing files and closes with the choice 0; "Back Up All My Stuff" (admins
// only) closes with the choice 1; both accept. Cancel rejects. GUI thread only.
#pragma once

#include <QDialog>

class CNoFilesNagDlg : public QDialog {
 public:
  static constexpr int kArticleSelectFiles = 103;

  explicit CNoFilesNagDlg(QWidget* parent = nullptr);

  // 1 after "Back Up All My Stuff", else 0.
  int GetChoice() const { return m_choice; }

  void OnBnClickedBackupAll();
  void OnBnClickedLearnHow();

 private:
  int m_choice = 0;
};
