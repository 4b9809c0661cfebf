// The install-type question of the first-run set-up: a new installation (1), moving the
// account to this computer (2) or restoring data to it (3). It opens on a new installation.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QRadioButton>

class CInstallTypeDlg : public QDialog {
 public:
  explicit CInstallTypeDlg(QWidget* parent = nullptr);

  int GetInstallType() const { return m_installType; }
  // The install type of the checked radio button.
  void UpdateInstallType();

 private:
  QRadioButton* m_newInstall;
  QRadioButton* m_restore;
  QRadioButton* m_moving;
  int m_installType = 1;
};
