// The driver-event manager on the service's real catalogue and rules under the test's root,
// with a fake monitor served by this process: what it sends at start and stop, which events
// reach the settling cache, and the restart of a monitor that went away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FakeMonitor.h"
#include "MonitorTestSupport.h"
#include "ServiceComponents.h"
#include "platform/Thread.h"
#include "service/CTestOptions.h"
#include "service/QBMMgr.h"
#include "service/SystemMod.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using qb::test::FakeMonitor;
using qb::test::MakeRecord;
using qb::test::RecordFields;
using qb::test::ServiceComponents;
using qb::test::TestClock;
using qb::test::TraceCapture;
using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 10000;
using Paths = std::vector<std::string>;

class ChangeEvents : public ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    CTestOptions::Instance().Set(kTestNoTrace, 1);  // as the service sets it
    m_volume = m_data.substr(0, m_data.size() - 1);
    Settings().m_ExtraAttachMounts.SetValue(m_volume);
    m_monitor = std::make_unique<FakeMonitor>();
    ASSERT_EQ(m_monitor->Open(), 0);
  }
  void TearDown() override {
    m_monitor.reset();
    ServiceComponents::TearDown();
  }

  std::unique_ptr<QBMMgr> NewManager() {
    QBMMgrOptions options;
    options.driver = qb::test::FakeMonitorOptions();
    options.clock = m_clock.Function();
    options.settleIntervalMs = 0;  // the test turns the settling thread itself
    return std::make_unique<QBMMgr>(options);
  }

  // Hands one event to the manager as the dispatch thread would.
  void Deliver(QBMMgr& manager, const RecordFields& fields) {
    const qb::test::RecordBytes record = MakeRecord(fields);
    SmrNames names;
    names.fileName = fields.file;
    names.destName = fields.dest;
    SystemMod mod(record.data(), names, nullptr);
    manager.OnDrvEvent(&mod);
  }

  // Passes the settling clock on and runs one turn.
  void Turn(QBMMgr& manager, uint64_t ms) {
    m_clock.Advance(ms);
    manager.GetCache().DoWork();
  }

  // The folders the monitor was last told to report, without those left out.
  Paths Included() {
    Paths folders = m_monitor->Scope();
    folders.erase(std::remove_if(folders.begin(), folders.end(), [](const std::string& f) { return f[0] == '!'; }),
                  folders.end());
    return folders;
  }

  std::string m_volume;
  std::unique_ptr<FakeMonitor> m_monitor;
  TestClock m_clock;
  TraceCapture m_trace;
};

TEST_F(ChangeEvents, StartAndStopSendTheirCommandsInOrderAndTheSecondEnableOnlyTraces) {
  auto manager = NewManager();
  EXPECT_EQ(manager->Enable(1), 0);
  EXPECT_EQ(manager->IsEnabled(), 1);
  // The reader polls among the commands.
  ASSERT_TRUE(WaitUntil([&] { return m_monitor->Logged("0"); }, kWaitMs));
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(manager->SendIgnorePids(&self, 1), 0);
  EXPECT_EQ(manager->Enable(1), 0);
  EXPECT_TRUE(m_trace.Contains("QBMMgr::HandleEnable: enable is already: 1"));
  EXPECT_EQ(manager->Enable(0), 0);
  EXPECT_EQ(manager->IsEnabled(), 0);
  ASSERT_TRUE(WaitUntil([&] { return m_monitor->Logged("disconnect"); }, kWaitMs));

  // The monitor's debug output stays off while the change path's traces are.
  const Paths expected = {"connect", "5/1",    "list", "8",      "1/0",         "6[]", "7/30000",
                          "attach " + m_volume, "list", "6[" + std::to_string(self) + "]", "8",
                          "2/1",     "disconnect"};
  EXPECT_EQ(m_monitor->Commands(), expected);
  // Nothing failed (a thread priority that only root may raise aside).
  for (const std::string& line : m_trace.Matching("ERROR")) {
    if (line.find("priority failed") == std::string::npos) {
      EXPECT_EQ(line.find("Mgr::"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(m_trace.Contains("QBMMgr::StartDriver: finished"));
  EXPECT_TRUE(m_trace.Contains("QBMMgr::StopDriver: finished"));
}

// The monitor reports only what lies in the folders the rules include: it is told them at its
// start and again at the settling turn after they change.
TEST_F(ChangeEvents, TheMonitorIsToldTheIncludedFoldersAtItsStartAndWhenTheyChange) {
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  EXPECT_EQ(Included(), Paths{m_data});
  // Inside them, folders never backed up are left out.
  const Paths scope = m_monitor->Scope();
  EXPECT_NE(std::find(scope.begin(), scope.end(), "!" + qb::platform::UnderRoot("/tmp/")), scope.end());
  Rules().SetScanEverything(1);
  Turn(*manager, 1000);
  EXPECT_EQ(Included(), Paths{"/"});
  EXPECT_EQ(manager->Enable(0), 0);
}

// Folders count as sent only once the monitor took them. Until then it reports every change
// and they are sent again at each turn; folders too many for one request go in parts.
TEST_F(ChangeEvents, FoldersTheMonitorDidNotTakeAreSentAgainAndMeanwhileEveryChangeIsReported) {
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  ASSERT_EQ(Included(), Paths{m_data});
  const std::string added = qb::platform::UnderRoot("/added/");
  ASSERT_TRUE(qb::platform::MakeDirs(added, 0755));
  ASSERT_EQ(Rules().AddUserIncludePath(added), 0);
  m_monitor->RefuseScopes(2);
  Turn(*manager, 1000);
  EXPECT_EQ(m_monitor->Scope(), Paths{}) << "refused, the monitor reports every change";
  EXPECT_TRUE(m_trace.Contains("QBMMgr::SendScope: the monitor did not take the ")) << m_trace.Text();
  EXPECT_TRUE(m_trace.Contains("(1 tries); it reports every change until it does")) << m_trace.Text();
  Turn(*manager, 1000);
  EXPECT_EQ(m_monitor->Scope(), Paths{});
  Turn(*manager, 1000);
  EXPECT_EQ(Included(), (Paths{m_data, added}));
  EXPECT_TRUE(m_trace.Contains("failed sends")) << m_trace.Text();

  // 19 folders of 3,600 bytes: more than one request holds.
  Paths expected{m_data, added};
  for (int i = 0; i < 19; ++i) {
    std::string folder = qb::platform::UnderRoot("/long" + std::to_string(i));
    while (folder.size() < 3600) folder += "/" + std::string(200, static_cast<char>('a' + i));
    folder += "/";
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
    ASSERT_EQ(Rules().AddUserIncludePath(folder), 0);
    expected.push_back(folder);
  }
  Turn(*manager, 1000);
  Paths scope = Included();
  std::sort(scope.begin(), scope.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scope, expected);
  EXPECT_TRUE(m_trace.Contains(" folders sent in 2 parts")) << m_trace.Text();
  EXPECT_EQ(manager->Enable(0), 0);
}

TEST_F(ChangeEvents, AMonitorOfAnotherVersionIsRefusedAndPutBackIntoBypass) {
  m_monitor->SetVersion(1, 2);
  auto manager = NewManager();
  EXPECT_EQ(manager->Enable(1), 101);
  EXPECT_EQ(manager->IsEnabled(), 0);
  EXPECT_TRUE(m_trace.Contains("DrvMgr::GetVersion: want 1.003"));
  EXPECT_TRUE(m_trace.Contains("DrvMgr::GetVersion:  got 1.002"));
  EXPECT_TRUE(m_trace.Contains("   wrong driver version"));
  ASSERT_TRUE(WaitUntil([&] { return m_monitor->Logged("disconnect"); }, kWaitMs));
  EXPECT_EQ(m_monitor->Commands(), (Paths{"connect", "5/1", "list", "8", "2/1", "disconnect"}));
  // Nothing was left enabled: the next enable tries again.
  m_monitor->SetVersion(1, 3);
  EXPECT_EQ(manager->Enable(1), 0);
}

TEST_F(ChangeEvents, OnlyChangesToFilesUnderTheIncludePathsThatMatterReachTheSettlingCache) {
  const std::string known = MakeFile("known.doc");
  ASSERT_TRUE(Catalogue().AddItem(known, 0));
  const std::string elsewhere = qb::platform::UnderRoot("/elsewhere/");
  using qb::driver::kSmrCreated;
  using qb::driver::kSmrDeleted;
  using qb::driver::kSmrModified;
  using qb::driver::kSmrRenamed;

  struct Case {
    const char* what;
    uint32_t type;
    std::string file;
    std::string dest;
    uint32_t attributes;
    uint32_t pid;
    int installMode;
    Paths creations;
    Paths deletions;
    Paths modified;
  };
  const uint32_t disabledPid = 777;
  const Case cases[] = {
      {"a new file", kSmrCreated, m_data + "new.doc", "", 0x20, 1, 1, {m_data + "new.doc"}, {}, {}},
      {"a write", kSmrModified, known, "", 0x20, 1, 1, {}, {}, {known}},
      {"a write in restore mode", kSmrModified, known, "", 0x20, 1, 3, {}, {}, {}},
      {"a folder", kSmrCreated, m_data + "folder", "", 0x10, 1, 1, {}, {}, {}},
      {"outside every include path", kSmrCreated, elsewhere + "new.doc", "", 0x20, 1, 1, {}, {}, {}},
      {"a type the rules refuse", kSmrCreated, m_data + "x.tmp", "", 0x20, 1, 1, {}, {}, {}},
      {"an unknown file deleted", kSmrDeleted, m_data + "gone.doc", "", 0x20, 1, 1, {}, {}, {}},
      {"a catalogued file deleted", kSmrDeleted, known, "", 0x20, 1, 1, {}, {known}, {}},
      {"a rename of a new file", kSmrRenamed, m_data + "a.part", m_data + "a.doc", 0x20, 1, 1,
       {m_data + "a.doc"}, {}, {m_data + "a.doc"}},
      {"a rename of a catalogued file", kSmrRenamed, known, m_data + "b.doc", 0x20, 1, 1,
       {m_data + "b.doc"}, {known}, {m_data + "b.doc"}},
      {"a file moved in from elsewhere", kSmrRenamed, elsewhere + "in.doc", m_data + "in.doc", 0x20, 1, 1,
       {m_data + "in.doc"}, {}, {m_data + "in.doc"}},
      {"an attribute change", 5, known, "", 0x20, 1, 1, {}, {}, {}},
      {"a disabled process", kSmrModified, known, "", 0x20, disabledPid, 1, {}, {}, {}},
      {"a name under no volume", kSmrModified, "", "", 0x20, 1, 1, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto manager = NewManager();
    manager->GetDisabledProcessList().Add("", disabledPid);
    ASSERT_EQ(manager->Enable(1), 0);
    Settings().m_InstallMode.SetValue(c.installMode);
    RecordFields fields;
    fields.type = c.type;
    fields.file = c.file;
    fields.dest = c.dest;
    fields.attributes = c.attributes;
    fields.pid = c.pid;
    Deliver(*manager, fields);
    Settings().m_InstallMode.SetValue(1);
    const CDrvEvtCache::PendingView pending = manager->GetCache().GetPending();
    EXPECT_EQ(pending.creations, c.creations);
    EXPECT_EQ(pending.deletions, c.deletions);
    EXPECT_EQ(pending.modified, c.modified);
  }
  EXPECT_FALSE(m_trace.Contains("skipping, disabled proc"));  // "test.notrace" is on
}

TEST_F(ChangeEvents, ARecordNumberedOneAfterOthersIsAReconnectAndTheLossMarksAreTraced) {
  const std::string known = MakeFile("known.doc");
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  RecordFields fields;
  fields.file = known;
  for (uint32_t sequence : {1u, 2u, 7u}) {
    fields.sequence = sequence;
    Deliver(*manager, fields);
  }
  EXPECT_FALSE(m_trace.Contains("agent reconnect"));
  fields.sequence = 1;
  fields.flags = qb::driver::kSmrFlagQueueDumped;
  Deliver(*manager, fields);
  fields.sequence = 2;
  fields.flags = qb::driver::kSmrFlagServiceBacklog;
  Deliver(*manager, fields);
  EXPECT_EQ(m_trace.Count("QBMMgr::OnDrvEvent: agent reconnect - missed events"), 1u);
  EXPECT_EQ(m_trace.Count("QBMMgr::OnDrvEvent driver queue overflow"), 1u);
  EXPECT_EQ(m_trace.Count("QBMMgr::OnDrvEvent service backlog overflow"), 1u);
  // The events still count.
  EXPECT_EQ(manager->GetCache().GetPending().modified, Paths{known});
}

TEST_F(ChangeEvents, DisablingAndEnablingSendsTheLastIgnoreListAgain) {
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  const uint32_t pids[] = {static_cast<uint32_t>(::getpid()), 4242};
  manager->SendIgnorePids(pids, 2);
  ASSERT_EQ(manager->Enable(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return m_monitor->Logged("disconnect"); }, kWaitMs));
  m_monitor->ClearLog();
  ASSERT_EQ(manager->Enable(1), 0);
  const Paths commands = m_monitor->Commands();
  const std::string list = "6[" + std::to_string(pids[0]) + ",4242]";
  EXPECT_NE(std::find(commands.begin(), commands.end(), list), commands.end());
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "6[]"), commands.end());
}

TEST_F(ChangeEvents, AMonitorThatGoesAwayIsStartedAgainFromTheSettlingThreadAfterADoublingPause) {
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  manager->SendIgnorePids(&self, 1);
  const std::string ownList = "6[" + std::to_string(self) + "]";

  // Goes away, comes back after `pause` seconds of the settling clock.
  auto goesAwayAndComesBack = [&](uint64_t pauseMs) {
    const size_t died = m_trace.Count("QBMMgr::OnDrvEvent:  driver died...");
    m_monitor->Close();
    ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("QBMMgr::OnDrvEvent:  driver died...") == died + 1; }, kWaitMs));
    m_monitor = std::make_unique<FakeMonitor>();
    ASSERT_EQ(m_monitor->Open(), 0);
    Turn(*manager, pauseMs - 1000);
    EXPECT_FALSE(m_monitor->Logged("connect"));
    Turn(*manager, 1000);
    EXPECT_TRUE(m_monitor->Logged("connect"));
    EXPECT_TRUE(m_monitor->Logged(ownList));
    EXPECT_EQ(manager->IsEnabled(), 1);
  };
  goesAwayAndComesBack(30000);
  goesAwayAndComesBack(60000);

  // Disabling cancels a restart that is due.
  m_monitor->Close();
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("driver died...") == 3; }, kWaitMs));
  ASSERT_EQ(manager->Enable(0), 0);
  m_monitor = std::make_unique<FakeMonitor>();
  ASSERT_EQ(m_monitor->Open(), 0);
  Turn(*manager, 600000);
  EXPECT_FALSE(m_monitor->Logged("connect"));
  EXPECT_EQ(manager->IsEnabled(), 0);
}

// A monitor whose start fails (a thread refused, as a thread limit refuses it) is started again
// on the same pauses as one that went away, doubling with each start that fails again up to the
// longest, which holds from then on.
TEST_F(ChangeEvents, AMonitorThatCouldNotStartIsStartedAgainAfterADoublingPause) {
  auto manager = NewManager();
  auto refusals = [&] { return m_trace.Count("DrvMgr::Start: create Reader failed"); };
  const size_t before = refusals();
  qb::platform::RefuseThreadStarts("QBDrvReader", 7);
  EXPECT_EQ(manager->Enable(1), 105);
  size_t tries = 1;
  for (const uint64_t pauseMs : {30000, 60000, 120000, 240000, 480000, 600000, 600000}) {
    Turn(*manager, pauseMs - 1000);
    EXPECT_EQ(refusals() - before, tries) << "started again before a pause of " << pauseMs << " ms";
    Turn(*manager, 1000);
    ++tries;
  }
  qb::platform::RefuseThreadStarts("QBDrvReader", 0);
  EXPECT_EQ(refusals() - before, 7u);
  EXPECT_EQ(manager->IsEnabled(), 1);
}

TEST_F(ChangeEvents, RecordsFromTheMonitorReachTheCatalogueThroughTheWholePath) {
  auto manager = NewManager();
  ASSERT_EQ(manager->Enable(1), 0);
  const std::string file = MakeFile("through.doc");
  RecordFields fields;
  fields.type = qb::driver::kSmrCreated;
  fields.file = file;
  m_monitor->Queue(MakeRecord(fields));
  ASSERT_TRUE(WaitUntil([&] { return manager->GetCache().GetPending().creations == Paths{file}; }, kWaitMs));
  Turn(*manager, 3000);
  EXPECT_FALSE(Catalogued(file));
  Turn(*manager, 1000);
  EXPECT_TRUE(Catalogued(file));
}

}  // namespace
