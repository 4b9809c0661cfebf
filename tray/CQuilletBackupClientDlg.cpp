/*
 * Acts as the hub between the backup service, the tray icon and the Control Center's pages.
 * Messages, menu commands and timer ticks reach handlers that copy the service's records into
 * m_backupStats, m_settings and m_restoreStats, from which pages, icon and balloons are filled.
 * The user's unapplied edits stay apart in m_changes and are laid over m_settings. Once the
 * service is connected and set up, m_bServiceReady lets the ready timer finish the start. Handlers
 * can be entered again while a dialog runs its event loop, which the m_bIn flags and
 * IsWindowEnabled guard against.
 */
#include "tray/CQuilletBackupClientDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "common/SecretSeal.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "trace/Trace.h"
#include "tray/CAboutDlg.h"
#include "tray/CAskPasswordDlg.h"
#include "tray/CBackupSettingsPropPage.h"
#include "tray/CDlgPropSheet.h"
#include "tray/CFinishedRestoringDlg.h"
#include "tray/CLockedFilesDlg.h"
#include "tray/CNoFilesNagDlg.h"
#include "tray/COptionsPropPage.h"
#include "tray/CRestoreModeNoticeDlg.h"
#include "tray/CRestorePropPage.h"
#include "tray/CServerWarnDlg.h"
#include "tray/CStatusPropPage.h"
#include "tray/CSuspendDlg.h"
#include "tray/CUpgradeNoticeDlg.h"
#include "tray/CWelcomeDlg.h"
#include "tray/ControlCenterEvents.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayClock.h"
#include "tray/TrayEvents.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/TrayText.h"
#include "tray/UpdaterLaunch.h"
#include "tray/WebPages.h"
#include "tray/uiclient/UiMessageNames.h"

namespace {

constexpr int64_t kSecondsPerHour = 3600;
// Repeated status balloons wait for 8 o'clock local time; the first one of a run ignores the hour.
constexpr int kFirstBalloonHour = 8;
// The highest index used with kBalloonDays. The stored CurBTIdx is clamped to it when read and
// stops there when raised.
constexpr int kLastBalloonIndex = 7;
// A first no-files notice comes at the earliest one hour after the very first start.
constexpr int64_t kNoFilesFirstDelayHours = 23;
// The time that makes a waiting upgrade come back at the first timer-5 tick of a run.
constexpr int64_t kUpgradeNoticeAtStart = 1;

QString BalloonTitle() { return QbText(130); }

// "Quillet Backup - <state>."
QString ServiceTip(const char* state) { return QbText(130) + QStringLiteral(" - ") + QString::fromUtf8(state) + QLatin1Char('.'); }

// The menu commands greyed while a modal dialog is open.
constexpr int kTrayCommands[] = {kCmdConfigure,      kCmdDoneRestoring,           kCmdSuspend,
                                 kCmdRestoreFiles,   kCmdViewBackupNotifications, kCmdUpdateSoftware,
                                 kCmdHelp,           kCmdSendFeedback,            kCmdAbout,
                                 kCmdExit};

// Deleting the action also takes it out of its menu. When the command is not found, deleting null
// does nothing.
void RemoveCommand(QMenu& menu, int command) { delete FindMenuCommand(menu, command); }

// Takes both forms, with and without braces; the parsed bytes themselves are not used.
bool IsGuidText(const std::string& text) {
  qb::platform::GuidBytes guid;
  return qb::platform::ParseGuid(text, guid) || qb::platform::ParseBracedGuid(text, guid);
}

}  // namespace

// Fills m_options before m_trayIcon, which moves the tray backend out of it. Members are
// initialised in the order of their declaration, so m_options must stay declared first.
CQuilletBackupClientDlg::CQuilletBackupClientDlg(MainWindowOptions options)
    : m_options(std::move(options)),
      m_trayIcon(kMenuTray, std::move(m_options.trayBackend)),
      m_timers(this, [this](int id) { OnTimer(id); }) {
  setWindowTitle(QbText(197));
  setWindowIcon(LoadQbIcon(kIconApplication));
  // On the very first start no time is stored. Dating it 23 hours back works with the test in
  // DoNoFilesNag, which wants more than 23 whole hours: one hour later the count is 24 and the
  // notice is due.
  if (m_state.LastNoFilesNotice.GetTime() == 0) {
    m_state.LastNoFilesNotice.SetTime(TrayClock::Now() - kNoFilesFirstDelayHours * kSecondsPerHour);
  }
  OnInitDialog();
}

// The goodbye goes out while the service interface still exists, and the published pointer is
// cleared before that interface is freed, so that nothing can fetch a dangling one in between.
CQuilletBackupClientDlg::~CQuilletBackupClientDlg() {
  StorePosition();
  m_timers.KillTimer(kTimerReady);
  if (m_service) m_service->SendGoodbye();
  PublishServiceInterface(nullptr);
  // The pages use the settings record and the sink, which go after this body.
  delete m_sheet;
  m_sheet = nullptr;
  m_service.reset();
}

// The order follows what each step needs: the sink comes before the service and the sheet, which
// are both handed it, and the sheet before SetSettingsReceived, which passes the state on to its
// backup page.
void CQuilletBackupClientDlg::OnInitDialog() {
  m_self = m_sink.AddTarget(this);
  m_service = std::make_unique<CQBServiceInterface>(&m_sink, m_options.service);
  m_service->SetNotifyWindow(m_self);
  PublishServiceInterface(m_service.get());

  m_timers.SetTimer(kTimerReady, m_options.timings.readyMs);

  auto* banner = MakePicture(kBitmapBanner, this);
  m_sheet = new CDlgPropSheet(this, m_settings, m_changes, m_sink);
  m_sheet->setObjectName(QStringLiteral("QBDlgPropSheet"));
  // The record holds the defaults until the service's values arrive.
  SetSettingsReceived(false);
  m_apply = new QPushButton(QStringLiteral("Apply Changes"), this);
  m_apply->setObjectName(QStringLiteral("apply"));
  m_close = new QPushButton(QStringLiteral("Close"), this);
  m_close->setObjectName(QStringLiteral("close"));
  connect(m_apply, &QPushButton::clicked, this, [this] { OnBnClickedBtnApply(); });
  connect(m_close, &QPushButton::clicked, this, [this] { OnBnClickedOk(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_apply);
  buttons->addWidget(m_close);
  // The product's icon and name: the state is the Status page's to tell.
  auto* title = new QLabel(QbText(130), this);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
  titleFont.setBold(true);
  title->setFont(titleFont);
  auto* top = new QHBoxLayout;
  top->addWidget(banner);
  top->addWidget(title);
  top->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(m_sheet, 1);
  layout->addLayout(buttons);
  resize(760, 560);

  // This first request may find no service yet. The settings timer started next repeats it until
  // the values have arrived.
  m_service->RequestBackupSettings(m_self);
  m_timers.SetTimer(kTimerSettings, m_options.timings.settingsMs);
  m_timers.SetTimer(kTimerNotices, m_options.timings.noticesMs);
  m_timers.SetTimer(kTimerStats, m_options.timings.statsShownMs);
  m_timers.SetTimer(kTimerUpgrade, m_options.timings.upgradeMs);

  m_apply->setEnabled(false);
  m_state.tLastUpgradeNotice.SetTime(kUpgradeNoticeAtStart);

  // A 0 stands for no stored position, so both values must be non-zero. A window last left with 0
  // in either of them is placed by the window system.
  const int x = m_state.WindowX.GetValue();
  const int y = m_state.WindowY.GetValue();
  if (x != 0 && y != 0 && CanKeepPosition()) move(x, y);
}

// --- events ---

bool CQuilletBackupClientDlg::event(QEvent* event) {
  // The name picks the handler, and a message with an unknown name is still consumed. Qt frees a
  // posted event once it is delivered, so a handler that keeps the payload must take it out first.
  if (auto* message = dynamic_cast<UiMessageEvent*>(event)) {
    const std::string& name = message->GetName();
    const intptr_t wParam = message->GetWParam();
    if (name == WM_QB_SERVICE_CONNECTED) {
      OnServiceConnected();
    } else if (name == WM_QB_SERVICE_DISCONNECTED) {
      OnServiceDisconnected();
    } else if (name == WM_BACKUP_STATS_RECVD) {
      OnBackupStatsRecvd();
    } else if (name == WM_BACKUP_SETTINGS_RECVD) {
      OnBackupSettingsRecvd();
    } else if (name == WM_RESTORE_STATS_RECVD) {
      OnRestoreStatsRecvd();
    } else if (name == WM_UPGRADE_READY) {
      OnUpgradeReady(static_cast<int>(wParam));
    } else if (name == WM_CLIENT_DO_UPGRADE) {
      OnClientDoUpgrade(static_cast<int32_t>(wParam));
    } else if (name == WM_RESTORE_FILE_ERROR) {
      // Ownership moves in two steps: TakePayload hands it to this pointer, and release gives it
      // up only once the cast has succeeded. A payload of another type is freed at the end of the
      // block.
      std::unique_ptr<UiPayload> payload = message->TakePayload();
      auto* error = dynamic_cast<CRestoreErrorInfo*>(payload.get());
      if (error) {
        payload.release();
        OnRestoreFileError(std::unique_ptr<CRestoreErrorInfo>(error));
      }
    } else if (name == WM_BALLOON_TO_USER) {
      if (auto* text = dynamic_cast<UiTextPayload*>(message->GetPayload())) OnBalloonToUser(text->GetText());
    } else if (name == WM_ASK_CLIENT_ACCOUNT_INFO) {
      OnAskClientAccountInfo();
    } else if (name == WM_CLOSE_CLIENT || name == WM_SHUTDOWN_CLIENT_APPLICATION) {
      PostQuitMessage(0);
    } else if (name == WM_ENABLE_APPLY_BTN) {
      OnEnableApplyBtn(wParam != 0);
    } else if (name == WM_STARTMENU_LAUNCH) {
      OnStartMenuLaunch();
    }
    return true;
  }
  // The type check is what makes the static_cast valid; the tray menu's event below is treated in
  // the same way.
  if (event->type() == CommandEvent::EventType()) {
    OnCommand(static_cast<CommandEvent*>(event)->GetCommand());
    return true;
  }
  if (event->type() == TrayMenuEvent::EventType()) {
    if (QMenu* menu = static_cast<TrayMenuEvent*>(event)->GetMenu()) OnPreDisplayTrayMenu(*menu);
    return true;
  }
  return QWidget::event(event);
}

// The close is refused and handled like the Close button: the window hides, after the question
// about unapplied changes, and the program goes on.
void CQuilletBackupClientDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  OnBnClickedOk();
}

// Escape and Enter both act as the Close button. Enter does not apply changes directly; it leads
// to the same question about them.
void CQuilletBackupClientDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnBnClickedOk();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void CQuilletBackupClientDlg::OnCommand(int command) {
  switch (command) {
    case kCmdConfigure:
      // Traces name the tray CQuilletBackupClient and CQuilletBackupTrayApp too, as the log
      // always has.
      tbdprintf(TB_INFO, "CQuilletBackupClient::OnTraypopupConfigurequilletbackup()\n");
      // OnStartMenuLaunch comes through here as well, so a second start of the program and the
      // menu command open the same page.
      OpenControlCenter(IsRestoreMode() ? CDlgPropSheet::kRestorePage : CDlgPropSheet::kStatusPage);
      break;
    case kCmdDoneRestoring:
      DoDoneRestoring();
      break;
    case kCmdSuspend:
      OnTraypopupSuspend();
      break;
    case kCmdRestoreFiles:
      tbdprintf(TB_INFO, "CQuilletBackupClient::OnTraypopupRestorefiles()\n");
      OpenControlCenter(CDlgPropSheet::kRestorePage);
      break;
    case kCmdViewBackupNotifications:
      OnTraypopupViewBackupNotifications();
      break;
    case kCmdUpdateSoftware:
      DoUpgradeNotify();
      break;
    case kCmdHelp:
      OnTraypopupHelp();
      break;
    case kCmdSendFeedback:
      OnTraypopupSendFeedback();
      break;
    case kCmdAbout:
      OnTraypopupAbout();
      break;
    case kCmdExit:
      OnTraypopupExit();
      break;
    default:
      break;
  }
}

// Serves all timers of the window. The ready and settings timers are killed here once their goal
// is reached, while the other three go on ticking. Cases that open a dialog return only when it
// has closed, and other ticks can come in meanwhile.
void CQuilletBackupClientDlg::OnTimer(int id) {
  switch (id) {
    case kTimerReady:
      if (!m_bServiceReady) {
        if (!m_bReadyWaitTraced) {
          tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnTimer() service not ready yet: no window\n");
          m_bReadyWaitTraced = true;
        }
        // Without a service the icon says so, rather than nothing at all.
        if (!m_bTrayIconReady && m_service->IsConnected() == 0) {
          // The icon is set up early here, and OnServiceDisconnected gives it the warning state.
          // Once the service is ready, the InitTrayIcon call below only refreshes it.
          InitTrayIcon();
          OnServiceDisconnected();
        }
        break;
      }
      InitTrayIcon();
      // Killed before the notice opens: a tick arriving in the dialog's event loop would otherwise
      // run these steps a second time.
      m_timers.KillTimer(kTimerReady);
      if (m_options.showWhenReady) {
        tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnTimer() showing the Control Center (-show)\n");
        m_bShown = true;
        show();
      }
      if (IsRestoreMode()) {
        if (IsWindowEnabled()) {
          tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnTimer() displaying RestoreModeNoticeDlg\n");
          CRestoreModeNoticeDlg notice(this);
          DialogHost::Exec(notice);
        }
        m_sheet->SetActivePage(CDlgPropSheet::kRestorePage);
        m_bShown = true;
        show();
      }
      break;
    case kTimerSettings:
      // OnServiceConnected clears the flag and starts this timer again, so a restarted service is
      // asked until it answers too.
      if (m_bSettingsReceived) {
        m_timers.KillTimer(kTimerSettings);
      } else {
        m_service->RequestBackupSettings(m_self);
      }
      break;
    case kTimerStats:
      RequestStats();
      // The interval depends on whether the Control Center is shown, and the timer is set anew
      // only when that has changed. The change is noticed at a tick, so after the window opens the
      // rest of one hidden interval still runs out.
      if (m_bShown != m_bTimer2Shown) {
        m_timers.SetTimer(kTimerStats, m_bShown ? m_options.timings.statsShownMs : m_options.timings.statsHiddenMs);
        m_bTimer2Shown = m_bShown;
      }
      break;
    case kTimerNotices:
      // The balloon comes first because the two checks after it may open a dialog, which would
      // hold it back until the dialog closes.
      ShowStatusBalloon();
      CheckBackupAlert();
      DoNoFilesNag();
      break;
    case kTimerUpgrade:
      // Whole minutes since the last notice must exceed the interval: with 60 stored, the notice
      // returns at minute 61. OnInitDialog sets the last notice to time 1, so for a pending
      // upgrade the difference is huge at the first tick.
      if (m_state.bUpgradePending.GetValue() == 1 &&
          (TrayClock::Now() - m_state.tLastUpgradeNotice.GetTime()) / 60 >
              m_state.UpgradeNoticeIntervalMinutes.GetValue()) {
        DoUpgradeNotify();
      }
      break;
    default:
      break;
  }
}

// Runs up to twice, early when there is no service and again once it is ready. The first call
// records the icon and tip it sets in m_nCurrentIconId and m_strCurrentTip, against which
// UpdateTrayIcon compares.
void CQuilletBackupClientDlg::InitTrayIcon() {
  if (m_bTrayIconReady) {
    UpdateTrayIcon();
    return;
  }
  m_trayIcon.SetNotifyWindow(this, kTrayCallbackMessage);
  m_bTrayIconReady = true;
  m_nCurrentIconId = kIconNormal;
  m_strCurrentTip = QbText(130);
  m_trayIcon.SetIcon(LoadQbIcon(kIconNormal), m_strCurrentTip);
  m_trayIcon.SetMenuWindow(this);
}

// A clock given in the options takes precedence. The monotonic clock keeps a change of the system
// time from making the service look silent.
uint64_t CQuilletBackupClientDlg::NowMs() const {
  return m_options.tickMs ? m_options.tickMs() : qb::platform::MonotonicMs();
}

// m_statsAskedMs holds the time of the first unanswered request, m_statsResentMs that of the
// latest. Taking a period of 30000 ms and a request at 0: the first tick from 30000 on marks the
// service as not responding and asks again, and the next repeat is due at 60000, while the silence
// is still counted from 0.
void CQuilletBackupClientDlg::RequestStats() {
  const uint64_t now = NowMs();
  const auto period = static_cast<uint64_t>(m_options.timings.notRespondingMs);
  if (m_bStatsAsked) {
    if (now - m_statsAskedMs < period) return;
    if (!m_bNotResponding && m_service->IsConnected()) {
      tbdprintf(TB_WARN, "CQuilletBackupClientDlg::RequestStats() no answer from the service for %llu ms: not responding\n",
                static_cast<unsigned long long>(now - m_statsAskedMs));
      m_bNotResponding = true;
      ShowServiceState();
    }
    // Once a period the request goes again, in case its answer was lost.
    if (now - m_statsResentMs < period) return;
  }
  // A request that could not be sent leaves the marks as they were, so the next tick tries again
  // and the measured silence is not cut short.
  if (m_service->RequestBackupStats(m_self) != 0) return;
  m_service->RequestRestoreStats(m_self);
  if (!m_bStatsAsked) m_statsAskedMs = now;
  m_bStatsAsked = true;
  m_statsResentMs = now;
}

// The order matters: without a connection the other flags say nothing current, and what a silent
// service last said about the servers may be stale. The server link counts only after the first
// statistics.
ServiceState CQuilletBackupClientDlg::GetServiceState() const {
  if (m_service->IsConnected() == 0) return ServiceState::kNotRunning;
  if (m_bNotResponding) return ServiceState::kNotResponding;
  if (m_bStatsReceived && m_backupStats.serverLink == kServerLinkUnreachable) return ServiceState::kServersUnreachable;
  return ServiceState::kRunning;
}

void CQuilletBackupClientDlg::ShowServiceState() {
  m_sheet->GetStatusPage().SetServiceState(GetServiceState());
  UpdateTrayIcon();
}

// True while no modal dialog is open, whatever the window's own enabled state. Handlers about to
// open a dialog ask this first, so that dialogs do not pile up.
bool CQuilletBackupClientDlg::IsWindowEnabled() { return QApplication::activeModalWidget() == nullptr; }

bool CQuilletBackupClientDlg::IsRestoreMode() const { return m_service->GetInstallMode() == kInstallModeRestore; }

// Bit 0 of the stored flags marks the upgrade as required: a value of 3 counts, a value of 2 does
// not. It matters only while an upgrade is pending.
bool CQuilletBackupClientDlg::IsUpgradeRequiredPending() const {
  return m_state.bUpgradePending.GetValue() == 1 && (m_state.bUpgradeRequired.GetValue() & 1) != 0;
}

// Unreachable servers outrank a suspension, so a suspended backup shows the server state until the
// servers can be reached again.
QString CQuilletBackupClientDlg::StateText() const {
  if (GetServiceState() == ServiceState::kServersUnreachable) return QString::fromUtf8(kServersUnreachableState);
  return QbText(m_settings.bSuspended ? 114 : 113);
}

// Asks for the end of the program but does not leave the calling handler, so callers with more
// code after it must return themselves.
void CQuilletBackupClientDlg::PostQuitMessage(int code) {
  if (m_options.quit) {
    m_options.quit(code);
  } else {
    DialogHost::QuitProgram(code);
  }
}

// --- the service ---

void CQuilletBackupClientDlg::OnServiceConnected() {
  // The service takes the tray's process id from an administrator only and answers anyone
  // else with a refusal.
  if (IsServiceAdmin()) m_service->NotifyClientPID();
  // A service (re)started may hold other settings than the last one: the pages show its own.
  SetSettingsReceived(false);
  // The timer has to start again with the request, because it was killed when the last service's
  // settings came.
  m_service->RequestBackupSettings(m_self);
  m_timers.SetTimer(kTimerSettings, m_options.timings.settingsMs);
  m_bStatsAsked = false;
  m_bNotResponding = false;
  std::string guid;
  // The service's GUID names a file: only GUID text is taken.
  if (m_options.setDumpName && m_service->GetServiceGuid(guid) == 0 && IsGuidText(guid)) {
    m_options.setDumpName(guid + ".dmp");
  }
  ShowServiceState();
  if (m_welcome) {
    // The wizard this handler opened still runs: it hears of the welcome, no second one opens.
    m_welcome->OnServiceConnected();
    return;
  }
  // The wizard runs inside this handler. If m_bServiceReady is still false after RunWelcome, the
  // program is ending, and the server warning must not open.
  if (m_service->GetAccountProvisioned()) {
    m_bServiceReady = true;
  } else {
    RunWelcome();
    if (!m_bServiceReady) return;
  }
  ShowServerWarning();
  ApplyInstallModeTitle();
}

// Runs at each connection that gets this far, so without the stored tick a server system warns
// again whenever the service comes back.
void CQuilletBackupClientDlg::ShowServerWarning() {
  if (m_state.NoShowServerWarnDlg.GetValue() != 0 || !qb::platform::IsServerInstallation()) return;
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceConnected()  Displaying CServerWarnDlg SERVER OS\n");
  CServerWarnDlg warning(this);
  DialogHost::Exec(warning);
  if (warning.GetDontShowAgain()) m_state.NoShowServerWarnDlg.SetValue(1);
}

void CQuilletBackupClientDlg::OnServiceDisconnected() {
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceDisconnected() the backup service cannot be reached\n");
  m_bStatsAsked = false;
  m_bNotResponding = false;
  // What the service held may change before it comes back.
  SetSettingsReceived(false);
  // No restore is known to run while the service is away; it tells again once it is back.
  m_restoreStats = RestoreStats();
  // With the old count of files left gone, the next restore statistics cannot look like the end of
  // a restore and raise a balloon for it.
  m_sheet->GetRestorePage().SetRestoreStats(m_restoreStats);
  ShowServiceState();
}

// Sets m_bServiceReady unless the program is to end, which happens for a user who is not an
// administrator, on the wizard's exit choice and when the program quits behind the wizard.
void CQuilletBackupClientDlg::RunWelcome() {
  // The service takes an account only from an admin and answers no one else: a set-up run by
  // anyone else would end in success with nothing stored.
  if (!IsServiceAdmin()) {
    tbdprintf(TB_WARN, "CQuilletBackupClientDlg::OnServiceConnected() not set up, and this user may not set it up\n");
    DialogHost::MessageBox(this, QString::fromUtf8(kNotSetUpText), QMessageBox::Information);
    PostQuitMessage(0);
    return;
  }
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceConnected()  Displaying WELCOME dlg\n");
  CWelcomeDlg welcome(m_sink, this);
  // Points to a dialog on this function's stack, so it is set only while that dialog runs.
  // Meanwhile OnServiceConnected and OnBackupStatsRecvd pass their news on to it.
  m_welcome = &welcome;
  const int rc = DialogHost::Exec(welcome);
  m_welcome = nullptr;
  if (rc == CWelcomeDlg::kExitProgram) {
    PostQuitMessage(CWelcomeDlg::kExitProgram);
    return;
  }
  // The program ends while the set-up still runs: nothing more opens.
  if (DialogHost::IsQuitting()) return;
  // The result decides only about the web page: 0 opens one of two articles, by the choice made in
  // the wizard. The settings are then asked for again, since the set-up may have changed them.
  if (welcome.GetResult() == 0) {
    if (welcome.GetScanEverything()) {
      tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceConnected()  Displaying BACKUP ALL web page\n");
      OpenUrl(GetShowArticleUrl(kArticleBackupAll));
    } else {
      tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceConnected()  Displaying LET ME CHOOSE web page\n");
      OpenUrl(GetShowArticleUrl(kArticleLetMeChoose));
    }
  }
  m_service->RequestBackupSettings(m_self);
  m_bServiceReady = true;
}

void CQuilletBackupClientDlg::ApplyInstallModeTitle() {
  if (IsRestoreMode()) {
    setWindowTitle(QbText(198));
    // Restore mode is switched on here and not off; DoDoneRestoring turns the sheet and the title
    // back.
    m_sheet->SetRestoreMode(true);
    tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnServiceConnected() LAUNCHING IN INSTALL MODE **\n");
  } else {
    setWindowTitle(QbText(197));
  }
}

void CQuilletBackupClientDlg::OnBackupStatsRecvd() {
  // Kept aside because GetBackupStats overwrites the record; the comparisons below need the values
  // from before.
  const int32_t oldSuspended = m_backupStats.suspended;
  const int32_t oldLink = m_backupStats.serverLink;
  m_service->GetBackupStats(m_backupStats);
  m_sheet->GetStatusPage().SetBackupStats(m_backupStats);
  // A suspension or resumption made by the service reaches the pages.
  if (m_backupStats.suspended != oldSuspended) m_service->RequestBackupSettings(m_self);
  if (m_bNotResponding) tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnBackupStatsRecvd() the service answers again\n");
  // Traced on the change only, so a lasting outage gives one line and not one for each answer.
  if (m_backupStats.serverLink != oldLink && m_backupStats.serverLink == kServerLinkUnreachable) {
    tbdprintf(TB_WARN, "CQuilletBackupClientDlg::OnBackupStatsRecvd() the service cannot reach the backup servers\n");
  }
  // An answer ends the silence that RequestStats measures, and the next tick sends a fresh
  // request. The flags must be set before ShowServiceState, which works out the state from them.
  m_bStatsAsked = false;
  m_bNotResponding = false;
  m_bStatsReceived = true;
  if (m_welcome) m_welcome->OnBackupStats(m_backupStats);
  ShowServiceState();
}

// New values go into m_settings first, then the pages' edits into m_changes, and only then are the
// pages refilled; refilling earlier would wipe the edits. If the page showed 3 alert days, the
// user chose 7 and the service now sends 5, then m_settings holds 5 and the page still shows 7.
void CQuilletBackupClientDlg::OnBackupSettingsRecvd() {
  m_service->GetSettings(m_settings);
  SetSettingsReceived(true);
  // Changes the user has not applied stay, over the values that came; a click whose notice to
  // enable Apply is still queued counts too, so the pages are asked, not the button.
  m_sheet->GetOptionsPage().NoteChanges(m_changes);
  m_sheet->GetBackupSettingsPage().NoteChanges(m_changes);
  ShowSettings();
  m_sheet->GetStatusPage().update();
}

// The flag also decides whether SendSettingsToService may send and whether the settings timer goes
// on asking.
void CQuilletBackupClientDlg::SetSettingsReceived(bool received) {
  m_bSettingsReceived = received;
  m_sheet->GetBackupSettingsPage().SetSettingsKnown(received);
}

// Refilling also resets what each page compares its controls with, so the edits must already be in
// m_changes when this is called.
void CQuilletBackupClientDlg::ShowSettings() {
  const UserSettings shown = m_changes.LaidOver(m_settings);
  m_sheet->GetOptionsPage().SetSettings(shown);
  m_sheet->GetBackupSettingsPage().SetSettings(shown);
}

// Works on a copy, so asking what is pending leaves m_changes as it was. That lets
// OnEnableApplyBtn ask at every notice, while the edits are kept for good only when settings
// arrive.
CSettingsChanges CQuilletBackupClientDlg::PendingChanges() {
  CSettingsChanges pending = m_changes;
  m_sheet->GetBackupSettingsPage().NoteDialogEdits(pending);
  m_sheet->GetOptionsPage().NoteChanges(pending);
  m_sheet->GetBackupSettingsPage().NoteChanges(pending);
  return pending;
}

void CQuilletBackupClientDlg::OnEnableApplyBtn(bool) {
  // Whatever the notice says, Apply is lit while the pages hold values other than the
  // service's: a choice changed and changed back leaves nothing to apply.
  m_apply->setEnabled(PendingChanges().LaidOver(m_settings) != m_settings);
}

void CQuilletBackupClientDlg::OnStartMenuLaunch() { OnCommand(kCmdConfigure); }

// showNormal brings a minimised window back, and raise with activateWindow puts it before the
// others. m_bShown makes the next statistics tick change to the interval for a shown window.
void CQuilletBackupClientDlg::OpenControlCenter(int page) {
  m_sheet->SetActivePage(page);
  m_bShown = true;
  show();
  showNormal();
  raise();
  activateWindow();
}

// --- settings ---

int CQuilletBackupClientDlg::SendSettingsToService(const UserSettings* record) {
  if (!m_service) {
    tbdprintf(TB_INFO, "CQuilletBackupClientDlg::SendSettingsToService() NO SERVICE\n");
    return -1;
  }
  // Before the service's own settings arrived, a record would send values nobody chose.
  if (!m_bSettingsReceived) {
    tbdprintf(TB_WARN, "CQuilletBackupClientDlg::SendSettingsToService() the service's settings have not arrived: not sending\n");
    ShowServiceUnreachable(this);
    return -1;
  }
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::SendSettingsToService() Sending settings...\n");
  // A null record sends m_settings itself. Callers that pass a record copy it into m_settings only
  // when this returns 0, so m_settings keeps to what the service took.
  const int rc = m_service->SendBackupSettings(record ? *record : m_settings);
  // The user is told here, so a caller needs no message of its own for a failed request.
  if (rc != 0) ShowServiceUnreachable(this);
  return rc;
}

void CQuilletBackupClientDlg::OnBnClickedBtnApply() {
  tbdprintf(TB_INFO, "CQuilletBackupClient::OnBnClickedBtnApply()\n");
  // Only what the user changed goes, laid over the service's latest values; a refused request
  // leaves the record and the changes as they were.
  const CSettingsChanges changes = PendingChanges();
  UserSettings record = changes.LaidOver(m_settings);
  const bool advanced = record.BackupType == 3 || record.BackupType == 4;
  // Within types 3 and 4 a changed AdvBackupType decides: a record of type 3 whose AdvBackupType
  // the user changed to 4 goes out with BackupType 4.
  if (advanced && changes.Has(&UserSettings::AdvBackupType)) record.BackupType = record.AdvBackupType;
  // Automatic backup chosen now: files wait the automatic ten minutes.
  if (!advanced && changes.Has(&UserSettings::BackupType)) record.FileDebounceTime = 10;
  if (SendSettingsToService(&record) == 0) {
    // Done only after the request succeeded: the record becomes the known state, the changes are
    // dropped, and the refilled pages compare later edits with the new values.
    m_settings = record;
    m_changes.Clear();
    ShowSettings();
    m_apply->setEnabled(false);
  }
}

// Asked before the window hides and before the program exits. Yes applies the changes, No drops
// them, and Cancel returns false, on which both callers stop. On true the sheet is back on the
// Status page for the next opening.
bool CQuilletBackupClientDlg::CheckApplyStateAndWarn() {
  if (m_apply->isEnabled()) {
    tbdprintf(TB_INFO, "CQuilletBackupClient::CheckApplyStateAndWarn() warning for apply\n");
    const int answer = DialogHost::MessageBox(this, QbText(126), QMessageBox::Warning,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Yes) {
      OnBnClickedBtnApply();
      tbdprintf(TB_INFO, "CQuilletBackupClient::CheckApplyStateAndWarn() applying...\n");
    } else if (answer == QMessageBox::No) {
      // The pages show the service's values at once, also when it cannot be asked again.
      m_changes.Clear();
      ShowSettings();
      m_service->RequestBackupSettings(m_self);
      m_apply->setEnabled(false);
      tbdprintf(TB_INFO, "CQuilletBackupClient::CheckApplyStateAndWarn() NOT applying\n");
    } else {
      tbdprintf(TB_INFO, "CQuilletBackupClient::CheckApplyStateAndWarn() cancelled: back to the window\n");
      return false;
    }
  }
  m_sheet->SetActivePage(CDlgPropSheet::kStatusPage);
  return true;
}

void CQuilletBackupClientDlg::OnBnClickedOk() {
  if (!CheckApplyStateAndWarn()) return;
  m_bShown = false;
  hide();
}

void CQuilletBackupClientDlg::OnTraypopupSuspend() {
  // The edit is made on a copy, so a failed request leaves m_settings and what the menu and pages
  // show from it unchanged.
  UserSettings record = m_settings;
  if (record.bSuspended) {
    record.bSuspended = 0;
    tbdprintf(TB_INFO, "CQuilletBackupClient::OnTraypopupSUspend - RESUMING()\n");
    if (SendSettingsToService(&record) != 0) return;
    m_settings = record;
    DialogHost::MessageBox(this, QbText(128), QMessageBox::Information);
  } else {
    tbdprintf(TB_INFO, "CQuilletBackupTrayApp:: Displaying Suspend Dlg\n");
    CSuspendDlg dialog(this);
    if (DialogHost::Exec(dialog) != QDialog::Accepted) return;
    const int hours = dialog.GetHours();
    tbdprintf(TB_INFO, "CQuilletBackupTrayApp:: User Suspending %d hours\n", hours);
    record.bSuspended = 1;
    // A pause of 3 hours sets the resume time 10800 seconds from now.
    record.ResumeTime = TrayClock::Now() + hours * kSecondsPerHour;
    if (SendSettingsToService(&record) != 0) return;
    m_settings = record;
  }
  m_sheet->GetStatusPage().update();
}

// --- menu commands ---

void CQuilletBackupClientDlg::OnTraypopupViewBackupNotifications() { ShowFailedFilesNotice(); }

// Used by the menu and by CheckBackupAlert. The flag keeps a call that comes in through the
// dialog's event loop from opening a second one.
void CQuilletBackupClientDlg::ShowFailedFilesNotice() {
  if (m_bInLockedFilesDlg) return;
  m_bInLockedFilesDlg = true;
  CLockedFilesDlg dialog(this);
  DialogHost::Exec(dialog);
  m_bInLockedFilesDlg = false;
}

void CQuilletBackupClientDlg::TellAddress(const char* lead, const std::string& address) {
  // The address on a line of its own, never broken, so that it reads and copies whole.
  const QString shown = QString::fromStdString(address);
  DialogHost::MessageBox(this, QString::fromUtf8(lead) + QStringLiteral("\n\n") + shown, QMessageBox::Information,
                         QMessageBox::Ok, shown);
}

void CQuilletBackupClientDlg::OnTraypopupHelp() {
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnTraypopupHelp()\n");
  const std::string url = GetHelpUrl();
  // When nothing could open the page, the user gets the address as text instead, so the command
  // does not end in silence.
  if (OpenUrl(url)) return;
  tbdprintf(TB_WARN, "CQuilletBackupClientDlg::OnTraypopupHelp() no browser opened %s\n", url.c_str());
  TellAddress("No web browser could be opened for the help. It is at:", url);
}

void CQuilletBackupClientDlg::OnTraypopupSendFeedback() {
  const std::string address = m_state.FeedbackAddress.GetValue();
  // The address is a path of the mailto address, so nothing in it can add other fields.
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(QString::fromStdString(address));
  url.setQuery(QStringLiteral("subject=Feedback"));
  if (OpenUrl(url.toString(QUrl::FullyEncoded).toStdString())) return;
  tbdprintf(TB_WARN, "CQuilletBackupClientDlg::OnTraypopupSendFeedback() no mail program opened for %s\n",
            address.c_str());
  TellAddress("No mail program could be opened for the feedback. Please write to:", address);
}

void CQuilletBackupClientDlg::OnTraypopupAbout() {
  if (!IsWindowEnabled()) return;
  CAboutDlg about(this);
  DialogHost::Exec(about);
}

void CQuilletBackupClientDlg::OnTraypopupExit() {
  // Cancel in the question about changes cancels the exit as well.
  if (!CheckApplyStateAndWarn()) return;
  tbdprintf(TB_INFO, "CQuilletBackupClient::OnTraypopupExit()\n");
  PostQuitMessage(0);
}

// Fits the menu to the current state just before it is displayed. Some commands are deleted, not
// hidden, so a menu passed in a second time would lack them even if they applied again.
void CQuilletBackupClientDlg::OnPreDisplayTrayMenu(QMenu& menu) {
  if (!IsWindowEnabled()) {
    // Commands such as Exit and Suspend would act behind the open dialog. The rest of the fitting
    // is skipped, as nothing in the list can be chosen anyway.
    for (int command : kTrayCommands) {
      if (QAction* action = FindMenuCommand(menu, command)) action->setEnabled(false);
    }
    return;
  }
  if (IsRestoreMode()) {
    for (int command : {kCmdSuspend, kCmdViewBackupNotifications}) {
      if (QAction* action = FindMenuCommand(menu, command)) action->setEnabled(false);
    }
  } else {
    RemoveCommand(menu, kCmdDoneRestoring);
  }
  if (m_settings.bSuspended) {
    if (QAction* action = FindMenuCommand(menu, kCmdSuspend)) action->setText(QbText(127));
  }
  if (m_backupStats.failedFiles == 0) RemoveCommand(menu, kCmdViewBackupNotifications);
  if (m_state.bUpgradePending.GetValue() == 0) RemoveCommand(menu, kCmdUpdateSoftware);
  // Pausing, resuming, upgrading and ending restore mode are the service's admin-only requests.
  if (!IsServiceAdmin()) {
    menu.setToolTipsVisible(true);
    for (int command : {kCmdSuspend, kCmdUpdateSoftware, kCmdDoneRestoring}) {
      // A command may be missing here because it was removed above, for example the software
      // update when none is pending.
      if (QAction* action = FindMenuCommand(menu, command)) {
        action->setEnabled(false);
        action->setToolTip(QString::fromUtf8(kAdminOnlyTip));
      }
    }
  }
}

// --- status and reminders ---

void CQuilletBackupClientDlg::UpdateTrayIcon() {
  const int percent = PercentBackedUp(m_backupStats);
  const ServiceState state = GetServiceState();
  int icon;
  QString tip;
  // The first state that matches wins: a service that is away, one that is silent, a required
  // upgrade, restore mode, and last the state of the backup itself.
  if (state == ServiceState::kNotRunning) {
    icon = kIconWarning;
    tip = ServiceTip(kServiceNotRunningState);
  } else if (state == ServiceState::kNotResponding) {
    icon = kIconWarning;
    tip = ServiceTip(kServiceNotRespondingState);
  } else if (IsUpgradeRequiredPending()) {
    icon = kIconWarning;
    tip = QbText(177);
  } else if (IsRestoreMode()) {
    icon = kIconBusy;
    tip = QbText(200);
  } else {
    // Failed files outrank waiting ones: with 2 failed and 10 ready to go the warning icon shows,
    // not the busy one.
    if (m_backupStats.failedFiles || state == ServiceState::kServersUnreachable) {
      icon = kIconWarning;
    } else {
      icon = m_backupStats.pendingReady != 0 ? kIconBusy : kIconNormal;
    }
    if (IsFirstWalk(m_backupStats)) {
      // As the Status page says it: the share of what was found so far is no share of the whole.
      tip = QStringLiteral("Quillet Backup - Status: %1 (%2)").arg(StateText(), QString::fromUtf8(kStillLookingText));
    } else {
      tip = QString::asprintf(QbString(107), StateText().toUtf8().constData(), percent);
    }
    // Kept for ShowStatusBalloon, which runs on another timer. The states handled above leave the
    // last value standing.
    m_nPercentBackedUp = percent;
  }
  // Before the icon is set up, nothing is shown: the state is shown once it is.
  if (!m_bTrayIconReady) return;
  // This runs at every statistics answer, so an unchanged icon and tip are not set again.
  if (icon == m_nCurrentIconId && tip == m_strCurrentTip) return;
  m_trayIcon.SetIcon(LoadQbIcon(icon), tip);
  m_nCurrentIconId = icon;
  m_strCurrentTip = tip;
}

void CQuilletBackupClientDlg::ShowStatusBalloon() {
  bool due = false;
  // The first call of a run shows a balloon whatever the hour and however recent the last one was;
  // later ones need the waiting time and the hour below.
  if (!m_bFirstBalloonDone) {
    due = true;
    m_bFirstBalloonDone = true;
  }
  // The stored step is used as an index, so it is brought into range first: 12 becomes 7, and -1
  // becomes 0.
  const int index = std::clamp(m_state.CurBTIdx.GetValue(), 0, kLastBalloonIndex);
  const int64_t hours = (TrayClock::Now() - m_state.LastBalloonTime.GetTime()) / kSecondsPerHour;
  // Whole hours are compared: a step of 2 days gives 47 as the limit, so the balloon is due once
  // 48 full hours have passed.
  if (hours > kBalloonDays[index] * 24 - 1 && TrayClock::LocalHour() >= kFirstBalloonHour) due = true;
  if (!due) return;
  QString text;
  const ServiceState state = GetServiceState();
  if (state == ServiceState::kNotRunning) {
    text = QString::fromUtf8(kServiceNotRunningState) + QStringLiteral(".\n") + QString::fromUtf8(kStartServiceHint);
  } else if (state == ServiceState::kNotResponding) {
    text = QString::fromUtf8(kServiceNotRespondingState) + QStringLiteral(".\n") + QString::fromUtf8(kServiceNotRespondingHint);
  } else if (IsUpgradeRequiredPending()) {
    text = QbText(180);
  } else {
    // Before the first statistics the percent is not known yet: 0, never -1.
    text = QString::asprintf(QbString(131), StateText().toUtf8().constData(),
                             m_backupStats.files - m_backupStats.pendingReady, std::max(m_nPercentBackedUp, 0));
    // Puts the still-looking text in place of the last line. Adding 1 to lastIndexOf keeps
    // everything up to and including the last line break; with no line break that is 0, and the
    // whole text is replaced.
    if (IsFirstWalk(m_backupStats)) text = text.left(text.lastIndexOf(QLatin1Char('\n')) + 1) + QString::fromUtf8(kStillLookingText);
    if (state == ServiceState::kServersUnreachable) text += QLatin1Char('\n') + QString::fromUtf8(kServersUnreachableHint);
  }
  m_trayIcon.ShowBalloon(text, BalloonTitle(), kBalloonMs, kBalloonFlags);
  m_state.LastBalloonTime.SetTime(TrayClock::Now());
  // Each balloon moves the step on by one, the first of a run included. From index 7 on, the last
  // waiting time repeats.
  m_state.CurBTIdx.SetValue(std::min(index + 1, kLastBalloonIndex));
}

void CQuilletBackupClientDlg::CheckBackupAlert() {
  const int64_t now = TrayClock::Now();
  // While no file has failed the start of the wait moves along with the clock, so the days before
  // the alert count from the last check without failures.
  if (m_backupStats.failedFiles == 0) {
    m_state.LastErrorDlg.SetTime(now);
    return;
  }
  if (m_state.LastErrorDlg.GetTime() == 0) m_state.LastErrorDlg.SetTime(now);
  if (m_settings.bAlertAfterNDays == 0) return;
  const int64_t hours = (now - m_state.LastErrorDlg.GetTime()) / kSecondsPerHour;
  // The hours must exceed the limit: 2 alert days give 48, so the alert comes at 49 whole hours.
  if (hours <= static_cast<int64_t>(m_settings.AlertDays) * 24) return;
  // Not now: the next tick tries again.
  if (m_bInLockedFilesDlg || !IsWindowEnabled()) return;
  // Set before the dialog opens, so the wait for the next alert counts from this opening and not
  // from when the user closes it.
  m_state.LastErrorDlg.SetTime(now);
  ShowFailedFilesNotice();
}

void CQuilletBackupClientDlg::DoNoFilesNag() {
  // The count of files is taken as a sign of an empty selection only once statistics have arrived;
  // before that it has no meaning.
  if (m_bInNoFilesDlg || !IsWindowEnabled() || !m_bStatsReceived || m_backupStats.files != 0 || !m_bServiceReady) {
    return;
  }
  if ((TrayClock::Now() - m_state.LastNoFilesNotice.GetTime()) / kSecondsPerHour <= kNoFilesFirstDelayHours) return;
  m_bInNoFilesDlg = true;
  // Stored before the dialog opens. With the test above, the next notice needs 24 whole hours from
  // here, however long this one stays open.
  m_state.LastNoFilesNotice.SetTime(TrayClock::Now());
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoNoFilesNag( ) Displaying NoFilesBackedUp DLG\n");
  CNoFilesNagDlg dialog(this);
  const int rc = DialogHost::Exec(dialog);
  m_bInNoFilesDlg = false;
  if (rc == QDialog::Accepted && dialog.GetChoice() == 1) {
    tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoNoFilesNag( ) User selected Backup All\n");
    // Copied after the dialog has closed, so settings that arrived while it was open are part of
    // what is sent.
    UserSettings record = m_settings;
    record.ScanEverything = 1;
    if (SendSettingsToService(&record) == 0) m_settings = record;
  }
}

// The upgrade is stored as pending before the dialog is tried. If another dialog is open or the
// user declines, the upgrade timer or the menu can still offer it.
void CQuilletBackupClientDlg::OnUpgradeReady(int flags) {
  m_service->NotifyClientRecdUpgradeReady();
  m_state.bUpgradePending.SetValue(1);
  m_state.bUpgradeRequired.SetValue(flags);
  m_sheet->GetStatusPage().SetUpgradeRequired(flags & 1);
  DoUpgradeNotify();
}

void CQuilletBackupClientDlg::DoUpgradeNotify() {
  if (m_bInUpgradeDlg || !IsWindowEnabled()) return;
  // Counts as a notice even if the user then declines, so the upgrade timer waits a whole interval
  // before it asks again. The return above leaves the time alone, and a later tick tries again.
  m_state.tLastUpgradeNotice.SetTime(TrayClock::Now());
  m_bInUpgradeDlg = true;
  CUpgradeNoticeDlg notice(this);
  notice.SetUpgradeFlags(m_state.bUpgradeRequired.GetValue());
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoUpgradeNotify() Displaying Upgrade Notice Dlg\n");
  const int rc = DialogHost::Exec(notice);
  m_bInUpgradeDlg = false;
  if (rc != QDialog::Accepted) {
    tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoUpgradeNotify() user cancelled dlg without upgrading...\n");
    return;
  }
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoUpgradeNotify() user selected OK\n");
  // The upgrade stays pending until the service took the request.
  if (m_service->DoTheUpgrade() != 0) {
    ShowServiceUnreachable(this);
    return;
  }
  m_state.bUpgradePending.SetValue(0);
}

void CQuilletBackupClientDlg::OnClientDoUpgrade(int32_t servicePid) {
  const std::string path = m_service->GetUpdaterPath();
  const int32_t clientPid = qb::platform::CurrentProcessId();
  // This text serves the trace only; StartUpdater is handed the two process ids itself.
  const std::string arguments = QString::asprintf(QbString(137), servicePid, clientPid).toStdString();
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnClientDoUpgrade() launching %s args=%s\n", path.c_str(),
            arguments.c_str());
  std::string reason;
  // Stays -1 when the path is refused, so a refusal and a failed start end the same way below:
  // service and tray program keep running.
  int64_t started = -1;
  if (IsTrustedUpdater(path, reason)) {
    started = StartUpdater(path, servicePid, clientPid);
  } else {
    tbdprintf(TB_ERROR, "CQuilletBackupClientDlg::OnClientDoUpgrade() refusing %s: %s\n", path.c_str(),
              reason.c_str());
  }
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnClientDoUpgrade() ShellExecute returned %lld\n",
            static_cast<long long>(started));
  // The service is told to shut down only after the updater has started. The other way round, a
  // failed start would leave the user without a running backup.
  if (started > 0) {
    m_service->ShutdownServiceForUpgrade();
    PostQuitMessage(0);
  } else {
    tbdprintf(TB_ERROR,
              "CQuilletBackupClientDlg::OnClientDoUpgrade() ERROR starting updater ShellExecute returned %lld  NOT "
              "STOPPING\n",
              static_cast<long long>(started));
  }
}

void CQuilletBackupClientDlg::OnRestoreStatsRecvd() {
  // The end of a restore is the step from some files left to none: 12 followed by 0 is an end, 0
  // followed by 0 is not.
  const int32_t oldLeft = m_restoreStats.filesLeft;
  m_service->GetRestoreStats(m_restoreStats);
  CRestorePropPage& page = m_sheet->GetRestorePage();
  page.SetRestoreStats(m_restoreStats);
  // Taken only while files are left, so the final record cannot overwrite it before the end has
  // been told.
  if (m_restoreStats.filesLeft > 0) m_bRestoreOwn = m_restoreStats.own;
  if (oldLeft > 0 && m_restoreStats.filesLeft == 0) {
    // "Complete" only for the user's own restore that nobody cancelled.
    const bool cancelAsked = page.TakeCancelAsked();
    // Reading clears the count, so the next restore starts from 0. The cancelled count is taken
    // and cleared in the same way below, even when its text is then replaced.
    const int failed = std::exchange(m_nRestoreFilesFailed, 0);
    QString text = TakeRestoreCancelledText();
    // The user's own cancel comes first, then a cancel reported by message, and only then the end
    // of the user's own restore, with or without failed files. For a restore that is not the
    // user's, text stays empty.
    if (cancelAsked) {
      text = QString::fromUtf8(kRestoreCancelledText);
    } else if (text.isEmpty() && std::exchange(m_bRestoreOwn, false)) {
      text = failed == 0 ? QbText(132) : QString::fromUtf8(kRestoreEndedWithFailuresText).arg(failed);
    }
    // The notice about placed files goes on a line of its own below the other text, or stands
    // alone when there is none.
    if (const QString placed = TakeRestoresPlacedText(); !placed.isEmpty()) {
      text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + placed;
    }
    if (!text.isEmpty()) m_trayIcon.ShowBalloon(text, BalloonTitle(), kBalloonMs, kBalloonFlags);
  }
}

// Empty when nothing was cancelled. Taking the text clears the count, so each cancel is told once.
QString CQuilletBackupClientDlg::TakeRestoreCancelledText() {
  const int cancelled = std::exchange(m_nRestoreFilesCancelled, 0);
  return cancelled == 0 ? QString() : QString::fromUtf8(kRestoreCancelledForYouText).arg(cancelled);
}

// Count and folder are cleared together. The folder is the one noted last, so a text for several
// placements names that one.
QString CQuilletBackupClientDlg::TakeRestoresPlacedText() {
  const int placed = std::exchange(m_nRestoresPlaced, 0);
  const QString folder = QString::fromStdString(std::exchange(m_restorePlacedFolder, std::string()));
  if (placed == 0) return QString();
  return placed == 1 ? QString::fromUtf8(kRestorePlacedOneText).arg(folder)
                     : QString::fromUtf8(kRestorePlacedText).arg(placed).arg(folder);
}

// Sorts three kinds of report: placements and cancels are gathered for the balloon at the
// restore's end, and what is left is a real failure, which is counted and may get a message box.
void CQuilletBackupClientDlg::OnRestoreFileError(std::unique_ptr<CRestoreErrorInfo> error) {
  if (error->IsPlacement()) {
    // Said with the restore's end; at once when no restore is seen under way.
    const std::string& exceptions = m_sheet->GetRestorePage().GetExceptionsFolder();
    const std::string& placed = error->m_errorText;
    // A path inside the exceptions folder names that folder. Otherwise the path is cut after its
    // last "/", so "/data/old/a.txt" gives "/data/old/"; without a "/", npos plus 1 wraps to 0 and
    // the folder is empty.
    m_restorePlacedFolder = !exceptions.empty() && placed.starts_with(exceptions)
                                ? exceptions
                                : placed.substr(0, placed.find_last_of('/') + 1);
    ++m_nRestoresPlaced;
    if (m_restoreStats.filesLeft == 0) {
      m_trayIcon.ShowBalloon(TakeRestoresPlacedText(), BalloonTitle(), kBalloonMs, kBalloonFlags);
    }
    return;
  }
  // A report counts as at least one file: m_files of 0 adds 1, and 5 adds 5.
  if (error->IsCancel()) {
    // Said with the restore's end; at once when no restore is seen under way.
    m_nRestoreFilesCancelled += std::max(1, error->m_files);
    if (m_restoreStats.filesLeft == 0) {
      m_trayIcon.ShowBalloon(TakeRestoreCancelledText(), BalloonTitle(), kBalloonMs, kBalloonFlags);
    }
    return;
  }
  // Counted before its box, inside which the restore's end may be seen.
  if (m_restoreStats.filesLeft > 0) ++m_nRestoreFilesFailed;
  // Failures that arrive while a box is open get none of their own, so a run of errors does not
  // bury the user in boxes.
  if (m_bInRestoreErrorDlg || !IsWindowEnabled()) return;
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnRestoreFileError() - error dlg\n");
  m_bInRestoreErrorDlg = true;
  DialogHost::MessageBox(this, RestoreErrorText(*error), QMessageBox::Critical);
  m_bInRestoreErrorDlg = false;
}

void CQuilletBackupClientDlg::OnBalloonToUser(const std::string& text) {
  m_trayIcon.ShowBalloon(QString::fromStdString(text), QStringLiteral("Quillet Backup: Message from Server:"),
                         kServerBalloonMs, kBalloonFlags);
}

void CQuilletBackupClientDlg::OnAskClientAccountInfo() {
  if (m_bInAskPasswordDlg || !IsWindowEnabled()) return;
  m_bInAskPasswordDlg = true;
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::OnAskClientAccountInfo() Displaying AskPassword dlg...\n");
  CAskPasswordDlg dialog(this);
  if (DialogHost::Exec(dialog) == QDialog::Accepted) {
    std::string password = dialog.GetPassword();
    const int rc = m_service->SendClientAccountInfo(password);
    // Wiped whether or not the request succeeded, and before the message box, which would
    // otherwise keep the password in memory until the user closes it.
    WipeSecret(password);
    if (rc != 0) ShowServiceUnreachable(this);
  }
  m_bInAskPasswordDlg = false;
}

void CQuilletBackupClientDlg::DoDoneRestoring() {
  // The service takes the end of restore mode only from an admin and answers no one else.
  if (!IsWindowEnabled() || !IsServiceAdmin()) return;
  tbdprintf(TB_INFO, "CQuilletBackupClientDlg::DoDoneRestoring() Displaying FinishedRestoringDlg...\n");
  CFinishedRestoringDlg dialog(this);
  if (DialogHost::Exec(dialog) == QDialog::Accepted) {
    if (m_service->SendDoneRestoring() == 0) {
      // Takes back what ApplyInstallModeTitle set, and only once the request has succeeded.
      setWindowTitle(QbText(197));
      m_sheet->SetRestoreMode(false);
      return;
    }
    ShowServiceUnreachable(this);
  }
  // Reached when the user cancelled or the request failed. Restore mode goes on, so the page's
  // button has to be brought back in line with it.
  m_sheet->GetRestorePage().UpdateDoneButton();
}

// --- position ---

bool CQuilletBackupClientDlg::CanKeepPosition() const {
  // Wayland gives a program no say in where its windows go.
  return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

// Each coordinate is stored only when it is not negative, so a window pushed past the left edge
// keeps its earlier left value. The corner of the frame is taken because move, used at the next
// start, places the frame as well.
void CQuilletBackupClientDlg::StorePosition() {
  if (!CanKeepPosition()) return;
  const QRect frame = frameGeometry();
  if (frame.left() >= 0) m_state.WindowX.SetValue(frame.left());
  if (frame.top() >= 0) m_state.WindowY.SetValue(frame.top());
}
