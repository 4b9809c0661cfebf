// The what-to-back-up question of the first-run set-up: the common files that a scan finds
// (choice 1, checked at first) or only what the user selects (0). It cannot be cancelled:
// Escape and the close box do nothing, OK ends it. GUI thread only.
#pragma once

#include <QDialog>
#include <QRadioButton>

class CScanStartDlg : public QDialog {
 public:
  explicit CScanStartDlg(QWidget* parent = nullptr);

  int GetChoice() const { return m_choice; }
  // The choice of the checked radio button, then the end with OK.
  void OnBnClickedOk();

  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void UpdateChoice();

  QRadioButton* m_commonFiles;
  QRadioButton* m_onlySelected;
  int m_choice = 1;
};
