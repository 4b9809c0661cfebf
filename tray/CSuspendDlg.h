// The suspend dialog: for how many hours backup stops. "4" is chosen at first; OK keeps the
// choice, which the caller reads as hours. OK is for admins only. GUI thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QPushButton>

class CSuspendDlg : public QDialog {
 public:
  explicit CSuspendDlg(QWidget* parent = nullptr);

  // The index chosen when OK was pressed (2 before).
  int GetSelectedIndex() const { return m_selected; }
  // The hours of that choice: 1, 2, 4, 8, 24, 48 or 168 ("1 week").
  int GetHours() const;

  void accept() override;

 private:
  int m_selected = 0;
  QComboBox* m_hours;
  QPushButton* m_ok;
};
