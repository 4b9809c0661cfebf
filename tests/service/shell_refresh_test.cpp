// The shell refresh queue and its turns, and the do-it-now clean-up of the catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceComponents.h"
#include "common/CBaseRefCountObj.h"
#include "platform/Sync.h"
#include "service/CDoItNowThread.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using qb::test::ServiceComponents;
using qb::test::TraceCapture;
using qb::test::WaitUntil;
using Paths = std::vector<std::string>;

namespace {

// Both queue tests go through the global g_shellUpdateThread object. They call AddPath() and
// DoWork() on it directly, so the moment of every turn is chosen by the test.
class ShellRefresh : public ServiceComponents {};

// Stands in for the job source: records the removal reports it is sent, one list each.
class RecordingJobSource : public CBaseWorkerThread {
 public:
  RecordingJobSource() : CBaseWorkerThread("JobSourceThread", 0) {}
  // The thread is stopped here and not left to the base class, because OnMessage() uses m_lock and
  // the fields below, which are gone by the time a base destructor runs.
  ~RecordingJobSource() override { StopThread(false, 5000); }
  // Returns a copy made under the lock, so a test can compare it while the thread goes on
  // appending.
  Paths Removed() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_removed;
  }
  size_t Reports() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reports;
  }

 protected:
  // The list arrives as a counted reference in m_lParam. Its texts are copied first and the
  // reference is released after that, so nothing kept here points into the list.
  int OnMessage(CWorkerThreadMessage* message) override {
    if (message->m_id == JSM_ITEM_REMOVED) {
      auto* paths = reinterpret_cast<CRefStrList*>(message->m_lParam);
      std::lock_guard<std::mutex> hold(m_lock);
      m_removed.insert(m_removed.end(), paths->GetTexts().begin(), paths->GetTexts().end());
      // Counts messages, not paths: one list of two files adds 2 to m_removed and 1 here. Both
      // change under one hold of the lock, so whoever sees the paths also sees their report
      // counted.
      ++m_reports;
      paths->Release();
    }
    return CBaseWorkerThread::OnMessage(message);
  }

 private:
  std::mutex m_lock;
  Paths m_removed;      // guarded by m_lock
  size_t m_reports = 0;  // guarded by m_lock
};

class DoItNow : public ServiceComponents {
 protected:
  // Starts the recorder before handing it over. The do-it-now thread itself is left unstarted, so
  // a test either starts it and posts requests or calls its methods directly.
  void SetUp() override {
    ServiceComponents::SetUp();
    ASSERT_EQ(m_jobSource.StartThread(), 0);
    m_doItNow.SetJobSource(&m_jobSource);
  }
  void TearDown() override {
    m_doItNow.SetJobSource(nullptr);
    ServiceComponents::TearDown();
  }
  // The closing Refreshed() empties the refresh queue, so that a later call shows what the removal
  // queued and nothing left from adding the files.
  void Catalogue(const Paths& paths) {
    for (const std::string& path : paths) ASSERT_TRUE(ServiceComponents::Catalogue().AddItem(path, 0));
    Refreshed();
  }
  // The catalogued paths still in the backup (not marked deleted by the rules).
  Paths Remaining() {
    Paths kept;
    const auto all = ServiceComponents::Catalogue().GetAllFilePaths();
    for (const std::string& path : *all) {
      CRefPtr<CFileItem> item = ServiceComponents::Catalogue().FindItem(path);
      if ((item->GetDeletedFlags() & kDeletedByRules) == 0) kept.push_back(path);
    }
    return kept;
  }
  // Waits for a number of paths, not of reports. The test is "at least", so a surplus path ends
  // the wait too and then shows up in the caller's comparison. A timeout is recorded as a failure
  // and what has arrived is still returned.
  Paths ReportedAfter(size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return m_jobSource.Removed().size() >= count; }));
    return m_jobSource.Removed();
  }

  // Declared before m_doItNow and therefore destroyed after it.
  RecordingJobSource m_jobSource;
  CDoItNowThread m_doItNow{"DoItNowThread", 0};
};

}  // namespace

TEST_F(ShellRefresh, AddPathQueuesThePathAndEveryFolderAboveItOnceNewestFirst) {
  struct Case {
    const char* name;
    Paths added;
    Paths queued;  // head first
  };
  // In the longest case c.txt queues itself, /a/b/, /a/ and /. Then f.txt goes in front with its
  // one new folder, /a/e/, and g.txt goes in front alone. The final /a/e/ is already queued and
  // keeps its place.
  const Case kCases[] = {
      {"two files of one folder",
       {"/home/u/a.doc", "/home/u/b.doc"},
       {"/home/u/b.doc", "/home/u/a.doc", "/home/u/", "/home/", "/"}},
      {"one path in two letter cases", {"/home/u/A.doc", "/home/u/a.doc"},
       {"/home/u/a.doc", "/home/u/A.doc", "/home/u/", "/home/", "/"}},
      {"one path twice", {"/home/u/a.doc", "/home/u/a.doc"}, {"/home/u/a.doc", "/home/u/", "/home/", "/"}},
      {"a folder", {"/home/u/Music/"}, {"/home/u/Music/", "/home/u/", "/home/", "/"}},
      {"the queue's head moves to the newest path",
       {"/a/b/c.txt", "/a/d.txt"},
       {"/a/d.txt", "/a/b/c.txt", "/a/b/", "/a/", "/"}},
      {"a new folder beside a queued one, and a path whose folders are all queued",
       {"/a/b/c.txt", "/a/e/f.txt", "/a/b/g.txt", "/a/e/"},
       {"/a/b/g.txt", "/a/e/f.txt", "/a/e/", "/a/b/c.txt", "/a/b/", "/a/", "/"}},
      {"nothing", {""}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : c.added) g_shellUpdateThread.Get()->AddPath(path);
    // Taking the queue also empties it, so each row starts from nothing.
    EXPECT_EQ(Refreshed(), c.queued);
  }
}

TEST_F(ShellRefresh, ATurnTracesItsCountAndSendsOutsideTheQueueLock) {
  // The sink blocks the first batch until the test lets it go.
  class BlockingSink : public qb::platform::ShellNoticeSink {
   public:
    void OnPathsChanged(const Paths& paths) override {
      // Stored before inside is set and read by the test after the turn has ended, so the vector
      // needs no lock.
      batches.push_back(paths);
      inside = true;
      release.Wait(qb::platform::kInfinite);
    }
    std::vector<Paths> batches;
    std::atomic<bool> inside{false};
    // Must stay set after the single Set() below, because the second turn's batch waits on it as
    // well.
    qb::platform::Event release{true};
  } sink;
  qb::platform::SetShellNoticeSink(&sink);

  CShellUpdateThread& shell = *g_shellUpdateThread.Get();
  TraceCapture trace;
  // The queue is empty, so the sink must not be called: it would block here, with nobody to
  // release it.
  shell.DoWork();
  EXPECT_FALSE(trace.Contains("Notifying")) << "an interval without changes writes nothing";

  shell.AddPath("/srv/x.txt");
  std::thread turn([&] { shell.DoWork(); });
  // Once the sink is entered, the first batch has been taken off the queue, so y.txt can only
  // belong to the next one.
  ASSERT_TRUE(WaitUntil([&] { return sink.inside.load(); }));
  std::atomic<bool> queued{false};
  // Queues from its own thread, so that an AddPath() stuck on the lock shows as a timeout and does
  // not hang the test.
  std::thread other([&] {
    shell.AddPath("/srv/y.txt");
    queued = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return queued.load(); })) << "a slow notice held up a queuer";
  sink.release.Set();
  turn.join();
  other.join();
  EXPECT_TRUE(trace.Contains("CShellUpdateThread::DoWork() Notifying for 3 paths")) << trace.Text();
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0], (Paths{"/srv/x.txt", "/srv/", "/"}));

  shell.DoWork();
  qb::platform::RemoveShellNoticeSink(&sink);
  ASSERT_EQ(sink.batches.size(), 2u);
  // The folders /srv/ and / appear again: a path is queued once per turn, not once for good.
  EXPECT_EQ(sink.batches[1], (Paths{"/srv/y.txt", "/srv/", "/"}));
}

TEST_F(DoItNow, ExcludingAFolderMarksAndReportsEachFileBelowItOnceInOneReport) {
  // The closing "/" matters: without it a plain prefix comparison would also take in
  // u/Musical/keep.txt.
  const std::string music = m_data + "u/Music/";
  Catalogue({music + "a.mp3", music + "albums/b.mp3", m_data + "u/Musical/keep.txt", m_data + "u/c.txt"});
  ASSERT_EQ(m_doItNow.StartThread(), 0);
  m_doItNow.PostRemovePath(music);
  EXPECT_EQ(ReportedAfter(2), (Paths{music + "a.mp3", music + "albums/b.mp3"}));
  EXPECT_EQ(m_jobSource.Reports(), 1u);
  EXPECT_EQ(Remaining(), (Paths{m_data + "u/Musical/keep.txt", m_data + "u/c.txt"}));
  const Paths refreshed = Refreshed();
  // The newest path is at the head, so the file reported last, b.mp3, comes first here.
  EXPECT_EQ(refreshed.front(), music + "albums/b.mp3");
  EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), music + "a.mp3"), refreshed.end());

  // A folder named without its "/" is still a folder; one without files changes nothing.
  m_doItNow.PostRemovePath(m_data + "u/Musical");
  m_doItNow.PostRemovePath(m_data + "nothing/");
  EXPECT_EQ(ReportedAfter(3).back(), m_data + "u/Musical/keep.txt");
  // The third path can arrive before the request for "nothing/" is handled. The totals are read
  // after the thread has stopped, when it can send no further report.
  EXPECT_EQ(m_doItNow.StopThread(false, 5000), 0);
  EXPECT_EQ(m_jobSource.Removed().size(), 3u);
  EXPECT_EQ(m_jobSource.Reports(), 2u) << "a folder without files sends no report";
  EXPECT_EQ(Remaining(), (Paths{m_data + "u/c.txt"}));
}

TEST_F(DoItNow, ExcludingATypeFoldsItsCase) {
  Catalogue({m_data + "a.mp3", m_data + "b.Mp3", m_data + "c.mp4", m_data + "mp3", m_data + "d.mp3.txt"});
  // Runs on the test's own thread. The name "mp3" has no dot and d.mp3.txt ends in another type,
  // so both stay; the next call shows that the "*.mp4" form is accepted too.
  m_doItNow.RemoveTypeItems(".MP3");
  EXPECT_EQ(ReportedAfter(2), (Paths{m_data + "a.mp3", m_data + "b.Mp3"}));
  m_doItNow.RemoveTypeItems("*.mp4");
  EXPECT_EQ(ReportedAfter(3).back(), m_data + "c.mp4");
  EXPECT_EQ(Remaining(), (Paths{m_data + "mp3", m_data + "d.mp3.txt"}));
}
