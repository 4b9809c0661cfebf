// The first-run set-up window ("Welcome to Quillet Backup", always on top). It runs the
// set-up thread (CClientStartupThread), shows its progress in five painted steps, opens the
// questions the thread asks for (account, install type, what to back up), hands the finished
// account to the service and then offers "Done"; on a failure it shows the error and offers
// "Try Again" (a new set-up from the start) and "Exit"; a Cancel in the account question ends
// the set-up with the same two choices. Once the account went out it asks the
// service how its link to the backup servers stands and says what was reached: the web site
// only, or the backup servers too (the service's statistics carry the link; the window's own
// requests and the main window's forwarded answers both count).
//
// The window cannot be closed before "Done" shows. "Done" shows only once the account was
// handed to the service: while the service is unreachable the account waits in memory and
// goes out at its next welcome (OnServiceConnected, or the next step tick that finds the
// service connected); the password is wiped once sent.
//
// Its owner (the main window) runs it through DialogHost::Exec, forwards every welcome of the
// service to OnServiceConnected while it is open, and afterwards reads GetResult and
// GetScanEverything. Exec gives kExitProgram when the user chose "Exit": the owner then ends
// the program with that code. GUI thread only.
#pragma once

#include <QDialog>
#include <QFont>
#include <QPushButton>
#include <memory>
#include <string>

#include "tray/CClientStartupThread.h"
#include "tray/CTransBmp.h"
#include "tray/NumberedTimers.h"
#include "tray/UiMessageEvent.h"
#include "tray/uiclient/ServiceStats.h"

// The waits of the set-up window; tests shorten them.
struct WelcomeTimings {
  int firstRequestDelayMs = CClientStartupThread::kFirstRequestDelayMs;
  int stepMs = 3000;  // timer 3: one step of the display
  int dotsMs = 150;   // timer 5: one more dot
};

class CWelcomeDlg : public QDialog {
 public:
  static constexpr int kStepTimer = 3;
  static constexpr int kDotsTimer = 5;
  static constexpr int kStepCount = 5;
  static constexpr int kDoneStep = 4;
  // The step reached once the service is in the backup servers.
  static constexpr int kServersStep = 3;
  static constexpr int kMaxDots = 32;
  // What Exec gives after "Exit", and the program's exit code then.
  static constexpr int kExitProgram = -222;

  // sink carries the set-up thread's messages to this window; it must outlive the window.
  // The service interface is the published one (GetServiceInterface).
  explicit CWelcomeDlg(CQtUiSink& sink, QWidget* parent = nullptr);
  // Stops a set-up thread that still runs; wipes an account not sent.
  ~CWelcomeDlg() override;

  // The set-up's ProvisionResult; 0 once it succeeded.
  int GetResult() const { return m_result; }
  // 1: back up the common files a scan finds; 0: only what the user selects.
  int GetScanEverything() const { return m_scanEverything; }
  int GetCurrentStep() const { return m_currentStep; }
  int GetTargetStep() const { return m_targetStep; }
  int GetDots() const { return m_dots; }
  bool IsBusy() const { return m_busy; }
  bool IsErrorState() const { return m_result != kProvisionNone; }
  // The user cancelled the account question: "Try Again" and "Exit" show.
  bool IsCancelled() const { return m_cancelled; }
  // True while a finished account waits for the service.
  bool IsAccountPending() const { return m_accountPending; }

  // A new welcome of the service: an account that waits is sent now.
  void OnServiceConnected();
  // Backup statistics of the service (their link to the backup servers counts once the
  // account went out).
  void OnBackupStats(const BackupStats& stats);
  // The service's link to the backup servers as last reported after the account went out.
  int GetServerLink() const { return m_serverLink; }

  void OnTimer(int id);
  void OnNextStep(intptr_t step);
  void OnAskUserPass(intptr_t loginFailed);
  void OnAskInstallType();
  void OnAskWhatToBackup();
  void OnThreadComplete();
  void OnBnClickedExit();

  // "Done" ends the window; in the error state the same button ("Try Again") starts anew.
  void accept() override;
  // Escape and the close box: only once "Done" shows.
  void reject() override;

  static void SetTimingsForTest(const WelcomeTimings& timings);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Step {
    QWidget* check;  // where the check mark goes
    QWidget* line;   // where the step's text goes
  };

  void StartSetup();
  void RestartSetup();
  void ShowError();
  // Stops the set-up after a Cancel and offers "Try Again" and "Exit".
  void CancelSetup();
  // "Try Again" and "Exit" in place of "Done".
  void ShowRetryButtons();
  void SendAccount();
  void Redraw();
  QString HeaderText() const;
  QString DescriptionText() const;
  // The text of a step's line, or "" when it is not drawn.
  QString StepText(int step) const;
  // Whether a step shows its check mark.
  bool IsStepReached(int step) const;
  void DrawPicture(QPainter& painter);
  void DrawHeader(QPainter& painter);
  void DrawDescription(QPainter& painter);
  void DrawStepLine(QPainter& painter, int step);

  CQtUiSink& m_sink;
  const UiTarget m_self;
  NumberedTimers m_timers;
  std::unique_ptr<CClientStartupThread> m_thread;
  bool m_started = false;

  int m_currentStep = 0;
  int m_targetStep = 0;
  int m_dots = 0;
  int m_result = kProvisionNone;
  std::string m_resultText;  // the set-up's own words for the result, when it has them
  int m_scanEverything = 0;
  bool m_busy = false;
  bool m_cancelled = false;

  // The finished account, held until the service took it.
  bool m_accountPending = false;
  bool m_accountSent = false;
  int m_serverLink = 0;  // a kServerLink value
  std::string m_accountEmail;
  std::string m_accountPassword;
  int m_accountInstallMode = 0;

  QFont m_headerFont;
  QFont m_boldFont;
  QFont m_normalFont;
  CTransBmp m_picture;
  CTransBmp m_checkMark;
  QWidget* m_picturePlace;
  QWidget* m_headerPlace;
  QWidget* m_descriptionPlace;
  Step m_steps[kStepCount];
  QPushButton* m_ok;
  QPushButton* m_exit;
};
