// The Status page of a user outside the administrators' group (uid 65534), offscreen, against
// the built QBService run in the console and the test peer: while files wait for snapshots
// (every file that holds a byte, in the first minutes after the start), the page names only a
// file of the user's own home folder as waiting, as its counts are those of that folder, and
// never another user's file that the user may read.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <memory>
#include <string>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/ServiceProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tray/CDlgPropSheet.h"
#include "tray/CQuilletBackupClientDlg.h"
#include "tray/CStatusPropPage.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

using namespace qb::test;
using Dlg = CQuilletBackupClientDlg;

namespace {

constexpr uint32_t kNobody = 65534;
constexpr int kWaitMs = 90000;
constexpr char kWaitingLead[] = "Waiting for a snapshot";

TEST(StatusLive, AUserIsShownWaitingForASnapshotOnlyAFileOfItsOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tray of another user (uid 65534) needs root";
  if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
  const std::string root = qb::platform::Root();
  const std::string home = root + "/home/nobody";
  const std::string theirs = root + "/home/other/theirs.bin";
  const std::string mine = home + "/mine.bin";
  ServiceProgram program;
  ASSERT_TRUE(program.Prepare(root));
  ASSERT_TRUE(program.StoreValue("Settings", "MinForcedShadowCopySizeMB", "dword:00000000"));
  ASSERT_TRUE(program.StoreValue("Settings", "BackupRoot", "sz:" + root + "/home/"));
  ASSERT_TRUE(WriteTextFile(root + "/etc/passwd",
                            ReadTextFile(root + "/etc/passwd") + "nobody:x:65534:65534::" + home + ":/bin/sh\n"));
  ASSERT_TRUE(qb::platform::MakeDirs(home, 0755));
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  // Another user's file that everyone may read.
  ASSERT_TRUE(qb::platform::MakeDirs(root + "/home/other", 0755));
  ASSERT_TRUE(WriteTextFile(theirs, "their data"));
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
  // Others reach the service's socket, and the user its home.
  ASSERT_TRUE(LetOthersPassThrough(root + "/run") && LetOthersPassThrough(home));
  ASSERT_TRUE(program.Start()) << program.Output();

  // The service's first walk is over and it names the other user's file to an administrator.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const PipeItems stats = program.Ask({"18"}).First();
        return stats.size() > 20 && stats[15] != "101" && stats[19] == theirs;
      },
      kWaitMs))
      << program.Output();

  // The user's tray: its pipe client's thread is the user's.
  SetServiceAdminForTest(false);
  ::setenv("HOME", home.c_str(), 1);
  MainWindowOptions options;
  options.trayBackend = std::make_unique<RecordingTrayBackend>(std::make_shared<RecordingTrayBackend::Record>());
  options.service.client.retryIntervalMs = 50;
  const int never = 3600 * 1000;
  options.timings.readyMs = 100;
  options.timings.settingsMs = 200;
  options.timings.statsShownMs = 50;
  options.timings.statsHiddenMs = 50;
  options.timings.noticesMs = never;
  options.timings.upgradeMs = never;
  options.quit = [](int) {};
  // Notices (the server warning on a machine without a desktop) are closed as they open.
  DialogScript closeEach([](QDialog&) {});
  std::unique_ptr<Dlg> window;
  {
    ThreadActsAs user(kNobody);
    window = std::make_unique<Dlg>(std::move(options));
  }
  window->OnCommand(kCmdConfigure);
  CStatusPropPage& status = window->GetSheet().GetStatusPage();
  ASSERT_TRUE(PumpUntil(
      [&] {
        return window->IsServiceReady() && window->IsStatsReceived() && status.StateText() == QbText(113);
      },
      kWaitMs))
      << status.StateText().toStdString() << "\n" << program.Output();
  EXPECT_FALSE(status.HintText().contains(QString::fromUtf8(kWaitingLead))) << status.HintText().toStdString();

  // A file of its own, backed up at the user's request, waits too: that one is named.
  ASSERT_TRUE(WriteTextFile(mine, "my data"));
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(window->GetService().BackThisUp(mine), 0);
  EXPECT_TRUE(PumpUntil([&] { return status.HintText().contains(QStringLiteral("mine.bin")); }, kWaitMs))
      << status.HintText().toStdString() << "\n" << program.Output();
  EXPECT_TRUE(status.HintText().startsWith(QString::fromUtf8(kWaitingLead))) << status.HintText().toStdString();
  CheckWindow(*window, QStringLiteral("status-live-own-file-waits"));

  window.reset();
  SetServiceAdminForTest(std::nullopt);
  EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
