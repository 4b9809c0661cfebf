// The question the main window asks before it ends restore mode: "Done" (accepted) ends it,
// and files not restored stay available for 30 days; "Cancel" returns to the Restore Wizard.
// GUI thread only.
#pragma once

#include <QDialog>

class CFinishedRestoringDlg : public QDialog {
 public:
  explicit CFinishedRestoringDlg(QWidget* parent = nullptr);
};
