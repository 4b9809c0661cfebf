// The Control Center's Restore page: the progress of the restore the service runs (overall
// and current file), "Cancel Restore" while files remain, "Done Restoring" in restore mode
// (install mode 3: files are being restored onto a new PC), and the restore wizard. The wizard
// runs over the restore listing that the page asks the service for (message 13, waited for
// under a connecting dialog of at most 300000 ms), and the user's choice goes to the service as
// one request: 16 for everything ("/") or a folder, 15 for one file with the modification time
// of the chosen version. Finish then waits, with the event loop running, until the service
// has handled the request: a refusal is shown in the wizard, which stays open; a request
// taken closes it; without an answer in time the user is told that the request went out but
// was not answered yet. Every activation while nothing is being restored opens the wizard.
// Files whose target cannot be used go to the exceptions folder on the desktop, which every
// request names. The main window hands in the restore statistics (SetRestoreStats) and is
// told of "Done Restoring" as command 32787; replies arrive through the sink it hands in.
// GUI thread only.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>

#include "catalog/CFileList.h"
#include "tray/uiclient/IUiSink.h"
#include "tray/uiclient/ServiceStats.h"

class CConnectProgDlg;
class CQtUiSink;
class CResWizPropSheet;
class CRestoreErrorInfo;
class QEventLoop;

// Shown when the service has not answered a restore request within the wait of Finish.
inline constexpr char kRestoreNotAnsweredText[] =
    "The restore request was sent, but the backup service has not answered it yet, so it is not known whether "
    "the restore will be carried out. The Restore page shows its progress once it begins.";

class CRestorePropPage : public QWidget {
 public:
  static constexpr int kListingTimeoutMs = 300000;
  static constexpr int kInstallModeRestore = 3;
  // How long Finish waits for the service to take or refuse the request.
  static constexpr int kRequestAnswerWaitMs = 5000;

  // mainWindow gets command 32787; sink carries the listing's reply to the page.
  CRestorePropPage(QObject* mainWindow, CQtUiSink& sink, QWidget* parent = nullptr);
  ~CRestorePropPage() override;

  // Page activation (the sheet calls it): opens the wizard when nothing is being restored.
  void OnSetActive();
  // Shows "Done Restoring" in restore mode only.
  void UpdateDoneButton();
  // One restore-statistics reply.
  void SetRestoreStats(const RestoreStats& stats);
  // Asks for the restore listing (with older versions when includeDeleted) and waits for it:
  // 0 (also when the user cancelled the wait), kRestoreListUnreadable when the listing came
  // but could not be read, or 1 when the request or the listing failed or the wait timed out.
  // The listing is kept for the wizard.
  int GetFileList(int includeDeleted);
  // Tells the user why there is no listing (error: GetFileList's).
  static void ShowListingError(QWidget* parent, int error);
  // Runs the wizard and sends its choice.
  void OnBtnRestoreWizard();
  void OnRestoreListRevcd();
  void OnBnClickedCancelRestore();
  void OnBnClickedDoneRestoring();
  // Whether the user cancelled the restore under way; asking forgets it.
  bool TakeCancelAsked() { return std::exchange(m_bCancelAsked, false); }

  // The desktop folder + "QB Restored Files Exceptions/".
  const std::string& GetExceptionsFolder() const { return m_strExceptionsFolder; }
  int GetOverallPercent() const { return m_nOverallPercent; }
  QProgressBar& OverallBar() { return *m_overallBar; }
  QProgressBar& CurrentBar() { return *m_currentBar; }
  QLabel& OverallText() { return *m_overallText; }
  QLabel& CurrentPercentText() { return *m_currentPercent; }
  QLabel& CurrentStateLabel() { return *m_stateLabel; }
  QLabel& CurrentFileText() { return *m_currentFile; }
  QPushButton& WizardButton() { return *m_wizardButton; }
  QPushButton& CancelButton() { return *m_cancel; }
  QPushButton& DoneButton() { return *m_done; }
  // How many characters of the current file's path fit its place.
  int LongestFileText() const;
  // Tests shorten the wait of Finish.
  void SetRequestAnswerWaitMs(int ms) { m_requestAnswerWaitMs = ms; }

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Shows the stored statistics.
  void UpdateDisplay();
  // What the service made of a restore request.
  enum class Answer { kTaken, kRefused, kNone };

  // Sends the request of a finished wizard (sentSource: the source it names; sent: whether it
  // went out); false when the file was not in the listing.
  bool SendRestoreRequest(CResWizPropSheet& wizard, std::string& sentSource, bool& sent);
  // Waits, with the event loop running and the wizard disabled, up to the answer wait for the
  // service to have handled the request sent for source; a refusal naming source goes to
  // refusal.
  Answer AwaitAnswer(CResWizPropSheet& wizard, const std::string& source, CRestoreErrorInfo& refusal);
  // WM_REQUEST_HANDLED: ends the wait of AwaitAnswer when it is for its ticket.
  void OnRequestHandled(intptr_t ticket);
  // Before a version goes back to its own place over a file changed after it: true when the
  // user confirms (or the file there is not newer).
  bool ConfirmOverNewerFile(const std::string& path, int64_t versionTime);

  QObject* const m_mainWindow;
  UiTarget m_target;
  CConnectProgDlg* m_connectDlg = nullptr;  // while a listing is waited for
  CResWizPropSheet* m_wizard = nullptr;     // while the wizard runs
  QEventLoop* m_answerLoop = nullptr;       // while Finish waits for the service
  intptr_t m_answerTicket = 0;              // the ticket it waits for
  intptr_t m_answer = 0;                    // the ticket, negated when no answer will come
  int m_requestAnswerWaitMs = kRequestAnswerWaitMs;
  std::unique_ptr<CFileList> m_listing;
  RestoreStats m_stats;
  bool m_bCancelAsked = false;  // the service took this user's cancel of the restore under way
  int m_nOverallPercent = 0;
  std::string m_strExceptionsFolder;
  QPushButton* m_wizardButton;
  QProgressBar* m_overallBar;
  QLabel* m_overallText;
  QPushButton* m_cancel;
  QPushButton* m_done;
  QProgressBar* m_currentBar;
  QLabel* m_currentPercent;
  QLabel* m_stateLabel;
  QLabel* m_currentFile;
  QLabel* m_currentFileLabel;
};
