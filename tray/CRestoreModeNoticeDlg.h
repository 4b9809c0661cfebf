// The notice the main window shows when the program starts in restore mode (files are being
// restored onto a new PC), with the three steps to finish. One button, OK. GUI thread only.
#pragma once

#include <QDialog>

class CRestoreModeNoticeDlg : public QDialog {
 public:
  explicit CRestoreModeNoticeDlg(QWidget* parent = nullptr);
};
