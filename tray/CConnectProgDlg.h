// A busy dialog while the program waits for the service ("Connecting to server..."): its
// owner ends it with PostOk when the awaited answer has come; otherwise timer 9 ends it after
// the time-out (rejected, with the timed-out flag set). Cancel rejects. GUI thread only.
#pragma once

#include <QDialog>
#include <QProgressBar>

#include "tray/NumberedTimers.h"

class CConnectProgDlg : public QDialog {
 public:
  static constexpr int kTimeoutTimer = 9;

  CConnectProgDlg(QWidget* parent, int timeoutMs);

  // 1 when the time-out ended the dialog, else 0.
  int IsTimedOut() const { return m_timedOut; }
  // Ends the dialog as accepted once control is back in its event loop.
  void PostOk();

  void OnTimer(int id);
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const int m_timeoutMs;
  int m_timedOut = 0;
  bool m_started = false;
  QProgressBar* m_bar;
  NumberedTimers m_timers;
};
