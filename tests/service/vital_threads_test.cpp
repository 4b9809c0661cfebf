// The service started in this process while a thread it cannot work without is refused, as a
// thread limit refuses it: refused once, the start tries it again and files are backed up;
// refused at every try, the start fails and says which thread it lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ServerPeers.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/Thread.h"
#include "service/CEvtLogHelper.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/ServiceGlobals.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

class VitalThreads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    qb::test::RemoveTree(qb::platform::ProductDataDir());
    qb::test::RemoveTree(Data());
    ASSERT_TRUE(qb::platform::MakeDirs(Data(), 0755));
    CEvtLogHelper::SetSink([](CEvtLogHelper::EventType, uint32_t, const std::string&) {});
    ASSERT_TRUE(m_peers.Start());
  }
  void TearDown() override {
    qb::platform::RefuseThreadStarts(GetParam(), 0);
    if (m_service) {
      m_service->OnStop();
      m_service.reset();
    }
    CEvtLogHelper::SetSink(nullptr);
  }

  static std::string Data() { return qb::platform::UnderRoot("/vital"); }

  // The service object with its log, provisioned to reach the peers and back Data() up; the
  // result of its start.
  int Start() {
    m_service = std::make_unique<CQBService>();
    char program[] = "QBService";
    char* argv[] = {program, nullptr};
    m_service->OnArgsProcessed(1, argv);
    m_peers.Provision(*g_regSettings.Get());
    g_regSettings.Get()->m_BackupRoot.SetValue(Data() + "/");
    g_regSettings.Get()->m_FileDebounceTime.SetValue(0);
    return m_service->OnInitialize();
  }

  qb::test::ServerPeers m_peers;
  std::unique_ptr<CQBService> m_service;
};

TEST_P(VitalThreads, RefusedOnceTheStartTriesAgainAndFilesAreBackedUp) {
  const std::string path = Data() + "/one.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(path, "backed up all the same\n"));
  qb::platform::RefuseThreadStarts(GetParam(), 1);
  ASSERT_EQ(Start(), 1);
  EXPECT_TRUE(qb::test::WaitUntil([&] { return !m_peers.storage->Versions(path).empty(); }, 120000))
      << "the file was not backed up";
  EXPECT_FALSE(qb::platform::ThreadStartRefused(GetParam())) << "the refused start was never made";
}

// The threads the start makes itself (the others are tried again while the service runs, and
// without its flush thread the log is written unbuffered).
class StartThreads : public VitalThreads {};

TEST_P(StartThreads, RefusedAtEveryTryTheStartFailsAndSaysWhy) {
  const std::string name = GetParam();
  qb::platform::RefuseThreadStarts(name, 1000);
  EXPECT_EQ(Start(), 0);
  // The service's log names the thread it lacks.
  std::string log;
  ASSERT_TRUE(qb::platform::ReadFileToString(m_service->GetOptions().logFile, log)) << m_service->GetOptions().logFile;
  const std::string what = name == "CPipeServer" ? "the pipe front end" : name;
  EXPECT_NE(log.find(what + " could not be started"), std::string::npos) << log.substr(log.size() - std::min<size_t>(log.size(), 3000));
}

INSTANTIATE_TEST_SUITE_P(EachThread, VitalThreads,
                         ::testing::Values("tbdflush", "ShellNotifyThread", "DoItNowThread", "JobSourceThread",
                                           "CPipeServer", "DriverEvtCacheThread", "FileSystemScanThread",
                                           "StateMgr", "jobsched"));
INSTANTIATE_TEST_SUITE_P(EachThread, StartThreads,
                         ::testing::Values("ShellNotifyThread", "DoItNowThread", "JobSourceThread", "CPipeServer",
                                           "DriverEvtCacheThread", "FileSystemScanThread"));

}  // namespace
