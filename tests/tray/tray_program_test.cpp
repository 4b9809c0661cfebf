// The real QuilletBackupClient, started offscreen under the test's $QB_ROOT against the
// scripted service: its log, "-show" once the service welcomed it, the hand-over of a second
// start to the first, and its end on the service's notice 31 or "ShutdownClientApplication",
// or on a stop signal from any window of the first-run set-up. Also the desktop entries that
// start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/ChildProcess.h"
#include "support/FakeService.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "ProvisioningSite.h"
#include "common/CRegItemBase.h"
#include "common/CRegStrItem.h"
#include "common/WebRequests.h"
#include "tray/CQuilletBackupClientApp.h"

using namespace qb::test;

namespace {

const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

// The program's last line.
constexpr const char* kStoppingLine = "========= Client application STOPPING ===============";

std::string LogPath() { return CQuilletBackupClientApp::LogFolder() + CQuilletBackupClientApp::kLogName; }

std::string ReadLog() { return ReadTextFile(LogPath()); }

// Where text first appears in the program's trace (its standard error), npos when not yet.
size_t Find(const ChildProcess& program, const std::string& text) { return program.Errors().find(text); }

bool WaitForTrace(const ChildProcess& program, const std::string& text, int ms = 20000) {
  return WaitUntil([&] { return Find(program, text) != std::string::npos; }, ms);
}

// Sends one line to the running instance's local server, as another program would.
bool SendToInstance(const std::string& line) {
  const std::string path = CQuilletBackupClientApp::InstanceServerPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return sent;
}

class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveTree(CQuilletBackupClientApp::LogFolder()); }
};

TEST_F(TrayProgramTest, ShowsOnlyAfterTheWelcomeHandsASecondStartOverAndEndsOnNotice31) {
  FakeService fake;
  ChildProcess program;
  ASSERT_TRUE(program.Start({QB_TRAY_PROGRAM, "-show"}, kOffscreen));
  ASSERT_TRUE(WaitForTrace(program, "========= Client application Starting ==============="));
  // A tick of the ready timer without a service opens no window; the icon says it is missing.
  ASSERT_TRUE(WaitForTrace(program, "service not ready yet: no window")) << program.Errors();
  ASSERT_TRUE(WaitForTrace(program, "the backup service cannot be reached")) << program.Errors();
  EXPECT_EQ(Find(program, "(-show)"), std::string::npos);

  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(WaitForTrace(program, "showing the Control Center (-show)")) << program.Errors();
  ASSERT_TRUE(fake.WaitFor(27));
  EXPECT_LT(Find(program, "CQBServiceInterface::connected to Service GUID="), Find(program, "(-show)"));

  // A second start prints its line, hands over and ends; the first opens its Control Center.
  ChildProcess second;
  ASSERT_TRUE(second.Start({QB_TRAY_PROGRAM}, kOffscreen));
  EXPECT_EQ(second.Wait(20000), 0) << second.Errors();
  EXPECT_EQ(second.Output(), std::string(CQuilletBackupClientApp::kAlreadyRunning) + "\n");
  // It is no error: no trace line repeats it on the terminal.
  EXPECT_EQ(second.Errors().find(CQuilletBackupClientApp::kAlreadyRunning), std::string::npos) << second.Errors();
  EXPECT_EQ(second.Errors().find("ERROR"), std::string::npos) << second.Errors();
  ASSERT_TRUE(WaitForTrace(program, "CQuilletBackupClient::OnTraypopupConfigurequilletbackup()"));

  ASSERT_EQ(fake.CloseClient(), 1);
  EXPECT_EQ(program.Wait(20000), 0) << program.Errors();

  const std::string log = ReadLog();
  EXPECT_NE(log.find("========= Client application Starting ==============="), std::string::npos);
  EXPECT_NE(log.find(kStoppingLine), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(CQuilletBackupClientApp::LogFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrayProgramTest, ShutdownClientApplicationEndsTheRunningInstance) {
  ChildProcess program;
  ASSERT_TRUE(program.Start({QB_TRAY_PROGRAM}, kOffscreen));
  ASSERT_TRUE(WaitForTrace(program, "CPipeClient connecting to server..."));
  ASSERT_TRUE(WaitUntil([] { return SendToInstance("ShutdownClientApplication\n"); }));
  EXPECT_EQ(program.Wait(20000), 0) << program.Errors();
  EXPECT_NE(ReadLog().find(kStoppingLine), std::string::npos);
}

TEST_F(TrayProgramTest, TheEndOfTheSessionEndsItInOrder) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  ChildProcess program;
  ASSERT_TRUE(program.Start({QB_TRAY_PROGRAM}, kOffscreen));
  ASSERT_TRUE(fake.WaitFor(27));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(20000), 0) << program.Errors();
  EXPECT_NE(ReadLog().find(kStoppingLine), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return fake.Clients().empty(); })) << "it said goodbye";
}

// A log-out during the first-run set-up: whatever window of it is open, the program ends
// within a second of the stop signal.
struct SetUpWindow {
  const char* name;
  const char* reply;  // the provisioning page's answer
  const char* shown;  // the trace line once the window is open
};

void PrintTo(const SetUpWindow& window, std::ostream* out) { *out << window.name; }

class StopDuringSetUp : public TrayProgramTest, public ::testing::WithParamInterface<SetUpWindow> {};

TEST_P(StopDuringSetUp, EndsWithinASecond) {
  constexpr int kStopWaitMs = 1000;
  const SetUpWindow& window = GetParam();
  ProvisioningSite site;
  ASSERT_TRUE(site.Started());
  site.Answer(window.reply);
  // The program's own settings name the site.
  CRegStrItem("State", kWebBaseSetting, "", 0, CRegItemBase::Hive::CurrentUser).SetValue(GetServerBaseUrl());
  FakeService fake;
  fake.SetWelcome("0B6D7C1E-2F3A-4B5C-9D8E-1F2A3B4C5D6E", 0, 0, "");
  ASSERT_TRUE(fake.Start());
  ChildProcess program;
  ASSERT_TRUE(program.Start({QB_TRAY_PROGRAM}, kOffscreen));
  ASSERT_TRUE(WaitForTrace(program, window.shown)) << program.Errors();

  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  // Its last line says its work has ended; the exit after it is the runtime's (slower under
  // the sanitizers on a loaded machine).
  EXPECT_TRUE(WaitForTrace(program, kStoppingLine, kStopWaitMs)) << program.Errors();
  EXPECT_EQ(program.Wait(20000), 0) << program.Errors();
  EXPECT_NE(ReadLog().find(kStoppingLine), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Tray, StopDuringSetUp,
    ::testing::Values(SetUpWindow{"Welcome", "RECORD_NOT_FOUND", "Displaying WELCOME dlg"},
                      SetUpWindow{"Account", "RECORD_NOT_FOUND", "CWelcomeDlg::OnAskUserPass() asking"},
                      SetUpWindow{"InstallType", "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=UNKNOWN",
                                  "CWelcomeDlg::OnAskInstallType() asking"},
                      SetUpWindow{"WhatToBackUp", "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING",
                                  "CWelcomeDlg::OnAskWhatToBackup() asking"},
                      SetUpWindow{"ErrorBox", "ACCOUNT_DISABLED", "CWelcomeDlg::ShowError() the set-up ended"}),
    [](const ::testing::TestParamInfo<SetUpWindow>& info) { return std::string(info.param.name); });

// Asked for its options, the program prints them and ends: no tray, no log, no instance.
TEST_F(TrayProgramTest, HelpPrintsTheOptionsAndStartsNothing) {
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    ChildProcess program;
    ASSERT_TRUE(program.Start({QB_TRAY_PROGRAM, help}, kOffscreen));
    EXPECT_EQ(program.Wait(), 0) << program.Errors();
    EXPECT_NE(program.Output().find("Usage: QuilletBackupClient [-show]"), std::string::npos) << program.Output();
    EXPECT_NE(program.Output().find("  -show "), std::string::npos) << program.Output();
    EXPECT_EQ(Find(program, "Client application Starting"), std::string::npos) << program.Errors();
    EXPECT_TRUE(ReadLog().empty()) << "no log for a help";
  }
}

TEST(ShowArgument, CountsOnlyAsAWholeArgument) {
  const struct {
    std::vector<std::string> arguments;
    bool show;
  } cases[] = {
      {{"QuilletBackupClient", "-show"}, true},     {{"QuilletBackupClient", "-Show"}, true},
      {{"QuilletBackupClient", "/show"}, true},     {{"QuilletBackupClient", "x", "/Show"}, true},
      {{"QuilletBackupClient"}, false},             {{"QuilletBackupClient", "-shower"}, false},
      {{"QuilletBackupClient", "--show"}, false},   {{"QuilletBackupClient", "/tmp/-show"}, false},
      {{"QuilletBackupClient", "-SHOW"}, false},    {{"/opt/-show"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CQuilletBackupClientApp::HasShowArgument(c.arguments), c.show) << c.arguments.back();
  }
}

// The log-on start and the menu's Control Center pass the desktop's own check.
TEST(DesktopEntries, PassDesktopFileValidateAndStartTheProgram) {
  const std::string validate = "/usr/bin/desktop-file-validate";
  if (::access(validate.c_str(), X_OK) != 0) GTEST_SKIP() << "desktop-file-validate is not installed";
  const struct {
    const char* name;
    const char* exec;
  } entries[] = {{"quilletbackup-tray.desktop", "Exec=QuilletBackupClient\n"},
                 {"quilletbackup-control-center.desktop", "Exec=QuilletBackupClient -show\n"}};
  for (const auto& entry : entries) {
    const std::string path = std::string(QB_DESKTOP_DIR) + "/" + entry.name;
    ChildProcess check;
    ASSERT_TRUE(check.Start({validate, path}));
    EXPECT_EQ(check.Wait(), 0) << entry.name << ": " << check.Output() << check.Errors();
    EXPECT_NE(ReadTextFile(path).find(entry.exec), std::string::npos) << entry.name;
  }
}

}  // namespace
