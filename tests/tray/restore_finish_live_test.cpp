// The Finish of the restore wizard, offscreen, against the built QBService run in the console
// and the test peer, as a local user who is no administrator of the service (uid 65534, its
// home the test's home): a restore into a folder the user may not write is refused with the
// service's reason and the wizard stays open; one into the user's own folder closes it; and
// with the service stopped by SIGSTOP, Finish keeps the GUI thread's events running and then
// says that the request went out but has not been answered. Another user's restore shows
// nothing on the user's page.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/LocalSocket.h"
#include "platform/Roots.h"
#include "service/ServiceProgram.h"
#include "support/WaitUntil.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"
#include "tray/CRestorePropPage.h"
#include "tray/TrayService.h"
#include "tray/uiclient/UiMessageNames.h"

using namespace qb::test;

namespace {

constexpr uint32_t kNobody = 65534;
constexpr int kWaitMs = 60000;

class RestoreFinishLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a tray of another user (uid 65534) needs root";
    if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
    const std::string root = qb::platform::Root();
    m_home = qb::platform::UnderRoot("/home/tester");
    m_report = m_home + "/Docs/report.txt";
    ASSERT_TRUE(m_program.Prepare(root));
    // The user's home is the test's, where the page puts its exceptions folder.
    const std::string passwd = ReadTextFile(root + "/etc/passwd");
    ASSERT_TRUE(WriteTextFile(root + "/etc/passwd", passwd + "nobody:x:65534:65534::" + m_home + ":/bin/sh\n"));
    ASSERT_EQ(::chown(m_home.c_str(), kNobody, kNobody), 0);
    m_program.peers.storage->PutVersion(m_report, "the report\n", 0, 1, 1700000000);
    ASSERT_TRUE(m_program.Start()) << m_program.Output();
    // Others may pass through the root to the socket.
    for (const std::string& folder : {root, root + "/run", root + "/home"}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          const PipeReply reply = m_program.Ask({"13", "i:0"});
          return reply.exitCode == 0 && reply.First().size() == 3 && !reply.First()[2].empty();
        },
        kWaitMs))
        << "the service never reached the server\n" << m_program.Output();
    // The user's tray: its pipe client's thread is the user's.
    CServiceInterfaceOptions options;
    options.client.retryIntervalMs = 20;
    m_service = std::make_unique<CQBServiceInterface>(&m_sink, options);
    {
      ThreadActsAs user(m_trayUid);
      m_service->SetNotifyWindow(m_sink.AddTarget(&m_window));
    }
    ASSERT_TRUE(PumpUntil([&] { return m_service->IsConnected() == 1; }, kWaitMs)) << m_program.Output();
    PublishServiceInterface(m_service.get());
    m_page = std::make_unique<CRestorePropPage>(&m_mainWindow, m_sink);
    m_page->SetRequestAnswerWaitMs(kWaitMs);
    // A folder of the user's for the restores the service takes.
    m_own = m_home + "/restored/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_own, 0755));
    ASSERT_EQ(::chown(m_own.c_str(), kNobody, kNobody), 0);
  }

  void TearDown() override {
    if (m_stopped > 0) ::kill(m_stopped, SIGCONT);
    m_page.reset();
    PublishServiceInterface(nullptr);
    m_service.reset();
    m_program.Stop();
  }

  // The service's process, as the pipe names it.
  int ServicePid() {
    qb::platform::LocalSocket socket;
    qb::platform::PeerCredentials peer;
    if (socket.Connect(m_program.Socket(), 5000) != 0 || !socket.GetPeerCredentials(peer)) return -1;
    return peer.pid;
  }

  // Runs the wizard from the Restore page: the report, to the folder that finish chooses, then
  // finish runs; message boxes are recorded (onBox runs first).
  void RunWizard(const std::function<void(CResWizPropSheet&)>& finish,
                 const std::function<void(QDialog&)>& onBox = nullptr) {
    DialogScript script([&](QDialog& dialog) {
      if (auto* wizard = dynamic_cast<CResWizPropSheet*>(&dialog)) {
        wizard->next();
        CResWizSelectItemsPage& items = wizard->ItemsPage();
        for (int row = 0; row < items.GetModel().GetViewCount(); ++row) {
          if (items.GetModel().GetViewItem(row)->GetFullPath() == m_report) items.GetList().selectRow(row);
        }
        wizard->next();
        ASSERT_EQ(wizard->currentId(), CResWizPropSheet::kTargetPage) << "the report is not in the list";
        wizard->TargetPage().CustomRadio().setChecked(true);
        finish(*wizard);
      } else if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
        PumpUntil([&] { return !dialog.isVisible(); }, kWaitMs);
      } else if (auto* box = dynamic_cast<QMessageBox*>(&dialog)) {
        if (onBox) onBox(dialog);
        m_boxes.push_back(box->text());
        box->accept();
      }
    });
    m_page->OnBtnRestoreWizard();
    QCoreApplication::processEvents();
  }
  static void Choose(CResWizPropSheet& wizard, const std::string& folder) {
    wizard.TargetPage().FolderEdit().setText(QString::fromStdString(folder));
  }

  uint32_t m_trayUid = kNobody;  // whose tray it is
  ServiceProgram m_program;
  std::string m_home;
  std::string m_report;
  std::string m_own;
  CQtUiSink m_sink;
  QObject m_window;
  MainWindowRecorder m_mainWindow;
  std::unique_ptr<CQBServiceInterface> m_service;
  std::unique_ptr<CRestorePropPage> m_page;
  std::vector<QString> m_boxes;
  int m_stopped = -1;  // the service's process while it is stopped
};

TEST_F(RestoreFinishLive, ARefusedRestoreIsShownAndTheWizardStaysOneTakenClosesIt) {
  // Root's folder, which root on the GUI thread may write to but the user may not.
  const std::string closed = qb::platform::UnderRoot("/closed/");
  ASSERT_TRUE(qb::platform::MakeDirs(closed, 0755));
  bool stayed = false;
  bool closedAfterTaken = false;
  RunWizard([&](CResWizPropSheet& wizard) {
    Choose(wizard, closed);
    wizard.accept();
    stayed = wizard.isVisible() && wizard.currentId() == CResWizPropSheet::kTargetPage;
    CheckWindow(wizard, QStringLiteral("restore-finish-refused"));
    Choose(wizard, m_own);
    wizard.accept();
    closedAfterTaken = !wizard.isVisible();
  });
  EXPECT_TRUE(stayed) << "the refused restore kept the wizard open";
  ASSERT_EQ(m_boxes.size(), 1u) << m_boxes.back().toStdString() << "\n" << m_program.Output();
  EXPECT_TRUE(m_boxes[0].contains(QString::fromStdString(m_report))) << m_boxes[0].toStdString();
  EXPECT_TRUE(m_boxes[0].contains(QStringLiteral("a folder you may not write"))) << m_boxes[0].toStdString();
  EXPECT_TRUE(closedAfterTaken) << "the restore the service took closed the wizard";
}

TEST_F(RestoreFinishLive, AStoppedServiceFreezesNothingAndFinishSaysTheRequestIsNotAnsweredYet) {
  const int answerWaitMs = 2000;
  m_page->SetRequestAnswerWaitMs(answerWaitMs);
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  // A tick every 10 ms on the GUI thread while Finish waits, until its answer shows.
  QElapsedTimer sinceTick;
  bool measuring = false;
  qint64 longestTick = 0;
  int ticks = 0;
  const auto tick = [&] {
    if (!measuring) return;
    longestTick = std::max(longestTick, sinceTick.restart());
    ++ticks;
  };
  const auto stopMeasuring = [&] {
    tick();
    measuring = false;
  };
  bool closedAfterWait = false;
  RunWizard(
      [&](CResWizPropSheet& wizard) {
        Choose(wizard, m_own);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        m_stopped = pid;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, tick);
        measuring = true;
        sinceTick.start();
        ticker.start(10);
        wizard.accept();
        stopMeasuring();
        closedAfterWait = !wizard.isVisible();
      },
      [&](QDialog& box) {
        stopMeasuring();
        CheckWindow(box, QStringLiteral("restore-finish-not-answered"));
      });
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  m_stopped = -1;
  EXPECT_GT(ticks, 50) << "the GUI thread's events ran while Finish waited";
  // A GUI thread blocked on the pipe misses the whole wait; a loaded machine may delay one
  // 10 ms tick by several scheduling slices, never by half the wait.
  EXPECT_LT(longestTick, answerWaitMs / 2) << "over " << ticks << " ticks";
  EXPECT_EQ(m_boxes, std::vector<QString>{QString::fromUtf8(kRestoreNotAnsweredText)});
  EXPECT_TRUE(closedAfterWait) << "the request went out: the wizard does not offer to send it again";
}

// Root restores a folder of its own while the user's tray follows the restore statistics as
// the main window does: the user's page shows no restore, offers no Cancel, and never sees
// files left go to none (what brings the balloon "Restore operation complete.").
TEST_F(RestoreFinishLive, AnotherUsersRestoreShowsNothingOnTheUsersPage) {
  const std::string docs = qb::platform::UnderRoot("/srv/docs/");
  const std::string restored = qb::platform::UnderRoot("/srv/restored/");
  ASSERT_TRUE(qb::platform::MakeDirs(restored, 0700));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("doc" + std::to_string(i) + ".txt");
    m_program.peers.storage->PutVersion(docs + names.back(), std::string(60000 + i, 'a' + i % 26), 0, 1, 1700000000);
  }
  ASSERT_EQ(m_program.Ask({"13", "i:0"}).exitCode, 0);
  ASSERT_EQ(m_program.Ask({"16", "s:" + docs, "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);

  MainWindowRecorder statsWindow;
  UiTarget target;
  {
    ThreadActsAs user(m_trayUid);
    target = m_sink.AddTarget(&statsWindow);
  }
  const std::string listing = m_program.DataDir() + "TmpRestoreListing.tmp";
  int pollsDuringRestore = 0;
  std::vector<std::string> shown;
  const auto restoredAll = [&] {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& name) { return ::access((restored + "docs/" + name).c_str(), F_OK) == 0; });
  };
  ASSERT_TRUE(PumpUntil(
      [&] {
        const bool running = ::access(listing.c_str(), F_OK) == 0;
        const size_t replies = statsWindow.Count(WM_RESTORE_STATS_RECVD);
        if (m_service->RequestRestoreStats(target) != 0) return false;
        if (!PumpUntil([&] { return statsWindow.Count(WM_RESTORE_STATS_RECVD) > replies; }, kWaitMs)) return false;
        RestoreStats stats;
        m_service->GetRestoreStats(stats);
        m_page->SetRestoreStats(stats);
        if (running) ++pollsDuringRestore;
        if (stats.filesLeft != 0 || stats.filesTotal != 0 || !stats.currentFile.empty() ||
            m_page->CancelButton().isEnabled()) {
          shown.push_back(std::to_string(stats.filesLeft) + "/" + std::to_string(stats.filesTotal) + " " +
                          stats.currentFile);
        }
        return !running && restoredAll();
      },
      ServiceProgram::kTransferWaitMs))
      << "root's restore did not end\n" << m_program.Output();
  EXPECT_GT(pollsDuringRestore, 0) << "the user's tray asked nothing while root's restore ran";
  EXPECT_TRUE(shown.empty()) << shown.size() << " replies showed a restore, the first " << shown.front();
}

// The same with an administrator's tray (root's).
class RestoreFinishLiveAdmin : public RestoreFinishLive {
 protected:
  RestoreFinishLiveAdmin() { m_trayUid = 0; }
};

// An older version restored into its own place carries that version's time, so restoring the
// newest over it afterwards asks nothing: only the restore changed the file.
TEST_F(RestoreFinishLiveAdmin, RestoringTheNewestOverAnOlderVersionJustRestoredAsksNothing) {
  const int64_t older = 1700000000;
  const std::string revised = "the report, revised\n";
  m_program.peers.storage->PutVersion(m_report, revised, 0, 2, older + 100);
  ASSERT_EQ(m_program.Ask({"13", "i:0"}).exitCode, 0);
  ASSERT_EQ(m_program.Ask({"15", "s:" + m_report, "s:" + m_report, "s:" + m_home + "/exceptions/",
                           "I:" + std::to_string(older)})
                .exitCode,
            0);
  const std::string listing = m_program.DataDir() + "TmpRestoreListing.tmp";
  ASSERT_TRUE(PumpUntil([&] { return ReadTextFile(m_report) == "the report\n" && ::access(listing.c_str(), F_OK) != 0; },
                        ServiceProgram::kTransferWaitMs))
      << "the older version was not restored\n" << m_program.Output();

  bool closed = false;
  RunWizard([&](CResWizPropSheet& wizard) {
    ASSERT_EQ(wizard.ItemsPage().GetChosenVersion(), 0) << "the newest version is chosen";
    wizard.TargetPage().OriginalRadio().setChecked(true);
    wizard.accept();
    closed = !wizard.isVisible();
  });
  EXPECT_TRUE(m_boxes.empty()) << m_boxes.front().toStdString();
  EXPECT_TRUE(closed) << "the service took the restore";
  EXPECT_TRUE(PumpUntil([&] { return ReadTextFile(m_report) == revised; }, ServiceProgram::kTransferWaitMs))
      << m_program.Output();
}

}  // namespace
