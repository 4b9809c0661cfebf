/*
 * Drives the first-run set-up from a few state fields that the painting code reads back. Messages
 * of the set-up thread arrive in event(), which opens questions, raises m_targetStep or collects
 * the result; the step timer then moves m_currentStep towards that target one step at a time. A
 * finished account goes out through SendAccount, which is tried again until the service takes it,
 * and the service's statistics then settle what the last step says. After a change of state Redraw
 * must run, because the header, description and step lines are worked out anew from m_currentStep,
 * m_result, m_cancelled and m_serverLink.
 */
#include "tray/CWelcomeDlg.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "common/SecretSeal.h"
#include "common/ipc/BusMsgTypes.h"
#include "trace/Trace.h"
#include "tray/CAccountDlg.h"
#include "tray/CInstallTypeDlg.h"
#include "tray/COffScrDC.h"
#include "tray/CScanStartDlg.h"
#include "tray/DialogHost.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/WebPages.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/UiMessageNames.h"

namespace {

constexpr uint32_t kStopWaitMs = 5000;
constexpr int kPictureId = 163;
constexpr int kCheckMarkId = 164;
constexpr QColor kTextColor(0, 36, 107);
constexpr QColor kBackground(97, 140, 168);
constexpr QColor kDoneBackground(111, 72, 99);
// Indexed by m_currentStep, so it needs one entry for each value from 0 to kDoneStep, in step
// order.
constexpr int kDescriptionIds[] = {139, 140, 146, 147, 148};
// The lines of the steps use consecutive ids from here: step 3 shows text 144. The five ids must
// stay together.
constexpr int kFirstStepTextId = 141;
constexpr int kWidth = 640;
constexpr int kMargin = 16;

// One set of waits shared by all windows of this class. StartSetup reads it, so a change reaches
// the next set-up, not timers that already run.
WelcomeTimings& Timings() {
  static WelcomeTimings timings;
  return timings;
}

// An empty area of the layout that the window paints into.
QWidget* Placeholder(QWidget* parent, int width, int height) {
  auto* place = new QWidget(parent);
  place->setMinimumSize(width, height);
  // The areas lie over the window as child widgets; with this attribute the mouse events go to the
  // window beneath them.
  place->setAttribute(Qt::WA_TransparentForMouseEvents);
  return place;
}

// Runs a question until it ends with OK (closing it asks again: the set-up cannot go on
// without the answer), busy meanwhile, then hands the answer on; the end of the program ends
// the asking without an answer.
template <class Dialog, class... Args>
void AskUntilAnswered(bool& busy, const std::function<void(const Dialog&)>& answer, Args... args) {
  // While this is set the dots stand still, but the step timer goes on working behind the
  // question.
  busy = true;
  while (!DialogHost::IsQuitting()) {
    // Built anew for each round, so a question that was closed starts again from its initial
    // state.
    Dialog dialog(args...);
    if (DialogHost::Exec(dialog) == QDialog::Accepted) {
      busy = false;
      answer(dialog);
      return;
    }
  }
  busy = false;
}

// What the last step and the end say when the backup servers were not reached.
constexpr char kServersStepUnreachable[] = ": cannot reach them right now";
// The leading blanks indent the painted, left-aligned header; Redraw trims them for screen
// readers.
constexpr char kNotConnectedHeader[] = "     Not Connected Yet";
constexpr char kServersUnreachableDone[] =
    "Quillet Backup is installed and your account is set up, but the backup servers cannot be reached right "
    "now. Quillet Backup keeps trying and backs up your files once it reaches them; its icon in the "
    "notification area shows when it does.\n\nClick 'Done' to return to your computer.";
constexpr char kServersConnectingDone[] =
    "Quillet Backup is installed and your account is set up. It is still connecting to the backup servers; "
    "its icon in the notification area shows when it has reached them.\n\nClick 'Done' to return to your "
    "computer.";

constexpr char kSetupCancelledText[] =
    "The set-up was cancelled before your account was entered, so nothing is backed up yet. Press 'Try Again' "
    "to enter your account, or 'Exit' to leave Quillet Backup for now.";

// A text with the web site's host in place of its first %s.
QString WithHost(int id) { return QString::asprintf(QbString(id), GetWebHost().c_str()); }

}  // namespace

// Measures the longest texts the window can show before it lays anything out, because the size is
// fixed at the end and later steps, errors or a cancel only swap the painted text. A new text for
// the header or the description must be added to these measurements, or it may be cut off.
CWelcomeDlg::CWelcomeDlg(CQtUiSink& sink, QWidget* parent)
    : QDialog(parent),
      m_sink(sink),
      m_self(sink.AddTarget(this)),
      m_timers(this, [this](int id) { OnTimer(id); }),
      m_ok(new QPushButton(QbText(153), this)),
      m_exit(new QPushButton(QStringLiteral("Exit"), this)) {
  setWindowTitle(QbText(138));
  setWindowFlag(Qt::WindowStaysOnTopHint);

  // The fonts grow from the program's own font.
  const int pixels = QFontInfo(font()).pixelSize() + 2;
  m_normalFont = font();
  // The size comes from QFontInfo because a font set in points reports -1 as its own pixel size. A
  // resolved size of 13 gives 15 here and 45 for the header.
  m_normalFont.setPixelSize(pixels);
  m_boldFont = m_normalFont;
  m_boldFont.setWeight(QFont::Bold);
  m_headerFont = m_boldFont;
  m_headerFont.setPixelSize(3 * pixels);
  m_headerFont.setItalic(true);
  // Both pictures must be loaded before the layout below, which takes their sizes.
  m_picture.LoadBitmap(kPictureId);
  m_checkMark.LoadBitmap(kCheckMarkId);

  const QFontMetrics header(m_headerFont);
  const int headerWidth = std::max({header.horizontalAdvance(QbText(138)), header.horizontalAdvance(QbText(195)),
                                    header.horizontalAdvance(QString::fromUtf8(kNotConnectedHeader))});
  // The three margins are the left one, the gap between picture and header, and the right one. A
  // picture of 100 and a header of 520 need 668, which beats the minimum of 640.
  const int width = std::max(kWidth, m_picture.GetWidth() + headerWidth + 3 * kMargin);
  int descriptionHeight = 0;
  const QFontMetrics bold(m_boldFont);
  // The height a text takes when wrapped to the width between the margins, 608 for a window of
  // 640. The 10000 is just ample room downwards.
  const auto heightOf = [&](const QString& text) {
    return bold.boundingRect(QRect(0, 0, width - 2 * kMargin, 10000), Qt::TextWordWrap, text).height();
  };
  for (const int id : kDescriptionIds) descriptionHeight = std::max(descriptionHeight, heightOf(WithHost(id)));
  for (const char* text : {kServersUnreachableDone, kServersConnectingDone, kSetupCancelledText}) {
    descriptionHeight = std::max(descriptionHeight, heightOf(QString::fromUtf8(text)));
  }
  // The error text is not among the step descriptions, so it is measured separately.
  const QRect error = bold.boundingRect(QRect(0, 0, width - 2 * kMargin, 10000), Qt::TextWordWrap, WithHost(151));
  descriptionHeight = std::max(descriptionHeight, error.height());

  m_picturePlace = Placeholder(this, m_picture.GetWidth(), m_picture.GetHeight());
  m_headerPlace = Placeholder(this, headerWidth, std::max(m_picture.GetHeight(), header.height()));
  m_descriptionPlace = Placeholder(this, width - 2 * kMargin, descriptionHeight);
  auto* top = new QHBoxLayout;
  top->setSpacing(kMargin);
  top->addWidget(m_picturePlace, 0, Qt::AlignTop);
  top->addWidget(m_headerPlace, 1);

  auto* steps = new QGridLayout;
  steps->setColumnStretch(1, 1);
  steps->setHorizontalSpacing(8);
  const int lineHeight = bold.height() + 8;
  for (int step = 0; step < kStepCount; ++step) {
    m_steps[step].check = Placeholder(this, m_checkMark.GetWidth(), std::max(m_checkMark.GetHeight(), lineHeight));
    // The zero minimum width is enough, since the stretched second column gives the line the rest
    // of the row.
    m_steps[step].line = Placeholder(this, 0, lineHeight);
    steps->addWidget(m_steps[step].check, step, 0);
    steps->addWidget(m_steps[step].line, step, 1);
  }

  m_ok->setObjectName(QStringLiteral("done"));
  m_exit->setObjectName(QStringLiteral("exit"));
  m_ok->hide();
  m_exit->hide();
  // The button goes through the virtual accept(), which decides by the state whether a click
  // finishes the dialog or starts a new set-up.
  QObject::connect(m_ok, &QPushButton::clicked, this, [this] { accept(); });
  QObject::connect(m_exit, &QPushButton::clicked, this, [this] { OnBnClickedExit(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_exit);
  buttons->addWidget(m_ok);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->addLayout(top);
  layout->addWidget(m_descriptionPlace);
  layout->addLayout(steps);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // Both buttons are hidden at first: room for them, so the window keeps its size.
  const int buttonRow = m_ok->sizeHint().height();
  setFixedSize(width, layout->sizeHint().height() + buttonRow);
  Redraw();
}

CWelcomeDlg::~CWelcomeDlg() {
  // Dropped by hand first: left to the member order, the thread would go only after the account
  // fields, fonts and pictures declared below it.
  m_thread.reset();
  WipeSecret(m_accountPassword);
}

void CWelcomeDlg::SetTimingsForTest(const WelcomeTimings& timings) { Timings() = timings; }

void CWelcomeDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window can be hidden and shown again; the flag keeps a later show from starting a second
  // set-up.
  if (!m_started) {
    m_started = true;
    StartSetup();
  }
  raise();
  activateWindow();
}

// Runs on the first show and from RestartSetup. The earlier thread is already gone in the second
// case, because both the error path and CancelSetup drop it.
void CWelcomeDlg::StartSetup() {
  m_timers.SetTimer(kStepTimer, Timings().stepMs);
  m_timers.SetTimer(kDotsTimer, Timings().dotsMs);
  m_thread = std::make_unique<CClientStartupThread>(&m_sink, GetServiceInterface(), Timings().firstRequestDelayMs);
  // The target must be set before the thread starts, so that its first message has somewhere to
  // go.
  m_thread->SetNotifyWindow(m_self);
  m_thread->StartThread(0);
}

bool CWelcomeDlg::event(QEvent* event) {
  static const QEvent::Type nextStep = UiMessageEvent::TypeOf(WM_NEXT_STEP);
  static const QEvent::Type askUserPass = UiMessageEvent::TypeOf(WM_ASK_USERPASS);
  static const QEvent::Type askInstallType = UiMessageEvent::TypeOf(WM_ASK_INSTALL_TYPE);
  static const QEvent::Type askWhatToBackup = UiMessageEvent::TypeOf(WM_ASK_WHATTOBACKUP);
  static const QEvent::Type complete = UiMessageEvent::TypeOf(WM_THREAD_COMPLETE);
  static const QEvent::Type stats = UiMessageEvent::TypeOf(WM_BACKUP_STATS_RECVD);
  const QEvent::Type type = event->type();
  // Handled ahead of the check for a running thread, because the link is asked for after the
  // thread was dropped. The event only signals that statistics came; the values are read from the
  // service, and without a service the event is simply used up.
  if (type == stats) {
    BackupStats values;
    if (CQBServiceInterface* service = GetServiceInterface()) {
      service->GetBackupStats(values);
      OnBackupStats(values);
    }
    return true;
  }
  if (type != nextStep && type != askUserPass && type != askInstallType && type != askWhatToBackup &&
      type != complete) {
    return QDialog::event(event);
  }
  // Only what the running set-up asks for.
  if (!m_thread) return true;
  // The cast holds because the test above let through only types that UiMessageEvent::TypeOf gave.
  const intptr_t wParam = static_cast<UiMessageEvent*>(event)->GetWParam();
  if (type == nextStep) OnNextStep(wParam);
  if (type == askUserPass) OnAskUserPass(wParam);
  if (type == askInstallType) OnAskInstallType();
  if (type == askWhatToBackup) OnAskWhatToBackup();
  if (type == complete) OnThreadComplete();
  return true;
}

// A step tick first tries to deliver a waiting account or asks for the link, then advances by one
// step at most. With step 1 shown and target 4, three ticks lead to the end, about 9 seconds at
// 3000 ms, so no step is skipped on screen. A target below the shown step never moves the display
// back.
void CWelcomeDlg::OnTimer(int id) {
  if (id == kStepTimer) {
    CQBServiceInterface* service = GetServiceInterface();
    if (m_accountPending) {
      if (service && service->IsConnected()) SendAccount();
    } else if (m_accountSent && m_serverLink != kServerLinkConnected && service) {
      service->RequestBackupStats(m_self);
    }
    // The last step waits until the service took the account.
    const bool held = m_currentStep + 1 == kDoneStep && m_accountPending;
    // The hold was worked out after the delivery attempt above, so an account taken in this tick
    // lets the last step appear at once.
    if (m_targetStep > m_currentStep && !held) {
      ++m_currentStep;
      m_dots = 0;
      if (m_currentStep == kDoneStep) {
        // The step timer goes on asking how the link stands until the servers are reached.
        if (m_serverLink == kServerLinkConnected) m_timers.KillTimer(kStepTimer);
        m_timers.KillTimer(kDotsTimer);
        m_ok->show();
      }
      Redraw();
    }
  } else if (id == kDotsTimer && !m_busy) {
    // Runs from 1 to 32 and then back to 1; 0 occurs only until the first dots tick after a step
    // change or restart.
    m_dots = m_dots >= kMaxDots ? 1 : m_dots + 1;
    Redraw();
  }
}

void CWelcomeDlg::OnNextStep(intptr_t step) { m_targetStep = static_cast<int>(step); }

// Has its own loop because this question has a third outcome besides an answer and a plain close:
// Cancel, which ends the set-up.
void CWelcomeDlg::OnAskUserPass(intptr_t loginFailed) {
  tbdprintf(TB_INFO, "CWelcomeDlg::OnAskUserPass() asking for the account\n");
  m_busy = true;
  while (!DialogHost::IsQuitting()) {
    CAccountDlg dialog(static_cast<int>(loginFailed), this);
    if (DialogHost::Exec(dialog) == QDialog::Accepted) {
      m_busy = false;
      // Exec runs a nested event loop, in which a completion message can drop the thread while the
      // question is open.
      if (m_thread) {
        m_thread->SetAccountInfo(dialog.GetEmail(), dialog.GetPassword(), dialog.GetFederationKey(),
                                 dialog.GetCreateNew());
      }
      return;
    }
    // Closed without an answer: asked again; cancelled: the set-up ends here.
    if (dialog.IsCancelled()) {
      m_busy = false;
      CancelSetup();
      return;
    }
  }
  m_busy = false;
}

void CWelcomeDlg::CancelSetup() {
  tbdprintf(TB_INFO, "CWelcomeDlg: the user cancelled the account question; the set-up stops\n");
  // With the thread gone, event() discards messages of it that are still queued.
  m_thread.reset();
  // m_result stays kProvisionNone here, so this flag alone tells a cancel from a set-up in
  // progress.
  m_cancelled = true;
  m_timers.KillTimer(kStepTimer);
  m_timers.KillTimer(kDotsTimer);
  m_dots = 0;
  ShowRetryButtons();
}

void CWelcomeDlg::ShowRetryButtons() {
  // This is the button that otherwise says "Done"; RestartSetup gives it back its first text.
  m_ok->setText(QbText(150));
  m_ok->show();
  m_exit->show();
  Redraw();
}

void CWelcomeDlg::OnAskInstallType() {
  tbdprintf(TB_INFO, "CWelcomeDlg::OnAskInstallType() asking for the install type\n");
  AskUntilAnswered<CInstallTypeDlg>(
      m_busy, [this](const CInstallTypeDlg& dialog) {
        if (m_thread) m_thread->SetInstallMode(dialog.GetInstallType());
      },
      this);
}

void CWelcomeDlg::OnAskWhatToBackup() {
  tbdprintf(TB_INFO, "CWelcomeDlg::OnAskWhatToBackup() asking what to back up\n");
  AskUntilAnswered<CScanStartDlg>(
      m_busy, [this](const CScanStartDlg& dialog) {
        if (m_thread) m_thread->SetScanEverything(dialog.GetChoice());
      },
      this);
}

// Needs a live thread, which event() checks before it calls. The results must be copied out before
// the reset, since they belong to the thread object.
void CWelcomeDlg::OnThreadComplete() {
  m_thread->StopThread(false, kStopWaitMs);
  m_result = m_thread->GetResult();
  m_resultText = m_thread->GetResultText();
  m_targetStep = kDoneStep;
  if (m_result != kProvisionNone) {
    m_thread.reset();
    ShowError();
    return;
  }
  m_scanEverything = m_thread->GetScanEverything();
  m_accountEmail = m_thread->GetUserName();
  // Wiped before the assignment, so that no older password is left behind in replaced storage.
  WipeSecret(m_accountPassword);
  m_accountPassword = m_thread->GetPassword();
  m_accountInstallMode = m_thread->GetInstallMode();
  m_thread.reset();
  SendAccount();
}

// Called on completion, on a step tick and on a new welcome. A missing service counts as -1 and is
// treated like a refused send: the account stays pending and the password is kept for the next
// try.
void CWelcomeDlg::SendAccount() {
  CQBServiceInterface* service = GetServiceInterface();
  const int rc = service ? service->SendClientAccountInfo(m_accountEmail, m_accountPassword, m_accountInstallMode,
                                                          m_scanEverything)
                         : -1;
  if (rc == 0) {
    m_accountPending = false;
    m_accountSent = true;
    WipeSecret(m_accountPassword);
    tbdprintf(TB_INFO, "CWelcomeDlg: the account went to the service\n");
    // Answered after the account was taken: the link it tells is the new account's.
    service->RequestBackupStats(m_self);
  } else {
    // Warns only on the first failure, as the step timer may repeat the attempt every few seconds.
    if (!m_accountPending) {
      tbdprintf(TB_WARN, "CWelcomeDlg: the service cannot be reached; the account waits for its next welcome\n");
    }
    m_accountPending = true;
  }
}

void CWelcomeDlg::OnServiceConnected() {
  // Whichever of this and the step tick succeeds first clears the flag, so the other does not send
  // the account again.
  if (m_accountPending) SendAccount();
}

void CWelcomeDlg::OnBackupStats(const BackupStats& stats) {
  // Reports from before the account went out say nothing about its link, and an unchanged link
  // needs no redraw.
  if (!m_accountSent || stats.serverLink == m_serverLink) return;
  m_serverLink = stats.serverLink;
  tbdprintf(TB_INFO, "CWelcomeDlg: the service's link to the backup servers is %d\n", m_serverLink);
  // After the last step the timer runs on just to ask for the link, so it can stop here. Forwarded
  // statistics can still change the text later.
  if (m_currentStep == kDoneStep && m_serverLink == kServerLinkConnected) m_timers.KillTimer(kStepTimer);
  Redraw();
}

void CWelcomeDlg::ShowError() {
  m_timers.KillTimer(kStepTimer);
  m_timers.KillTimer(kDotsTimer);
  // The error line takes the row of step 2, whichever step failed. As this is not kDoneStep,
  // reject() keeps refusing and the header stays the welcome.
  m_currentStep = 2;
  m_dots = 0;
  // Painted before the message box opens, so the window behind it already shows the error.
  Redraw();
  m_busy = true;
  tbdprintf(TB_INFO, "CWelcomeDlg::ShowError() the set-up ended with %d\n", m_result);
  // A cause the code cannot name is said in words, the code after it.
  const QString text = m_resultText.empty()
                           ? QString::asprintf(QbString(149), GetWebHost().c_str(), m_result,
                                               GetProvisionResultName(m_result))
                           : QString::fromStdString(m_resultText) +
                                 QString::asprintf("\n\nError Code=%d %s", m_result, GetProvisionResultName(m_result));
  DialogHost::MessageBox(this, text, QMessageBox::Critical);
  // Only after the box is closed, so a new set-up cannot be started from beneath it.
  ShowRetryButtons();
  m_busy = false;
}

// While a set-up is still under way neither branch applies and the call has no effect.
void CWelcomeDlg::accept() {
  if (IsErrorState() || m_cancelled) {
    RestartSetup();
  } else if (m_currentStep == kDoneStep) {
    QDialog::accept();
  }
}

void CWelcomeDlg::reject() {
  // QDialog's close handling calls reject() and ignores the close event if the window is still
  // visible afterwards, so this one test covers both Escape and the close box.
  if (m_currentStep == kDoneStep) QDialog::reject();
}

// The result and the cancel flag must be cleared before Redraw, because they choose the texts, and
// before StartSetup, which sets both timers again and creates a new thread.
void CWelcomeDlg::RestartSetup() {
  m_ok->setText(QbText(153));
  m_ok->hide();
  m_exit->hide();
  m_currentStep = 0;
  m_dots = 0;
  m_targetStep = 0;
  m_result = kProvisionNone;
  m_resultText.clear();
  m_busy = false;
  m_cancelled = false;
  Redraw();
  StartSetup();
}

// Uses done() directly, since reject() would refuse before the last step.
void CWelcomeDlg::OnBnClickedExit() { done(kExitProgram); }

void CWelcomeDlg::Redraw() {
  // What is painted, for screen readers.
  QStringList lines = {HeaderText().trimmed(), DescriptionText()};
  for (int step = 0; step < kStepCount; ++step) {
    const QString text = StepText(step);
    if (!text.isEmpty()) lines << text;
  }
  setAccessibleDescription(lines.join(QLatin1Char('\n')));
  update();
}

QString CWelcomeDlg::HeaderText() const {
  if (m_currentStep != kDoneStep) return QbText(138);
  return m_serverLink == kServerLinkConnected ? QbText(195) : QString::fromUtf8(kNotConnectedHeader);
}

QString CWelcomeDlg::DescriptionText() const {
  // A cancel comes first because it leaves m_result and m_currentStep as they were, and the text
  // of the interrupted step would show otherwise.
  if (m_cancelled) return QString::fromUtf8(kSetupCancelledText);
  if (!IsErrorState() && m_currentStep == kDoneStep && m_serverLink != kServerLinkConnected) {
    return QString::fromUtf8(m_serverLink == kServerLinkUnreachable ? kServersUnreachableDone : kServersConnectingDone);
  }
  return WithHost(IsErrorState() ? 151 : kDescriptionIds[std::clamp(m_currentStep, 0, kDoneStep)]);
}

// With step 2 current, steps 0 and 1 are checked. At the end all five are, except that the servers
// step waits for a connected link.
bool CWelcomeDlg::IsStepReached(int step) const {
  if (IsErrorState()) return false;
  if (step == kServersStep && m_currentStep == kDoneStep) return m_serverLink == kServerLinkConnected;
  return step < m_currentStep || m_currentStep == kDoneStep;
}

QString CWelcomeDlg::StepText(int step) const {
  if (IsErrorState()) return step == m_currentStep ? QbText(152) : QString();
  QString text = QbText(kFirstStepTextId + step);
  // The dots timer has stopped by now, so a link still being made gets three fixed dots. Before
  // the end, step 2 with m_dots at 3 reads as text 143 followed by " . . .".
  if (step == kServersStep && m_currentStep == kDoneStep && m_serverLink != kServerLinkConnected) {
    return m_serverLink == kServerLinkUnreachable ? text + QString::fromUtf8(kServersStepUnreachable)
                                                  : text + QStringLiteral(" . . .");
  }
  if (step == m_currentStep) text += QStringLiteral(" .").repeated(m_dots);
  return text;
}

void CWelcomeDlg::paintEvent(QPaintEvent*) {
  QPainter screen(this);
  // Declared after screen and so destroyed before it, while the painter it was given is still
  // active.
  COffScrDC offScreen(screen, *this);
  QPainter& painter = offScreen.Painter();
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, Qt::white);
  gradient.setColorAt(1, m_currentStep == kDoneStep ? kDoneBackground : kBackground);
  painter.fillRect(rect(), gradient);
  painter.setPen(kTextColor);
  DrawPicture(painter);
  DrawHeader(painter);
  DrawDescription(painter);
  for (int step = 0; step < kStepCount; ++step) DrawStepLine(painter, step);
}

void CWelcomeDlg::DrawPicture(QPainter& painter) {
  // The areas are direct children of the window, so their geometry is already in the coordinates
  // painted in.
  const QPoint at = m_picturePlace->geometry().topLeft();
  m_picture.DrawTrans(painter, at.x(), at.y());
}

void CWelcomeDlg::DrawHeader(QPainter& painter) {
  painter.setFont(m_headerFont);
  painter.drawText(m_headerPlace->geometry(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, HeaderText());
}

void CWelcomeDlg::DrawDescription(QPainter& painter) {
  painter.setFont(m_boldFont);
  painter.drawText(m_descriptionPlace->geometry(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, DescriptionText());
}

void CWelcomeDlg::DrawStepLine(QPainter& painter, int step) {
  const Step& place = m_steps[step];
  if (IsStepReached(step)) {
    const QRect check = place.check->geometry();
    // Centred in its row: a mark 16 high in a row of 28 starts 6 pixels down.
    m_checkMark.DrawTrans(painter, check.x(), check.y() + (check.height() - m_checkMark.GetHeight()) / 2);
  }
  const QString text = StepText(step);
  if (text.isEmpty()) return;
  // Rows are sized for the bold font, so a line keeps its place when it becomes the current one.
  painter.setFont(step == m_currentStep ? m_boldFont : m_normalFont);
  painter.drawText(place.line->geometry(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}
