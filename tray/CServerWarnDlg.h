// The warning that the product is not made for a server's own data (mail, database and
// collaboration server files), with "Don't show this warning again". The main window shows it
// only on a server edition of the operating system; Linux has none, so it is never shown.
// GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>

class CServerWarnDlg : public QDialog {
 public:
  explicit CServerWarnDlg(QWidget* parent = nullptr);

  // The check box as OK left it: 1 when the user asked not to see the warning again.
  int GetDontShowAgain() const { return m_dontShowAgain; }

  void accept() override;

 private:
  QCheckBox* m_dontShow;
  int m_dontShowAgain = 0;
};
