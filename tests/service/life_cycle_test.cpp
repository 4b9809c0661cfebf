// The service object's life cycle in this process, with the system log replaced by a sink.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceStart.h"
#include "catalog/CFileList.h"
#include "common/CBaseWorkerThread.h"
#include "platform/Roots.h"
#include "service/CEvtLogHelper.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/ServiceGlobals.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "trace/Trace.h"

namespace fs = std::filesystem;

namespace {

// What existed when an event was written.
struct Seen {
  uint32_t id;
  std::string text;
  bool settings;
  bool catalogue;
  bool rules;
};

std::vector<Seen> g_events;

// Reads the global slots at the moment of the event, because checking them after OnInitialize or
// OnStop returns could not show the order of steps inside those calls.
void Record(CEvtLogHelper::EventType type, uint32_t id, const std::string& text) {
  EXPECT_EQ(type, CEvtLogHelper::kEventInformation);
  g_events.push_back({id, text, bool(g_regSettings), bool(g_fileList), bool(g_ruleMgr)});
}

class LifeCycle : public ::testing::Test {
 protected:
  // Stored settings and catalogues outlive a test on disk, and g_events outlives it in memory, so
  // both are emptied before the sink is set.
  void SetUp() override {
    qb::test::RemoveTree(qb::platform::ProductDataDir());
    g_events.clear();
    CEvtLogHelper::SetSink(Record);
  }
  void TearDown() override { CEvtLogHelper::SetSink(nullptr); }
};

}  // namespace

// Settings exist once the arguments are processed; the catalogue and rules come only in
// OnInitialize, after the start event. At the stop event all three slots are already empty.
TEST_F(LifeCycle, TheStartEventComesBeforeTheCatalogueAndTheStopEventAfterEveryComponent) {
  {
    CQBService service;
    char program[] = "QBService";
    char noLog[] = "-nolog";
    char* argv[] = {program, noLog, nullptr};
    service.OnArgsProcessed(2, argv);
    EXPECT_TRUE(g_regSettings);
    EXPECT_FALSE(g_fileList);

    EXPECT_EQ(service.OnInitialize(), 1);
    // An assertion that ends the test, since the lines below index into the list.
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].id, kEventServiceStarted);
    EXPECT_EQ(g_events[0].text, "event 0x42010001: service started");
    EXPECT_TRUE(g_events[0].settings);
    EXPECT_FALSE(g_events[0].catalogue);
    EXPECT_FALSE(g_events[0].rules);
    EXPECT_TRUE(g_fileList);
    EXPECT_TRUE(g_ruleMgr);

    service.OnStop();
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1].text, "event 0x42010002: service stopped");
    EXPECT_FALSE(g_events[1].settings || g_events[1].catalogue || g_events[1].rules);
  }
  // The catalogue was written in all three copies.
  for (const char* copy : {"", "2", "3"}) {
    EXPECT_TRUE(fs::exists(qb::platform::ProductDataDir() + "BackupData1.dat" + copy)) << copy;
  }
}

TEST_F(LifeCycle, DetailLinesAreTracedOnlyWhenTheSettingAsksForThem) {
  struct Case {
    const char* name;
    int stored;  // -1: the setting is not stored
    int state;
  };
  for (const Case& c : {Case{"default", -1, TB_DISABLED}, Case{"asked for", TB_INFO, TB_INFO}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, so the default is really a missing setting.
    qb::test::RemoveTree(qb::platform::ProductDataDir());
    if (c.stored >= 0) {
      CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
      // The inner block destroys this settings object before the service builds its own, so the
      // stored value is in place when the service reads it.
      CRegSettings settings;
      settings.m_DbgOutVerbose.SetValue(c.stored);
    }
    // TB_WARN is expected by neither case, so a service that left the category untouched would
    // fail both.
    tbdSetCategoryState(tbdVerboseCategory(), TB_WARN);
    CQBService service;
    ASSERT_EQ(qb::test::InitializeWithoutLog(service), 1);
    EXPECT_EQ(tbdGetCategoryState(tbdVerboseCategory()), c.state);
    service.OnStop();
  }
  // The category state belongs to the whole process and would otherwise carry over into later
  // tests.
  tbdSetCategoryState(tbdVerboseCategory(), TB_DISABLED);
}

// Constructing the service is enough to publish the settings, and destroying it writes them back
// and empties the slot. No event is recorded, as OnInitialize never ran. A fresh settings object
// then reads the 9 from the store.
TEST_F(LifeCycle, AServiceThatNeverStartsStillWritesItsSettingsBack) {
  {
    CQBService service;
    ASSERT_TRUE(g_regSettings);
    g_regSettings.Get()->m_MaxJobsQueued.SetValue(9);
  }
  EXPECT_FALSE(g_regSettings);
  EXPECT_TRUE(g_events.empty());
  CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
  CRegSettings settings;
  EXPECT_EQ(settings.m_MaxJobsQueued.GetValue(), 9);
}

// ExitNow ends its process, so it runs in a forked child. An exit status keeps only the low eight
// bits: -1 becomes 255.
TEST_F(LifeCycle, ExitNowWritesTheCatalogueAndEndsWithTheCodesLowEightBits) {
  const std::string path = qb::platform::ProductDataDir() + "ExitNow.dat";
  // No service runs here to create the data folder, so the test makes it before the child writes
  // there.
  ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::ProductDataDir(), 0711));
  const pid_t child = ::fork();
  if (child == 0) {
    auto* list = new CFileList;
    list->LoadFromFile(path, true);
    g_fileList.Publish(list);
    CQBService::ExitNow(-1);
  }
  int status = 0;
  // Waiting for the child comes first, because its files are complete only once it has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  for (const char* copy : {"", "2", "3"}) EXPECT_TRUE(fs::exists(path + copy)) << copy;
}

namespace {

// A worker whose one message blocks until the test releases it; the shared state outlives it.
struct BlockState {
  qb::platform::Event release{true};
  std::atomic<bool> inside{false};
};

class BlockingWorker : public CBaseWorkerThread {
 public:
  explicit BlockingWorker(std::shared_ptr<BlockState> state)
      : CBaseWorkerThread("BlockingWorker", 0), m_state(std::move(state)) {}

 protected:
  // Handles id 1 and passes every other message to the base class. The handler owns the message
  // and frees it before blocking. The local copy of the shared pointer keeps the state alive for
  // as long as the step runs.
  int OnMessage(CWorkerThreadMessage* m) override {
    if (m->m_id != 1) return CBaseWorkerThread::OnMessage(m);
    std::shared_ptr<BlockState> state = m_state;
    delete m;
    state->inside = true;
    state->release.Wait(qb::platform::kInfinite);
    return 0;
  }

 private:
  std::shared_ptr<BlockState> m_state;
};

std::mutex g_traceLock;
std::vector<std::string> g_traceLines;
// Trace lines may arrive from different threads, so the list is touched only under the lock.
void CollectTrace(int, const char* line) {
  std::lock_guard lock(g_traceLock);
  g_traceLines.emplace_back(line);
}

}  // namespace

// End asks the worker to stop and waits at most the given milliseconds. In time, the slot deletes
// it; too late, End returns false, the slot is emptied all the same and the worker lives on
// without an owner.
TEST(ServiceObjects, AWorkerStopsWithinItsWaitOrIsTracedAndLeftRunning) {
  // A worker that stops in time is deleted by its slot's end.
  CServiceObject<BlockingWorker> slot;
  auto state = std::make_shared<BlockState>();
  PublishWorkerThread(slot, new BlockingWorker(state));
  ASSERT_EQ(slot.Get()->StartThread(), 0);
  slot.End(5000);
  EXPECT_FALSE(slot);
  slot.End(5000);  // nothing more to end

  // A worker stuck in a step is left running, never deleted under itself.
  auto stuckState = std::make_shared<BlockState>();
  auto* stuck = new BlockingWorker(stuckState);
  PublishWorkerThread(slot, stuck);
  ASSERT_EQ(stuck->StartThread(), 0);
  stuck->PostMessageToThread(1, 0, 0);
  // The worker must be inside its step before End is called; otherwise it could take the stop
  // first and finish in time.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return stuckState->inside.load(); }));
  tbdSetOutputCallback(CollectTrace);
  EXPECT_FALSE(slot.End(100)) << "the object was kept for its thread";
  tbdSetOutputCallback(nullptr);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(stuck->IsRunning());
  {
    std::lock_guard lock(g_traceLock);
    bool traced = false;
    for (const std::string& line : g_traceLines) {
      // Both texts must stand in the same line, so an unrelated error cannot satisfy the check.
      traced = traced ||
               (line.find("ERROR") != std::string::npos &&
                line.find("\"BlockingWorker\" did not stop within 100 ms") != std::string::npos);
    }
    EXPECT_TRUE(traced);
  }
  // Once its step ends, the stop posted before ends it; then it can go.
  stuckState->release.Set();
  // Deleting is allowed only after the thread has ended, and the slot no longer owns the worker,
  // so the test waits and then frees it.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !stuck->IsRunning(); }));
  delete stuck;
}
