// The tray program's main window, offscreen, against the built QBService run in the console:
// a service stopped with SIGSTOP (the window goes on answering and says the service does not
// respond, then comes back), a service restarted with other settings (the pages show them as
// they are and Apply sends only the control changed), a service whose broker refuses
// connections (the state says the backup servers cannot be reached), and the tray program of a
// user outside the administrators' group.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSlider>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tray/CAdvSettingsDlg.h"
#include "tray/CBackupSettingsPropPage.h"
#include "tray/CDlgPropSheet.h"
#include "tray/COptionsPropPage.h"
#include "tray/CQuilletBackupClientDlg.h"
#include "tray/CStatusPropPage.h"
#include "tray/ControlCenterEvents.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"

using namespace qb::test;
namespace fs = std::filesystem;
using Dlg = CQuilletBackupClientDlg;

namespace {

constexpr int kServiceWaitMs = 90000;
constexpr char kServiceKey[] = "/var/lib/quilletbackup/registry/HKLM/Software/QuilletBackup/Service/";

std::string Dword(int value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
  return text;
}

// A loopback port nobody listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class LiveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServiceAdminForTest(true);
    const std::string bin = Root() + "/opt/quilletbackup/";
    ASSERT_TRUE(qb::platform::MakeDirs(bin, 0755));
    for (const std::string& program : {std::string(QB_SERVICE_PROGRAM), std::string(QB_MONITOR_PROGRAM),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib5.so"),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib6.so")}) {
      fs::copy_file(program, bin + fs::path(program).filename().string());
    }
    ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/data", 0755));
    // A set-up installation whose broker refuses connections.
    Store("State", "AccountProvisioned", Dword(1));
    Store("State", "InstallMode", Dword(1));
    Store("Settings", "UAcct", "sz:owner@example.com");
    Store("Settings", "BackupRoot", "sz:" + Root() + "/data/");
    Store("Connection", "BrokerHost", "sz:127.0.0.1");
    Store("Connection", "BrokerPort", Dword(ClosedPort()));
  }
  void TearDown() override {
    window.reset();
    StopService();
    SetServiceAdminForTest(std::nullopt);
  }

  static std::string Root() { return qb::platform::Root(); }
  static void Store(const std::string& section, const std::string& name, const std::string& line) {
    const std::string path = Root() + kServiceKey + section + "/" + name;
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(path).parent_path().string(), 0700));
    ASSERT_TRUE(WriteTextFile(path, line + "\n"));
  }
  // A value of the service's settings as it stored it ("dword:..." read as a number).
  static long Stored(const std::string& section, const std::string& name) {
    const std::string text = ReadTextFile(Root() + kServiceKey + section + "/" + name);
    return text.rfind("dword:", 0) == 0 ? std::stol(text.substr(6), nullptr, 16) : -1;
  }

  bool StartService() {
    const std::string program = Root() + "/opt/quilletbackup/QBService";
    service = std::make_unique<ChildProcess>();
    return service->Start({program, "-d"}, {"QB_ROOT=" + Root(), "HOME=" + Root() + "/root"});
  }
  void StopService() {
    if (!service || service->Pid() <= 0) return;
    ::kill(service->Pid(), SIGCONT);
    service->Write("x");
    service->CloseInput();
    EXPECT_EQ(service->Wait(60000), 0) << service->Errors();
    service.reset();
  }
  std::string ServiceOutput() const { return service ? service->Output() + service->Errors() : std::string(); }

  // The window over the service, shown, its statistics asked for every 50 ms.
  void Open() {
    MainWindowOptions options;
    options.trayBackend = std::make_unique<RecordingTrayBackend>(tray);
    options.service.client.retryIntervalMs = 50;
    const int never = 3600 * 1000;
    options.timings.readyMs = 100;
    options.timings.settingsMs = 200;
    options.timings.statsShownMs = 50;
    options.timings.statsHiddenMs = 50;
    options.timings.noticesMs = never;
    options.timings.upgradeMs = never;
    options.quit = [](int) {};
    window = std::make_unique<Dlg>(std::move(options));
    window->OnCommand(kCmdConfigure);
  }
  CStatusPropPage& Status() { return window->GetSheet().GetStatusPage(); }
  bool Ready() { return window->IsServiceReady() && window->IsSettingsReceived() && window->IsStatsReceived(); }

  std::shared_ptr<RecordingTrayBackend::Record> tray = std::make_shared<RecordingTrayBackend::Record>();
  std::unique_ptr<Dlg> window;
  std::unique_ptr<ChildProcess> service;
};

TEST_F(LiveServiceTest, AStalledServiceNeitherFreezesTheWindowNorShowsAsAnswering) {
  // The state while the service answers: its broker refuses connections.
  const QString answering = QStringLiteral("Cannot reach the backup servers");
  ASSERT_TRUE(StartService());
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Ready() && Status().StateText() == answering; }, kServiceWaitMs))
      << ServiceOutput();
  const QString answeringTip = window->GetCurrentTip();
  CheckWindow(*window, QStringLiteral("live-service-answering"));

  ASSERT_EQ(::kill(service->Pid(), SIGSTOP), 0);
  // The statistics keep being asked for while nothing is answered: no tick of the GUI thread
  // waits for the service, and the window says it does not respond.
  const QString notResponding = QStringLiteral("The backup service is not responding");
  QElapsedTimer since;
  since.start();
  qint64 longestTick = 0;
  int ticks = 0;
  ASSERT_TRUE(PumpUntil([&] {
    QElapsedTimer tick;
    tick.start();
    window->OnTimer(Dlg::kTimerStats);
    longestTick = std::max(longestTick, tick.elapsed());
    ++ticks;
    return since.elapsed() >= 3000 && Status().StateText() == notResponding;
  }, 60000)) << "longest tick " << longestTick << " ms";
  // A tick that waited for the service would last seconds; half a second leaves room for a
  // loaded machine running the sanitizers.
  EXPECT_LT(longestTick, 500) << "over " << ticks << " ticks";
  EXPECT_EQ(window->GetCurrentTip(), QStringLiteral("Quillet Backup - The backup service is not responding."));
  EXPECT_EQ(window->GetCurrentIconId(), kIconWarning);
  EXPECT_EQ(Status().FilesBackedUpText(), QStringLiteral("-")) << "no counts that may no longer hold";
  CheckWindow(*window, QStringLiteral("live-service-not-responding"));

  // The next answer brings the state back.
  ASSERT_EQ(::kill(service->Pid(), SIGCONT), 0);
  ASSERT_TRUE(PumpUntil([&] { return Status().StateText() == answering; }, kServiceWaitMs))
      << Status().StateText().toStdString() << " connected " << window->GetService().IsConnected() << "\n"
      << ServiceOutput();
  // The state comes back; the first walk may have ended meanwhile, which the tip's end says.
  const QString answeringState = QStringLiteral("Quillet Backup - Status: ") + answering;
  EXPECT_TRUE(answeringTip.startsWith(answeringState)) << answeringTip.toStdString();
  EXPECT_TRUE(window->GetCurrentTip().startsWith(answeringState)) << window->GetCurrentTip().toStdString();
  EXPECT_NE(Status().FilesBackedUpText(), QStringLiteral("-"));
}

TEST_F(LiveServiceTest, AServiceRestartedWithOtherSettingsIsShownAndOnlyTheChangedControlIsSent) {
  Store("UserSetings", "BackupType", Dword(3));
  ASSERT_TRUE(StartService());
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Ready(); }, kServiceWaitMs)) << ServiceOutput();
  COptionsPropPage& options = window->GetSheet().GetOptionsPage();
  EXPECT_EQ(options.AlertDaysCombo().currentText(), QStringLiteral("2"));

  // Other values while the service is down, some no control offers as a choice.
  StopService();
  ASSERT_TRUE(PumpUntil([&] { return window->GetService().IsConnected() == 0; }));
  const std::map<std::string, int> restarted = {
      {"BackupType", 3},      {"AdvBackupType", 3},   {"ScheduledTime", 61}, {"ScheduledTimeStop", 420},
      {"FileDebounceTime", 0}, {"bCollectPerformanceData", 0}, {"bShowIconOverlays", 1}, {"bAutoUpgrade", 0},
      {"bAlertAfterNDays", 1}, {"AlertDays", 4},      {"CpuUsagePct", 100},  {"InetUsagePct", 5},
      {"bSuspended", 0},
  };
  for (const auto& [name, value] : restarted) Store("UserSetings", name, Dword(value));
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(PumpUntil([&] { return options.AlertDaysCombo().currentText() == QStringLiteral("4"); }, kServiceWaitMs))
      << "the pages show the restarted service's settings";
  EXPECT_FALSE(options.AutoUpgradeCheck().isChecked());
  EXPECT_FALSE(options.PerformanceCheck().isChecked());

  QString debounce, start, cpu, internet;
  DialogScript advanced([&](QDialog& dialog) {
    auto& settings = dynamic_cast<CAdvSettingsDlg&>(dialog);
    debounce = settings.DebounceCombo().currentText();
    start = settings.StartCombo().currentText();
    cpu = QString::number(settings.CpuSlider().value());
    internet = QString::number(settings.InternetSlider().value());
    CheckWindow(dialog, QStringLiteral("live-advanced-settings-after-restart"));
    dialog.reject();
  });
  window->GetSheet().SetActivePage(CDlgPropSheet::kBackupSettingsPage);
  window->GetSheet().GetBackupSettingsPage().AdvancedButton().click();
  EXPECT_EQ(debounce, QStringLiteral("0")) << "as it is, not the nearest choice";
  EXPECT_EQ(start, QStringLiteral("1:01 AM"));
  EXPECT_EQ(cpu, QStringLiteral("100"));
  EXPECT_EQ(internet, QStringLiteral("5"));

  // One control changed and applied: the service holds its values with that one changed.
  window->GetSheet().SetActivePage(CDlgPropSheet::kOptionsPage);
  options.AlertDaysCombo().setCurrentIndex(options.AlertDaysCombo().findData(3));
  ASSERT_TRUE(PumpUntil([&] { return window->ApplyButton().isEnabled(); }));
  CheckWindow(*window, QStringLiteral("live-options-one-change"));
  window->ApplyButton().click();
  ASSERT_TRUE(PumpUntil([&] { return Stored("UserSetings", "AlertDays") == 3; }, kServiceWaitMs));
  for (const auto& [name, value] : restarted) {
    if (name != "AlertDays") {
      EXPECT_EQ(Stored("UserSetings", name), value) << name;
    }
  }
}

TEST_F(LiveServiceTest, AServiceThatCannotReachItsBrokerIsNotShownAsActive) {
  ASSERT_TRUE(StartService());
  Open();
  const QString unreachable = QStringLiteral("Cannot reach the backup servers");
  ASSERT_TRUE(PumpUntil([&] { return Ready() && Status().StateText() == unreachable; }, kServiceWaitMs))
      << Status().StateText().toStdString();
  EXPECT_TRUE(window->GetCurrentTip().contains(unreachable)) << window->GetCurrentTip().toStdString();
  EXPECT_EQ(window->GetCurrentIconId(), kIconWarning);
  EXPECT_TRUE(Status().StateIsAlert());
  CheckWindow(*window, QStringLiteral("live-servers-unreachable"));
}

// The tray program of a user outside the group "quilletbackup", started as a user's session
// starts it, asks the service nothing that the service refuses: a refusal is answered, and the
// tray would show that answer as an error at every start.
TEST_F(LiveServiceTest, ATrayOfAUserOutsideTheAdministratorsAsksNothingTheServiceRefuses) {
  constexpr uint32_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "a tray of another user (uid 65534) needs root";
  if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  // Others may pass through the root to the service's socket; the user's home lies in the root.
  const std::string home = Root() + "/home/nobody";
  ASSERT_TRUE(qb::platform::MakeDirs(home, 0700));
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  for (const std::string& folder : {Root(), Root() + "/run", Root() + "/home"}) {
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0711));
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  }
  const std::string program = Root() + "/QuilletBackupClient";
  fs::copy_file(QB_TRAY_PROGRAM, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Store("Settings", "RestartCommDelaySecs", Dword(1));
  ASSERT_TRUE(StartService());

  ChildProcess user;
  ASSERT_TRUE(user.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "-show"},
                         {"QT_QPA_PLATFORM=offscreen", "QB_ROOT=" + Root(), "HOME=" + home, "XDG_RUNTIME_DIR=" + home}));
  // The statistics that say the broker refuses came after the answers to what the tray asked
  // at its connection.
  ASSERT_TRUE(WaitUntil([&] { return user.Errors().find("the service cannot reach the backup servers") != std::string::npos; },
                        kServiceWaitMs))
      << user.Errors() << ServiceOutput();
  const std::string log = ReadTextFile(Root() + "/var/lib/quilletbackup/QBService.log");
  const size_t refused = log.find("from uid 65534");
  EXPECT_EQ(refused, std::string::npos) << log.substr(log.rfind('\n', refused) + 1, 200);
  EXPECT_EQ(user.Errors().find("OnRestoreFileError"), std::string::npos) << user.Errors();
  ASSERT_EQ(::kill(user.Pid(), SIGTERM), 0);
  EXPECT_EQ(user.Wait(30000), 0) << user.Errors();
}

}  // namespace
