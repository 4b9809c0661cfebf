/*
 * Runs the tray program from its arguments to its exit code. Run answers a help request first,
 * then tries the instance lock: without it the program sends one line over the local socket and
 * ends; with it the program sets up log, crash handler, local server and signal watcher, and then
 * builds the main window. Lines from later instances and stop signals are handled in the event
 * loop. The main window names the dump file through a callback, which also starts the one post of
 * a waiting crash report.
 */
#include "tray/CQuilletBackupClientApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/CCrashDump.h"
#include "common/CRegItemBase.h"
#include "common/WebRequests.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "trace/Trace.h"
#include "tray/CQuilletBackupClientDlg.h"
#include "tray/CSetupInfo.h"
#include "tray/DialogHost.h"
#include "tray/UiMessageEvent.h"
#include "tray/WebPages.h"

namespace {

constexpr char kUsage[] =
    "Usage: QuilletBackupClient [-show]\n"
    "The Quillet Backup tray program of this desktop user: the backup state in the notification area, and the\n"
    "Control Center from its menu. A second start hands over to the one running.\n"
    "  -show        open the Control Center once the backup service is ready (also -Show, /show, /Show)\n"
    "  -h, --help   show this text and end\n";

// Used for connecting and again for writing, so the two waits of a hand-over take at most about 4
// seconds.
constexpr int kHandOverWaitMs = 2000;
// A report post waits for the network; the end of the program waits this long for it.
constexpr uint32_t kDumpPostStopMs = 3000;
// A message to the local server is one short line; anything longer is dropped.
constexpr qint64 kMaxInstanceMessage = 64;

// Falls back to the platform's run folder when Qt finds no runtime location, and ends in "/" so
// that names can be appended directly.
std::string RuntimeFolder() {
  std::string folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
  if (folder.empty()) folder = qb::platform::RunDir();
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

CQuilletBackupClientApp::CQuilletBackupClientApp(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

CQuilletBackupClientApp::~CQuilletBackupClientApp() = default;

bool CQuilletBackupClientApp::HasShowArgument(const std::vector<std::string>& arguments) {
  // Starts at 1 because element 0 is the program's name. An argument such as "-showall" does not
  // match.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-show" || argument == "-Show" || argument == "/show" || argument == "/Show") return true;
  }
  return false;
}

bool CQuilletBackupClientApp::HasHelpArgument(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-h" || arguments[i] == "--help" || arguments[i] == "-help") return true;
  }
  return false;
}

std::string CQuilletBackupClientApp::LogFolder() { return qb::platform::UserStateDir() + "quilletbackup/"; }

std::string CQuilletBackupClientApp::InstanceServerPath() { return RuntimeFolder() + kInstanceName; }

std::string CQuilletBackupClientApp::InstanceLockPath() { return InstanceServerPath() + ".lock"; }

int CQuilletBackupClientApp::Run() {
  if (HasHelpArgument(std::vector<std::string>(m_argv, m_argv + m_argc))) {
    std::printf("%s", kUsage);
    std::fflush(stdout);
    return 0;
  }
  CRegItemBase::SetBaseKey(kRegClientBaseKey);
  tbdSetOutputDebugStringLevel(1);
  // InitInstance runs only with the lock held, since it opens the log file and removes a leftover
  // socket; a second instance doing so would cut off the first.
  if (!CreateSingleInstanceMutex()) return HandOverToRunningInstance();

  InitInstance();
  const int rc = QCoreApplication::exec();
  // The window goes before the server and the signal watcher, and all of them while the
  // application object still exists: m_app is freed only with this object.
  m_mainWindow.reset();
  m_server.reset();
  m_stopNotifier.reset();
  m_stopSignals.reset();
  ExitInstance();
  return rc;
}

bool CQuilletBackupClientApp::CreateSingleInstanceMutex() { return m_instanceLock.TryLock(InstanceLockPath()); }

int CQuilletBackupClientApp::HandOverToRunningInstance() {
  // A hand-over is no failure: the terminal gets the one line below, the trace no error.
  tbdSetOutputDebugStringLevel(TB_WARN);
  tbdprintf(TB_INFO, "%s\n", kAlreadyRunning);
  std::printf("%s\n", kAlreadyRunning);
  std::fflush(stdout);
  // No application object exists on this path yet, and the socket needs no display, so the core
  // one is enough.
  QCoreApplication core(m_argc, m_argv);
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(InstanceServerPath()));
  if (!socket.waitForConnected(kHandOverWaitMs)) return 0;
  tbdprintf(TB_INFO, "QuilletBackupClient Posting msg to running window....\n");
  // The newline is needed: OnInstanceData acts only once canReadLine finds one.
  socket.write(QByteArray(kStartMenuLaunch) + '\n');
  socket.waitForBytesWritten(kHandOverWaitMs);
  socket.disconnectFromServer();
  return 0;
}

void CQuilletBackupClientApp::InitInstance() {
  m_app = std::make_unique<QApplication>(m_argc, m_argv);
  QApplication::setQuitOnLastWindowClosed(false);

  m_crashDump = std::make_unique<CCrashDump>();
  m_crashDump->SetPostUrl(GetMinidumpUrl());

  const std::string logFolder = LogFolder();
  // The folder must exist before the log is opened in it.
  qb::platform::MakeDirWithMode(logFolder, 0700);
  tbdSetOutputFile((logFolder + kLogName).c_str(), 0, kLogLimitBytes);
  tbdSetBuffering(1);
  tbdprintf(TB_INFO, "========= Client application Starting ===============\n");

  LoadSetupInfo();
  ApplyWebCaFileSetting();
  ListenForInstances();
  WatchStopSignals();

  std::vector<std::string> arguments(m_argv, m_argv + m_argc);
  MainWindowOptions options;
  options.showWhenReady = HasShowArgument(arguments);
  // The window calls this when a service connects, with a name made from the service's GUID.
  options.setDumpName = [this](const std::string& name) { SetDumpName(name); };
  m_mainWindow = std::make_unique<CQuilletBackupClientDlg>(std::move(options));
}

int CQuilletBackupClientApp::ExitInstance() {
  tbdprintf(TB_INFO, "========= Client application STOPPING ===============\n");
  // Waits up to 3000 ms for the report post. Its thread holds a plain pointer to the crash
  // handler, so the handler may be freed only after the thread has stopped.
  if (!m_dumpPost.Stop(kDumpPostStopMs)) {
    tbdprintf(TB_WARN, "CQuilletBackupClientApp::ExitInstance() crash report post still running\n");
    // The post still uses the handler: it stays until the process ends.
    (void)m_crashDump.release();
  }
  m_crashDump.reset();
  tbdSetBuffering(0);
  return 0;
}

void CQuilletBackupClientApp::ListenForInstances() {
  const QString path = QString::fromStdString(InstanceServerPath());
  m_server = std::make_unique<QLocalServer>();
  // Only this user may talk to it (the runtime folder is the user's alone, the socket too).
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket left there belongs to an instance that has gone.
  QLocalServer::removeServer(path);
  if (!m_server->listen(path)) {
    tbdprintf(TB_ERROR, "CQuilletBackupClientApp::ListenForInstances() cannot listen at %s: %s\n",
              path.toUtf8().constData(), m_server->errorString().toUtf8().constData());
    return;
  }
  QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { OnInstanceData(*socket); });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Data that came before readyRead was connected would raise no signal, so it is read here.
      if (socket->bytesAvailable() > 0) OnInstanceData(*socket);
    }
  });
}

void CQuilletBackupClientApp::WatchStopSignals() {
  m_stopSignals = std::make_unique<qb::platform::StopSignals>(m_stopEvent);
  m_stopNotifier = std::make_unique<QSocketNotifier>(m_stopEvent.Fd(), QSocketNotifier::Read);
  QObject::connect(m_stopNotifier.get(), &QSocketNotifier::activated, m_stopNotifier.get(), [this] {
    // Switched off first: the event is not reset here, so its descriptor could stay readable and
    // fire the notifier again while the program shuts down.
    m_stopNotifier->setEnabled(false);
    tbdprintf(TB_INFO, "CQuilletBackupClientApp: stop signal received, exiting\n");
    DialogHost::QuitProgram(0);
  });
}

void CQuilletBackupClientApp::OnInstanceData(QLocalSocket& socket) {
  while (socket.canReadLine()) {
    const QByteArray line = socket.readLine(kMaxInstanceMessage).trimmed();
    const char* name = nullptr;
    if (line == kStartMenuLaunch) name = WM_STARTMENU_LAUNCH;
    if (line == kShutdown) name = WM_SHUTDOWN_CLIENT_APPLICATION;
    // postEvent takes over the event, and the window handles it from the event loop, not inside
    // this read. An unknown line leaves name null and is ignored.
    if (name && m_mainWindow) QCoreApplication::postEvent(m_mainWindow.get(), new UiMessageEvent(name, 0, nullptr));
  }
  // What remains holds no newline. Up to 64 bytes wait for the next readyRead; more than that is
  // too long for a command, and the connection is dropped.
  if (socket.bytesAvailable() > kMaxInstanceMessage) socket.abort();
}

void CQuilletBackupClientApp::SetDumpName(const std::string& name) {
  m_crashDump->SetDumpFile(LogFolder() + name);
  // The service may connect several times in a run: the file name follows each time, but the post
  // is started once.
  if (m_dumpPostStarted) return;
  m_dumpPostStarted = true;
  CCrashDump* crashDump = m_crashDump.get();
  m_dumpPost.Start("CrashDumpPost", [crashDump](qb::platform::Event&) { crashDump->PostPendingDump(); });
}
