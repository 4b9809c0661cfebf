/*
 * Runs restores from the user's side: it fetches the listing, shows the wizard, sends the request,
 * waits for the service's answer and displays progress. Answers come back as posted events to this
 * widget, and two steps wait for them in nested event loops: the listing behind a progress dialog,
 * the request behind the waiting wizard. The pointers to that dialog, loop and wizard are set just
 * while each is alive, and a late message finds them null and is dropped. The page holds the
 * listing and the wizard borrows it, so the wizard must let go before it is replaced.
 */
#include "tray/CRestorePropPage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "common/FileHelpers.h"
#include "trace/Trace.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"
#include "tray/ControlCenterEvents.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayEvents.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"
#include "tray/UiMessageEvent.h"
#include "tray/UserFolders.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/UiMessageNames.h"

namespace {

constexpr int kPictureId = 157;

// Label of the current file's state: 5 preparing, 6 downloading, 7 finishing.
// Between two files of a restore under way.
constexpr char kNextFileText[] = "Preparing the next file...";

// Phase 5 and any value not known here share the default text, so an unexpected phase still gets a
// label.
int StateLabelId(int32_t phase) {
  switch (phase) {
    case 6: return 222;
    case 7: return 223;
    default: return 221;
  }
}

}  // namespace

// Registering with the sink yields the target that is passed along with later requests, so that
// their answers reach event() of this page. The progress controls start hidden and appear when
// UpdateDisplay finds files left to restore.
CRestorePropPage::CRestorePropPage(QObject* mainWindow, CQtUiSink& sink, QWidget* parent)
    : QWidget(parent),
      m_mainWindow(mainWindow),
      m_target(sink.AddTarget(this)),
      m_wizardButton(new QPushButton(QStringLiteral("Restore Wizard..."), this)),
      m_overallBar(new QProgressBar(this)),
      m_overallText(new QLabel(this)),
      m_cancel(new QPushButton(QStringLiteral("Cancel Restore"), this)),
      m_done(new QPushButton(QStringLiteral("Done Restoring"), this)),
      m_currentBar(new QProgressBar(this)),
      m_currentPercent(new QLabel(QStringLiteral("% complete"), this)),
      m_stateLabel(new QLabel(QStringLiteral("Currently Restoring:"), this)),
      m_currentFile(new QLabel(this)),
      m_currentFileLabel(new QLabel(QStringLiteral("Current File:"), this)) {
  setWindowTitle(QStringLiteral("Restore Files"));
  for (QProgressBar* bar : {m_overallBar, m_currentBar}) {
    bar->setRange(0, 100);
    bar->setTextVisible(false);
  }
  m_overallBar->setAccessibleName(QStringLiteral("Overall restore progress"));
  m_currentBar->setAccessibleName(QStringLiteral("Progress of the current file"));
  // A long path must not widen the page: it is shortened to the width it gets.
  m_currentFile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_currentFile->setMinimumWidth(200);

  auto* top = new QHBoxLayout;
  top->addWidget(MakePicture(kPictureId, this), 0, Qt::AlignTop);
  auto* intro = new QLabel(QStringLiteral("Use the Restore Wizard to restore your backed up files or earlier versions "
                                          "of them."),
                           this);
  intro->setWordWrap(true);
  top->addWidget(intro, 1);
  top->addWidget(m_wizardButton, 0, Qt::AlignTop);

  auto* progress = new QGridLayout;
  progress->addWidget(m_overallBar, 0, 0, 1, 2);
  progress->addWidget(m_overallText, 1, 0, 1, 2);
  progress->setRowMinimumHeight(2, 12);
  // The file's state ("Currently Finishing:") is the label of its path; between files, when
  // there is no state to tell, "Current File:" takes its place.
  progress->addWidget(m_stateLabel, 3, 0);
  progress->addWidget(m_currentFileLabel, 3, 0);
  progress->addWidget(m_currentFile, 3, 1);
  progress->addWidget(m_currentBar, 4, 0, 1, 2);
  progress->addWidget(m_currentPercent, 5, 0, 1, 2);
  progress->setColumnStretch(1, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_cancel);
  buttons->addStretch();
  buttons->addWidget(m_done);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(progress);
  layout->addStretch();
  layout->addLayout(buttons);

  connect(m_wizardButton, &QPushButton::clicked, this, &CRestorePropPage::OnBtnRestoreWizard);
  connect(m_cancel, &QPushButton::clicked, this, &CRestorePropPage::OnBnClickedCancelRestore);
  connect(m_done, &QPushButton::clicked, this, &CRestorePropPage::OnBnClickedDoneRestoring);

  for (QWidget* control : {static_cast<QWidget*>(m_overallBar), static_cast<QWidget*>(m_currentBar),
                           static_cast<QWidget*>(m_currentFile), static_cast<QWidget*>(m_stateLabel),
                           static_cast<QWidget*>(m_currentFileLabel), static_cast<QWidget*>(m_currentPercent)}) {
    control->hide();
  }
  m_overallText->setText(QbText(129));
  m_cancel->setEnabled(false);
  // Ending restore mode is an admin-only request; a user's cancel stops that user's restores only.
  SetAdminOnly(m_done);
  UpdateDoneButton();
  // Worked out once and sent along with each restore request this page makes.
  m_strExceptionsFolder = DesktopFolder() + QbString(201) + "/";
}

CRestorePropPage::~CRestorePropPage() = default;

// The service's messages arrive here as Qt events. Whatever is not one of the three must go on to
// QWidget, which dispatches painting, showing and the rest from its own event().
bool CRestorePropPage::event(QEvent* event) {
  if (event->type() == UiMessageEvent::TypeOf(WM_QB_RESPROP_LAUNCH_WIZARD)) {
    OnBtnRestoreWizard();
    return true;
  }
  if (event->type() == UiMessageEvent::TypeOf(WM_RESTORE_LIST_RECVD)) {
    OnRestoreListRevcd();
    return true;
  }
  if (event->type() == UiMessageEvent::TypeOf(WM_REQUEST_HANDLED)) {
    OnRequestHandled(static_cast<UiMessageEvent*>(event)->GetWParam());
    return true;
  }
  return QWidget::event(event);
}

void CRestorePropPage::OnSetActive() {
  tbdprintf(TB_INFO, "CRestorePropPage::OnSetActive() \n");
  // Posted, not called: the wizard runs a modal loop, and the activation should be over before it
  // starts. While files are left to restore the wizard does not open by itself.
  if (m_stats.filesLeft == 0) PostUiMessage(this, WM_QB_RESPROP_LAUNCH_WIZARD);
  UpdateDoneButton();
}

void CRestorePropPage::UpdateDoneButton() {
  CQBServiceInterface* service = GetServiceInterface();
  m_done->setVisible(service && service->GetInstallMode() == kInstallModeRestore);
}

int CRestorePropPage::LongestFileText() const { return LongestText(m_currentFile->width(), m_currentFile->font()); }

// The new figures are stored even when nothing is redrawn, because showEvent draws from them
// later. Paths that differ in case alone do not count as a change.
void CRestorePropPage::SetRestoreStats(const RestoreStats& stats) {
  bool changed = stats.filesLeft != m_stats.filesLeft || stats.filesTotal != m_stats.filesTotal ||
                 stats.own != m_stats.own || stats.whose != m_stats.whose ||
                 stats.fileBytes != m_stats.fileBytes || stats.fileBytesDone != m_stats.fileBytesDone ||
                 stats.percent != m_stats.percent || stats.phase != m_stats.phase ||
                 QString::fromStdString(stats.currentFile)
                         .compare(QString::fromStdString(m_stats.currentFile), Qt::CaseInsensitive) != 0;
  // A restore begun after a cancel is not the one cancelled.
  if (m_stats.filesLeft == 0 && stats.filesLeft > 0) m_bCancelAsked = false;
  m_stats = stats;
  // The finished files' share plus the current file's part of its own share, each rounded down.
  // With 4 files, 2 left and the current one at 50 %, that is 200 / 4 = 50 plus 50 / 4 = 12, so
  // 62. The test for 0 files avoids a division by zero.
  const int overall = stats.filesTotal == 0 ? 0
                                            : (stats.filesTotal - stats.filesLeft) * 100 / stats.filesTotal +
                                                  stats.percent / stats.filesTotal;
  changed = changed || overall != m_nOverallPercent;
  m_nOverallPercent = overall;
  if (!changed || !isVisible()) return;
  UpdateDisplay();
}

void CRestorePropPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What changed while the page was hidden shows now.
  UpdateDisplay();
}

void CRestorePropPage::UpdateDisplay() {
  const bool restoring = m_stats.filesLeft > 0;
  // This shows both labels of the shared grid cell for a moment; the two calls further down then
  // leave one of them, so they have to come after the loop.
  for (QWidget* control : {static_cast<QWidget*>(m_overallBar), static_cast<QWidget*>(m_currentBar),
                           static_cast<QWidget*>(m_currentFile), static_cast<QWidget*>(m_stateLabel),
                           static_cast<QWidget*>(m_currentFileLabel), static_cast<QWidget*>(m_currentPercent)}) {
    control->setVisible(restoring);
  }
  m_cancel->setEnabled(restoring);
  const QString path = DisplayPath(m_stats.currentFile);
  // "/" or a folder is no file being restored: between two files there is none.
  const bool hasFile = path.size() >= 2 && !path.endsWith(QLatin1Char('/'));
  m_stateLabel->setVisible(restoring && hasFile);
  m_currentFileLabel->setVisible(restoring && !hasFile);
  if (restoring) {
    QString overall = QString::asprintf(QbString(108), m_nOverallPercent);
    // An administrator sees whose restore it is before cancelling it.
    if (!m_stats.own && !m_stats.whose.empty()) {
      overall = QString::fromUtf8(kRestoreOfOthersText).arg(QString::fromStdString(m_stats.whose)) +
                QStringLiteral(": ") + overall;
    }
    m_overallText->setText(overall);
    m_currentPercent->setText(hasFile ? QString::asprintf(QbString(199), m_stats.percent) : QString());
    // A file at 0 % has not begun: the bar only shows that something happens.
    if (!hasFile || m_stats.percent == 0) {
      // An empty range makes Qt draw a busy bar without a value. The normal range has to be back
      // before a percentage is set, which is why setValue comes later and is skipped at 0 %.
      m_currentBar->setRange(0, 0);
    } else {
      m_currentBar->setRange(0, 100);
    }
    m_stateLabel->setText(hasFile ? QbText(StateLabelId(m_stats.phase)) : QString());
  } else {
    m_overallText->setText(QbText(129));
  }
  m_overallBar->setValue(m_nOverallPercent);
  if (hasFile && m_stats.percent != 0) m_currentBar->setValue(m_stats.percent);
  if (hasFile) {
    m_currentFile->setText(ShortenPath(path, LongestFileText()));
  } else {
    // Only before the first file is the service still connecting.
    const bool begun = m_stats.filesLeft < m_stats.filesTotal;
    m_currentFile->setText(begun ? QString::fromUtf8(kNextFileText) : QbText(202));
  }
}

// Gives 0 with a listing on success, 0 without one when the user cancels, and nonzero on failure:
// 1 for a request that failed or brought no listing, kRestoreListUnreadable for one that could not
// be read. Callers therefore have to look at the listing as well as the result.
int CRestorePropPage::GetFileList(int includeDeleted) {
  // The item page holds a plain pointer into the listing, so it is emptied before the listing is
  // released. If the fetch then fails, the page simply has no list.
  if (m_wizard) m_wizard->ItemsPage().SetFileList(nullptr);
  m_listing.reset();
  tbdprintf(TB_INFO, "CRestorePropPage::GetFileList() bIncludeDeleted=%d\n", includeDeleted);
  CQBServiceInterface* service = GetServiceInterface();
  if (!service || service->RequestRestoreFileList(m_target, includeDeleted) != 0) return 1;
  CConnectProgDlg dialog(nullptr, kListingTimeoutMs);
  // OnRestoreListRevcd closes the dialog through this pointer. It is cleared as soon as Exec
  // returns, because the dialog lives on this function's stack.
  m_connectDlg = &dialog;
  const int result = DialogHost::Exec(dialog);
  m_connectDlg = nullptr;
  const int error = dialog.IsTimedOut();
  if (result != QDialog::Accepted) {
    tbdprintf(TB_INFO, "CRestorePropPage::GetFileList IDCANCEL from ConnectProgDlg\n");
    return error;
  }
  const int taken = service->TakeRestoreFileList(m_listing);
  // During a running wizard this is how the listing with older versions gets to the item page; the
  // first fetch has no wizard yet and its caller passes the listing on.
  if (m_wizard) m_wizard->ItemsPage().SetFileList(m_listing.get());
  if (m_listing) return error;
  return taken == kRestoreListUnreadable ? kRestoreListUnreadable : 1;
}

void CRestorePropPage::ShowListingError(QWidget* parent, int error) {
  // A listing that came but could not be read is no fault of the connection.
  DialogHost::MessageBox(parent, QbText(error == kRestoreListUnreadable ? 225 : 124), QMessageBox::Critical);
}

void CRestorePropPage::OnRestoreListRevcd() {
  // The listing may arrive after the user cancelled or the wait timed out; there is no dialog to
  // close then.
  if (!m_connectDlg) return;
  tbdprintf(TB_INFO, "CRestorePropPage::OnRestoreListRevcd - OK\n");
  m_connectDlg->PostOk();
}

// Runs from the first listing to the last message in one call. The launch message can arrive again
// while the wizard's modal loop runs, and the test of m_wizard keeps a second wizard from opening
// over the first.
void CRestorePropPage::OnBtnRestoreWizard() {
  CQBServiceInterface* service = GetServiceInterface();
  if (!service || m_wizard) return;
  int error = GetFileList(0);
  // Remembered now, because the listing is released before the error text is chosen, and a failed
  // fetch of older versions may have dropped it earlier still.
  const bool listed = m_listing != nullptr;
  if (m_listing) {
    CResWizPropSheet wizard(this, service->GetInstallMode() == kInstallModeRestore);
    m_wizard = &wizard;
    wizard.ItemsPage().SetFileList(m_listing.get());
    // The request goes at Finish; one the service refused is shown and the wizard stays.
    wizard.SetFinish([&] {
      std::string source;
      bool sent = false;
      // Refusals kept from earlier requests go first; otherwise AwaitAnswer could take an old one
      // for the answer to this request.
      service->ForgetRefusals();
      if (!SendRestoreRequest(wizard, source, sent)) {
        error = 1;
        return true;
      }
      // Nothing went out, for instance because the user declined to replace a newer file, so there
      // is no answer to wait for. True lets the wizard close.
      if (!sent) return true;
      CRestoreErrorInfo refusal;
      switch (AwaitAnswer(wizard, source, refusal)) {
        case Answer::kTaken:
          return true;
        case Answer::kNone:
          // The request has been sent and may still be carried out, so the user is warned and the
          // wizard closes; staying open would invite sending it twice.
          DialogHost::MessageBox(&wizard, QString::fromUtf8(kRestoreNotAnsweredText), QMessageBox::Warning);
          return true;
        case Answer::kRefused:
          break;
      }
      tbdprintf(TB_INFO, "CRestorePropPage::OnBtnRestoreWizard - restore of %s refused: %s\n", source.c_str(),
                refusal.m_errorText.c_str());
      DialogHost::MessageBox(&wizard, RestoreErrorText(refusal), QMessageBox::Critical);
      return false;
    });
    DialogHost::Exec(wizard);
    m_wizard = nullptr;
  }
  // The wizard has left its scope by now, so nothing it showed still points into the listing.
  m_listing.reset();
  if (error != 0) {
    // Without the local service the servers were never asked: that is what the user is told.
    if (service->IsConnected() == 0) {
      tbdprintf(TB_INFO, "CRestorePropPage::OnBtnRestoreWizard - NOT putting up wizard - NO SERVICE\n");
      // Without a listing nothing was asked to change: the user is told what cannot be shown.
      ShowServiceUnreachable(this, listed ? kServiceUnreachableText : kServiceUnreachableToShowText);
      return;
    }
    tbdprintf(TB_INFO, "CRestorePropPage::OnBtnRestoreWizard - NOT putting up wizard - %s\n",
              error == kRestoreListUnreadable ? "LISTING UNREADABLE" : "SERVER CONNECT ERROR");
    ShowListingError(this, error);
  }
}

// Turns the asynchronous answer into a return value by spinning an event loop until the ticket's
// message or the timer ends it. A ticket of 0 or less means there is nothing to wait for, and a
// kept refusal alone can then still give an answer.
CRestorePropPage::Answer CRestorePropPage::AwaitAnswer(CResWizPropSheet& wizard, const std::string& source,
                                                       CRestoreErrorInfo& refusal) {
  CQBServiceInterface* service = GetServiceInterface();
  const int ticket = service ? service->AskWhenHandled(m_target, source) : -1;
  bool answered = false;
  if (ticket > 0) {
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Loop, ticket and a zero answer are all set before the loop starts, since OnRequestHandled
    // relies on them. The zero survives a timeout and so tells it from a message.
    m_answerLoop = &loop;
    m_answerTicket = ticket;
    m_answer = 0;
    wizard.SetWaiting(true);
    bound.start(m_requestAnswerWaitMs);
    loop.exec();
    wizard.SetWaiting(false);
    m_answerLoop = nullptr;
    answered = m_answer > 0;
  }
  // The window may have let the interface go meanwhile.
  service = GetServiceInterface();
  // A refusal is looked for before the answer counts as taken, since a request the service has
  // handled may be one it refused.
  if (service && service->TakeKeptRefusal(source, refusal)) return Answer::kRefused;
  if (answered) return Answer::kTaken;
  tbdprintf(TB_WARN, "CRestorePropPage::OnBtnRestoreWizard - the restore of %s was not answered within %d ms\n",
            source.c_str(), m_requestAnswerWaitMs);
  return Answer::kNone;
}

// The ticket comes back with its sign as the outcome: for ticket 7, a 7 ends the wait as answered
// and a -7 ends it as unanswered. Other numbers belong to another wait and are ignored.
void CRestorePropPage::OnRequestHandled(intptr_t ticket) {
  if (!m_answerLoop || (ticket != m_answerTicket && ticket != -m_answerTicket)) return;
  m_answer = ticket;
  m_answerLoop->quit();
}

// Reports two things apart: the return value says whether the chosen item was found in the
// listing, and sent says whether the service took the request. sentSource is the path AwaitAnswer
// later asks about, so it has to match the path requested here.
bool CRestorePropPage::SendRestoreRequest(CResWizPropSheet& wizard, std::string& sentSource, bool& sent) {
  sent = false;
  CQBServiceInterface* service = GetServiceInterface();
  if (!service) return true;
  const int selection = wizard.GetSelection();
  const std::string source = wizard.ItemsPage().GetChosenPath();
  sentSource = selection == CResWizPropSheet::kRestoreAll ? std::string("/") : source;
  const int64_t versionIndex = wizard.ItemsPage().GetChosenVersion();
  std::string target = wizard.TargetPage().GetTargetFolder();
  // An empty target means the original place, which for one file or folder is its own path. For
  // all files it stays empty, as there is no single path to name.
  if (selection != CResWizPropSheet::kRestoreAll && target.empty()) target = source;
  bool found = true;
  int rc;
  if (selection == CResWizPropSheet::kRestoreAll) {
    rc = service->RestorePath("/", target, m_strExceptionsFolder);
  } else if (selection == CResWizPropSheet::kRestoreFolder) {
    rc = service->RestorePath(source, target, m_strExceptionsFolder);
  } else {
    // A target other than the source is a folder and needs the file's name: "/home/u/a.txt"
    // restored to "/data/" becomes "/data/a.txt". A target equal to the source is already a full
    // file path.
    if (target != source) {
      std::string folder;
      std::string name;
      SplitPath(source, folder, name);
      AddTrailingBackslash(target);
      target += name;
    }
    // The newest is asked for as the newest (time 0): a time older versions share too would
    // not name it.
    int64_t versionTime = 0;
    int64_t lastWriteTime = 0;
    CRefPtr<CFileItem> item = m_listing ? m_listing->FindItem(source) : nullptr;
    if (!item) {
      found = false;
    } else if (item->GetHistoryCount() > versionIndex) {
      versionTime = item->GetHistory(static_cast<int32_t>(versionIndex)).m_nModTime;
      // The two times part here: for entry 0 the request keeps time 0 while versionTime holds the
      // real time for the comparison with the local file; for entry 2 both carry that entry's
      // time.
      if (versionIndex > 0) lastWriteTime = versionTime;
    }
    // Restoring elsewhere skips the question, because it compares with the file at the source
    // path. A No returns with sent still false, so no request goes out.
    if (target == source && !ConfirmOverNewerFile(source, versionTime)) return found;
    rc = service->RestoreSingleFile(source, target, m_strExceptionsFolder, lastWriteTime);
  }
  sent = rc == 0;
  if (!sent) ShowServiceUnreachable(this);
  return found;
}

// Asks just when there is something to lose: an unknown version time, no local file, or a file no
// newer than the version passes without a question. Times are compared in whole seconds, so a file
// changed at 1000 is asked about for a version of 900, but not for one of 1000.
bool CRestorePropPage::ConfirmOverNewerFile(const std::string& path, int64_t versionTime) {
  const QFileInfo local(QString::fromStdString(path));
  if (versionTime <= 0 || !local.isFile() || local.lastModified().toSecsSinceEpoch() <= versionTime) return true;
  const QString question =
      QStringLiteral("%1 was changed on %2, after the version you chose (%3). Restoring that version in its own "
                     "place replaces the file as it is now.\n\nRestore it anyway?")
          .arg(QString::fromStdString(path), FormatLocalTime(local.lastModified().toSecsSinceEpoch(), "%c"),
               FormatLocalTime(versionTime, "%c"));
  // Over the wizard it answers: a box of the page would raise the Control Center above it.
  QWidget* over = m_wizard ? static_cast<QWidget*>(m_wizard) : this;
  const bool yes = DialogHost::MessageBox(over, question, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) ==
                   QMessageBox::Yes;
  tbdprintf(TB_INFO, "CRestorePropPage::ConfirmOverNewerFile() %s: %s\n", path.c_str(), yes ? "restoring" : "not restoring");
  return yes;
}

void CRestorePropPage::OnBnClickedCancelRestore() {
  CQBServiceInterface* service = GetServiceInterface();
  if (!service || service->CancelRestoreOperations() != 0) {
    ShowServiceUnreachable(this);
    return;
  }
  // Marks a cancel only if a restore was under way. The display is left alone here; it follows
  // when the next figures arrive through SetRestoreStats.
  m_bCancelAsked = m_stats.filesLeft > 0;
}

void CRestorePropPage::OnBnClickedDoneRestoring() {
  if (!IsServiceAdmin()) return;
  // Ending restore mode is left to the main window. The event has to come from new, because Qt's
  // queue takes ownership and deletes it after delivery.
  if (m_mainWindow) QCoreApplication::postEvent(m_mainWindow, new CommandEvent(kCmdDoneRestoring));
  // Hidden at once against a second click; UpdateDoneButton shows it again on the next activation
  // if the service is still in restore mode.
  m_done->hide();
}
