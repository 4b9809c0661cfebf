// The upgrade notice: a downloaded update waits to be installed. The flags say whether the
// upgrade is required (bit 0) and whether it needs a reboot (bit 1). Accepted for Yes
// (upgrade now), rejected for No. Yes is for admins only. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

class CUpgradeNoticeDlg : public QDialog {
 public:
  static constexpr int kUpgradeRequired = 0x1;
  static constexpr int kRebootRequired = 0x2;

  explicit CUpgradeNoticeDlg(QWidget* parent = nullptr);

  // Set before the dialog runs.
  void SetUpgradeFlags(int flags);
  int GetUpgradeFlags() const { return m_flags; }

 private:
  int m_flags = 0;
  QLabel* m_headline;
  QLabel* m_upgradeText;
  QLabel* m_note;
  QLabel* m_rebootLabel;
  QLabel* m_rebootAnswer;
  QPushButton* m_yes;
};
