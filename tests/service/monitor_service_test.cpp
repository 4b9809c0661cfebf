// The service's change path with the real monitor program, as root, on a loop-mounted ext4
// that holds the backup root: files written there reach the catalogue, and an editor's save
// (a new file renamed over the old one) is one modification; no change is lost without the
// disk scanner finding it. The settling clock is the test's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "MonitorTestSupport.h"
#include "ServiceComponents.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Process.h"
#include "service/CBkScanThread.h"
#include "service/CRegSettings.h"
#include "service/CTestOptions.h"
#include "service/QBMMgr.h"
#include "support/ChildProcess.h"
#include "support/LoopMount.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using qb::test::LoopMount;
using qb::test::ServiceComponents;
using qb::test::TestClock;
using qb::test::TraceCapture;
using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 20000;
using Paths = std::vector<std::string>;

// The driver-event manager, whose dispatch thread can be held on a record (a stalled reader).
class HoldingManager : public QBMMgr {
 public:
  using QBMMgr::QBMMgr;
  // The dispatch thread calls OnDrvEvent: it ends before this object's part of it goes.
  ~HoldingManager() override {
    Release();
    Shutdown();
  }
  void OnDrvEvent(SystemMod* mod) override {
    if (m_holdNext.exchange(false)) {
      m_held.Set();
      m_release.Wait(qb::platform::kInfinite);
    }
    const bool write = mod && mod != kDrvEventDriverDied && mod->GetType() == kSmrWrite;
    QBMMgr::OnDrvEvent(mod);
    if (write) m_writes.fetch_add(1);
  }
  // The records of writes handled so far.
  uint64_t Writes() const { return m_writes.load(); }
  void HoldNext() { m_holdNext = true; }
  bool WaitHeld(uint32_t ms) { return m_held.Wait(ms); }
  void Release() { m_release.Set(); }

 private:
  std::atomic<bool> m_holdNext{false};
  std::atomic<uint64_t> m_writes{0};
  qb::platform::Event m_held{true};
  qb::platform::Event m_release{true};
};

// The service program itself, run as a child in the console with the monitor beside it,
// under a root of its own; its backup root lies on the fixture's image, which it attaches.
class ChildService {
 public:
  ChildService(const std::string& root, const std::string& backupRoot, const std::string& mount)
      : m_root(root), m_folder(root + "/opt/qb/") {
    EXPECT_TRUE(qb::platform::MakeDirs(m_folder, 0755));
    EXPECT_TRUE(qb::platform::MakeDirs(backupRoot, 0755));
    // The service starts the monitor from its own folder.
    for (const auto& [from, name] : {std::pair<std::string, std::string>{QB_SERVICE_PROGRAM, "QBService"},
                                     {QB_MONITOR_PROGRAM, "QuilletBackupMonitor"}}) {
      std::error_code ec;
      std::filesystem::create_hard_link(from, m_folder + name, ec);
      if (ec) std::filesystem::copy_file(from, m_folder + name, ec);
      EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
    Store("Settings", "BackupRoot", "sz:" + backupRoot + "\n");
    Store("Settings", "ExtraAttachMounts", "sz:" + mount + "\n");
  }
  ~ChildService() {
    if (m_child) m_child->Wait(1);
  }

  // True once its console loop runs.
  bool Start() {
    m_child = std::make_unique<qb::test::ChildProcess>();
    if (!m_child->Start({m_folder + "QBService", "-d"}, {"QB_ROOT=" + m_root, "HOME=" + m_root + "/home/tester"})) {
      return false;
    }
    return WaitUntil([&] { return m_child->Output().find("> ") != std::string::npos; }, 60000);
  }
  // The key "x": the clean stop.
  bool Stop() { return m_child->Write("x") && m_child->Wait(60000) == 0; }
  void Kill() {
    ::kill(m_child->Pid(), SIGKILL);
    m_child->Wait(30000);
  }
  // The monitor it started, once it runs, or -1.
  pid_t Monitor() {
    pid_t found = -1;
    WaitUntil(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", ec) == m_folder + "QuilletBackupMonitor") {
              found = static_cast<pid_t>(std::stoi(entry.path().filename()));
              return true;
            }
          }
          return false;
        },
        kWaitMs);
    return found;
  }
  std::string Log() const { return qb::test::ReadTextFile(DataDir() + "QBService.log"); }
  std::string Catalogue() const { return qb::test::ReadTextFile(DataDir() + kCatalogFileName); }

 private:
  std::string DataDir() const { return m_root + "/var/lib/quilletbackup/"; }
  void Store(const std::string& section, const std::string& name, const std::string& line) {
    const std::string folder = DataDir() + "registry/HKLM/Software/QuilletBackup/Service/" + section;
    EXPECT_TRUE(qb::platform::MakeDirs(folder, 0700));
    EXPECT_TRUE(qb::test::WriteTextFile(folder + "/" + name, line));
  }

  const std::string m_root;
  const std::string m_folder;
  std::unique_ptr<qb::test::ChildProcess> m_child;
};

class MonitorService : public ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
    // Not under the test root's temporary folder, which the rules never back up.
    m_image = std::make_unique<LoopMount>(qb::platform::UnderRoot("/mnt"));
    const std::string why = m_image->Mount("ext4", uint64_t{256} << 20, {"-N", "65536"});  // room for a burst of files
    if (!why.empty()) GTEST_SKIP() << why;
    CTestOptions::Instance().Set(kTestNoTrace, 1);
    m_root = m_image->Path() + "/data/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_root, 0755));
    Settings().m_BackupRoot.SetValue(m_root);
    Rules().SetBackupRoot(m_root);
    Settings().m_ExtraAttachMounts.SetValue(m_image->Path());

    QBMMgrOptions options;
    options.driver.programPath = QB_MONITOR_PROGRAM;
    options.driver.mountInfoPath = qb::platform::UnderRoot("/mountinfo");  // none: only the image
    options.clock = m_clock.Function();
    options.settleIntervalMs = 0;
    // The disk scanner waits paused, as on a fresh installation, and walks only after a loss.
    m_scanner = new CBkScanThread("FileSystemScanThread", 50,
                                  [this] { return qb::platform::MonotonicMs() + m_scanAhead.load(); });
    PublishWorkerThread(g_bkScanThread, m_scanner);
    ASSERT_EQ(m_scanner->StartThread(), 0);
    m_manager = std::make_unique<HoldingManager>(options);
    ASSERT_EQ(m_manager->Enable(1), 0);
  }

  void TearDown() override {
    if (m_manager) m_manager->Release();
    m_manager.reset();
    g_bkScanThread.End(5000);
    ServiceComponents::TearDown();
    m_image.reset();
  }

  void Turn(uint64_t ms) {
    m_clock.Advance(ms);
    m_manager->GetCache().DoWork();
  }

  // Waits until a creation of path is pending: every change made before it has been taken.
  bool CreationPending(const std::string& path) {
    return WaitUntil(
        [&] {
          const Paths creations = m_manager->GetCache().GetPending().creations;
          return std::find(creations.begin(), creations.end(), path) != creations.end();
        },
        kWaitMs);
  }

  static bool Contains(const Paths& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = m_root + name;
    EXPECT_TRUE(qb::test::WriteTextFile(path, text)) << path;
    return path;
  }

  std::unique_ptr<LoopMount> m_image;
  std::string m_root;
  TestClock m_clock;
  CBkScanThread* m_scanner = nullptr;  // published: g_bkScanThread ends it
  std::atomic<uint64_t> m_scanAhead{0};  // how far the scanner's clock runs ahead of the system's
  std::unique_ptr<HoldingManager> m_manager;
};

TEST_F(MonitorService, ANewFileUnderTheBackupRootIsInTheCatalogueFourSecondsLater) {
  const std::string path = Write("new.doc", "written while the monitor watches\n");
  ASSERT_TRUE(CreationPending(path));
  Turn(3000);
  EXPECT_FALSE(Catalogued(path));
  Turn(1000);
  ASSERT_TRUE(Catalogued(path));
  EXPECT_EQ(Catalogue().FindItem(path)->GetStatus(), kFilePending);
  EXPECT_EQ(Catalogue().FindItem(path)->GetSize(), 34);
}

TEST_F(MonitorService, AnEditorsSaveThroughATemporaryFileIsOneModification) {
  const std::string path = Write("report.doc", "first version\n");
  ASSERT_TRUE(CreationPending(path));
  Turn(4000);
  CRefPtr<CFileItem> item = Catalogue().FindItem(path);
  ASSERT_TRUE(item);
  Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
  Refreshed();

  // The editor writes the new version beside the old one and renames it over it.
  const std::string temporary = Write(".goutputstream-QB1234", "second version, longer\n");
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
  const std::string sentinel = Write("sentinel.doc", "after the save\n");
  ASSERT_TRUE(CreationPending(sentinel));
  const CDrvEvtCache::PendingView pending = m_manager->GetCache().GetPending();
  EXPECT_EQ(std::count(pending.modified.begin(), pending.modified.end(), path), 1);
  EXPECT_EQ(std::count(pending.deletions.begin(), pending.deletions.end(), path), 0);

  Turn(1000);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetSize(), 23);
  EXPECT_TRUE(Contains(Refreshed(), path));
  // Whatever settles later leaves the item as it is: never deleted, never replaced.
  for (int i = 0; i < 5; ++i) Turn(1000);
  EXPECT_EQ(item->GetDeletedFlags(), 0);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(Catalogue().FindItem(path).get(), item.get());
}

// A program that saves by writing a temporary name and renaming it into place: the temporary
// name never reaches the catalogue (where its job could only fail), the saved name does.
TEST_F(MonitorService, ANameRenamedAwayWhileItsCreationSettlesLeavesNoItem) {
  const std::string replaced = Write("replaced.txt", "first\n");
  const std::string deletedFirst = Write("deleted-first.txt", "first\n");
  ASSERT_TRUE(CreationPending(deletedFirst));
  Turn(4000);
  ASSERT_TRUE(Catalogued(replaced));
  ASSERT_TRUE(Catalogued(deletedFirst));
  struct Case {
    std::string target;
    bool removeTargetFirst;
  };
  const std::vector<Case> cases = {
      {m_root + "new.txt", false},  // a new file
      {replaced, false},            // renamed over the old version
      {deletedFirst, true},         // the old version deleted first
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.removeTargetFirst) {
      ASSERT_EQ(::unlink(c.target.c_str()), 0);
    }
    const std::string temporary = Write("save.txt.~tmp." + std::to_string(i), "saved through a temporary name\n");
    ASSERT_EQ(std::rename(temporary.c_str(), c.target.c_str()), 0) << c.target;
    const std::string sentinel = Write("sentinel" + std::to_string(i) + ".txt", "after the save\n");
    ASSERT_TRUE(CreationPending(sentinel)) << c.target;
    EXPECT_FALSE(Contains(m_manager->GetCache().GetPending().creations, temporary)) << c.target;
    for (int turn = 0; turn < 5; ++turn) Turn(1000);
    EXPECT_FALSE(Catalogued(temporary)) << c.target;
    ASSERT_TRUE(Catalogued(c.target)) << c.target;
    EXPECT_EQ(Catalogue().FindItem(c.target)->GetSize(), 31) << c.target;
  }
}

// A file with two names, both outside the backup folders, written to for ten seconds: its file
// system is walked for the file's name in the folders once, not once a write, and the writes
// cost the service little. A name made in the folders afterwards leaves the next write to the
// next round, and the trace says so.
TEST_F(MonitorService, WritesUnderTwoNamesOutsideTheFoldersWalkTheFileSystemOnce) {
  for (int i = 0; i < 3000; ++i) Write("walked" + std::to_string(i) + ".doc", "x\n");
  const std::string outside = m_image->Path() + "/outside/";
  ASSERT_TRUE(qb::platform::MakeDirs(outside, 0755));
  // Made without a write, and given its second name before the first one.
  ASSERT_TRUE(qb::platform::OpenFile(outside + "a.log", O_RDONLY | O_CREAT | O_EXCL, 0644).IsOpen());
  ASSERT_EQ(::link((outside + "a.log").c_str(), (outside + "b.log").c_str()), 0);
  TraceCapture trace;
  // Walks started for this reason, alone or beside another that came first (a loss under load).
  auto linkedWalks = [&trace] {
    const std::vector<std::string> walks = trace.Matching(", walking ");
    return std::count_if(walks.begin(), walks.end(), [](const std::string& line) {
      return line.find("files with more than one name were written") != std::string::npos;
    });
  };
  // An append, as a shell's.
  auto write = [&] {
    const qb::platform::FileHandle log = qb::platform::OpenFile(outside + "a.log", O_WRONLY | O_APPEND);
    return log.IsOpen() && qb::platform::WriteAll(log.Get(), "line\n", 5);
  };
  // Each write once the service has handled the record of a write before it.
  auto append = [&] {
    const uint64_t seen = m_manager->Writes();
    ASSERT_TRUE(write());
    ASSERT_TRUE(WaitUntil([&] { return m_manager->Writes() > seen; }, kWaitMs));
  };
  // The first writes of a new file may reach the service only with later ones.
  ASSERT_TRUE(WaitUntil([&] { return write() && m_manager->Writes() > 0; }, kWaitMs));
  // The walk catalogues the 3,000 files first: on a loaded machine under the sanitizers that
  // takes longer than one change does.
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("walked "); }, 6 * kWaitMs)) << trace.Text();
  const int64_t cpuBefore = qb::platform::ProcessCpuMs();
  const uint64_t end = qb::platform::MonotonicMs() + 10000;
  int writes = 0;
  while (qb::platform::MonotonicMs() < end) {
    append();
    ++writes;
  }
  ASSERT_TRUE(WaitUntil([&] { return !m_scanner->IsLossRescanPending(); }, kWaitMs));
  const int64_t cpuMs = qb::platform::ProcessCpuMs() - cpuBefore;
  EXPECT_EQ(linkedWalks(), 1) << writes << " writes\n" << trace.Text();
  // Generous: ten seconds of records cost a small part of one core, walks or not.
  EXPECT_LT(cpuMs, 3000) << writes << " writes";

  Write("made.doc", "a new name in the folders\n");
  ASSERT_TRUE(CreationPending(m_root + "made.doc"));
  append();
  EXPECT_TRUE(WaitUntil([&] { return trace.Contains("a.log was written under another name; its file system was walked"); }, kWaitMs))
      << trace.Text();
  EXPECT_EQ(linkedWalks(), 1);
}

// Changes the monitor once lost or left out, each shown on the fixture's image.
class MonitorLosesNothing : public MonitorService {
 public:
  // A file with text, caught up in the catalogue, with no change of it pending.
  std::string Settled(const std::string& name, const std::string& text = "settled\n") {
    const std::string path = Write(name, text);
    EXPECT_TRUE(CreationPending(path)) << path;
    Turn(4000);
    EXPECT_TRUE(Catalogued(path)) << path;
    return path;
  }

  // Waits until a fresh file's creation is pending: what came before it has been taken.
  void Sentinel() {
    static int made = 0;
    ASSERT_TRUE(CreationPending(Write("sentinel" + std::to_string(++made) + ".doc", "after\n")));
  }

  bool Modified(const std::string& path) {
    return WaitUntil([&] { return Contains(m_manager->GetCache().GetPending().modified, path); }, kWaitMs);
  }

  void ManyFilesOpenAtOnce() {
    constexpr int kFiles = 120;
    Paths paths;
    for (int i = 0; i < kFiles; ++i) paths.push_back(Write("open" + std::to_string(i) + ".doc", "old\n"));
    ASSERT_TRUE(CreationPending(paths.back()));
    Turn(4000);
    std::vector<qb::platform::FileHandle> files;
    for (const std::string& path : paths) {
      files.push_back(qb::platform::OpenFile(path, O_WRONLY | O_APPEND));
      ASSERT_TRUE(files.back().IsOpen() && qb::platform::WriteAll(files.back().Get(), "new\n", 4)) << path;
    }
    // Every write is seen while all the files are still open.
    Sentinel();
    files.clear();
    Sentinel();
    const Paths modified = m_manager->GetCache().GetPending().modified;
    for (const std::string& path : paths) EXPECT_TRUE(Contains(modified, path)) << path;
  }

  void MappedWriteAfterAnOrdinaryWrite() {
    const std::string path = Settled("mapped.doc", std::string(4096, 'a'));
    {
      qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY);
      ASSERT_TRUE(file.IsOpen() && qb::platform::WriteAll(file.Get(), "b", 1));
    }
    ASSERT_TRUE(Modified(path));
    Turn(1000);
    ASSERT_FALSE(Contains(m_manager->GetCache().GetPending().modified, path));
    qb::platform::FileHandle file = qb::platform::OpenFile(path, O_RDWR);
    ASSERT_TRUE(file.IsOpen());
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    static_cast<char*>(map)[100] = 'c';
    ASSERT_EQ(::munmap(map, 4096), 0);
    file.Close();
    EXPECT_TRUE(Modified(path));
  }

  void AFolderNamedLikeADeletedOne() {
    // Made before the monitor starts, so that it learns the folder's name from the system.
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "x (deleted)", 0755));
    ASSERT_EQ(m_manager->Enable(0), 0);
    ASSERT_EQ(m_manager->Enable(1), 0);
    const std::string path = Write("x (deleted)/inside.doc", "below it\n");
    EXPECT_TRUE(CreationPending(path));
  }

  // The reader stalls while a folder of catalogued files is moved out of the backup root and a
  // burst of files is written, so that records are lost (the move's among them): the walk that
  // follows finds the new files, and marks the moved ones deleted.
  void AStalledReaderOverflows() {
    constexpr int kMovedOut = 50;
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "away", 0755));
    Paths movedOut;
    for (int i = 0; i < kMovedOut; ++i) movedOut.push_back(Write("away/f" + std::to_string(i) + ".doc", "moved out\n"));
    ExpectAllCatalogued(movedOut);
    TraceCapture trace;
    m_manager->HoldNext();
    Write("first.doc", "held\n");
    ASSERT_TRUE(m_manager->WaitHeld(kWaitMs));
    ASSERT_EQ(std::rename((m_root + "away").c_str(), (Outside("moved") + "away").c_str()), 0);
    constexpr int kFiles = 30000;
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "burst", 0755));
    for (int i = 0; i < kFiles; ++i) Write("burst/f" + std::to_string(i) + ".doc", "x\n");
    m_manager->Release();
    auto missing = [&] {
      int count = 0;
      for (int i = 0; i < kFiles; ++i) count += Catalogued(m_root + "burst/f" + std::to_string(i) + ".doc") ? 0 : 1;
      return count;
    };
    auto stillThere = [&] {
      return std::count_if(movedOut.begin(), movedOut.end(), [&](const std::string& path) {
        const CRefPtr<CFileItem> item = Catalogue().FindItem(path);
        return item && item->GetDeletedFlags() != kDeleted;
      });
    };
    const bool all = WaitUntil(
        [&] {
          Turn(4000);
          return !m_scanner->IsLossRescanPending() && missing() == 0 && stillThere() == 0;
        },
        120000);
    EXPECT_TRUE(trace.Contains("overflow")) << "the loss reached the service";
    EXPECT_TRUE(trace.Contains("the change monitor lost changes")) << "the loss started a walk";
    EXPECT_TRUE(all) << missing() << " files never reached the catalogue, " << stillThere() << " of " << kMovedOut
                     << " moved out not marked deleted";
  }

  void UnmountFreesTheDevice() {
    LoopMount other(qb::platform::UnderRoot("/mnt"));
    const std::string why = other.Mount("ext4");
    if (!why.empty()) GTEST_SKIP() << why;
    Settings().m_ExtraAttachMounts.SetValue(m_image->Path() + ";" + other.Path());
    ASSERT_EQ(m_manager->Enable(0), 0);
    ASSERT_EQ(m_manager->Enable(1), 0);
    ASSERT_EQ(other.UnmountOnly(), "");
    // Open exclusively, a block device refuses while a file system on it is still in use.
    const bool freed = WaitUntil(
        [&] {
          const int fd = ::open(other.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        kWaitMs);
    EXPECT_TRUE(freed) << other.Device() << " still busy after umount";
  }

  void ANameThatIsNotUtf8() {
    const std::string path = Write("caf\xe9.doc", "Latin-1\n");
    ASSERT_TRUE(CreationPending(path));
    Turn(4000);
    EXPECT_TRUE(Catalogued(path));
  }

  // The scanner finds what no record could name, and the trace says why it had to look.
  void APathLongerThanARecordCarries() {
    TraceCapture trace;
    std::string folder = m_root;
    while (folder.size() < 700) folder += std::string(100, 'd') + "/";
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
    const std::string path = folder + "deep.doc";
    ASSERT_TRUE(qb::test::WriteTextFile(path, "deep\n"));
    const bool found = WaitUntil(
        [&] {
          Turn(4000);
          return Catalogued(path);
        },
        120000);
    EXPECT_TRUE(found) << "the scanner never found " << path;
    EXPECT_TRUE(trace.Contains("a change to a path longer than a change record carries was not reported"))
        << trace.Text();
    EXPECT_FALSE(trace.Contains("driver queue overflow")) << "no record was lost to a full queue";
  }

  // Waits up to a minute, the settling clock turning, until every path is catalogued; each
  // one that is not fails the test.
  void ExpectAllCatalogued(const Paths& expected) {
    WaitUntil(
        [&] {
          Turn(1000);
          return std::all_of(expected.begin(), expected.end(), [&](const std::string& p) { return Catalogued(p); });
        },
        60000);
    for (const std::string& path : expected) EXPECT_TRUE(Catalogued(path)) << path << " never reached the catalogue";
  }

  // A bind mount made for a test, taken away at its end.
  struct Unbind {
    std::string at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  };

  // Every name of the backup root's file system is watched, whichever mount shows it.
  void AWriteThroughABindMount() {
    const std::string path = Settled("bound.doc", "old text\n");
    const std::string bind = qb::platform::UnderRoot("/bind");
    ASSERT_TRUE(qb::platform::MakeDirs(bind, 0755));
    ASSERT_EQ(::mount(m_root.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    const Unbind unbind{bind};
    ASSERT_TRUE(qb::test::WriteTextFile(bind + "/bound.doc", "new text, longer\n"));
    EXPECT_TRUE(Modified(path));
    const std::string made = bind + "/made-through-the-bind.doc";
    ASSERT_TRUE(qb::test::WriteTextFile(made, "new\n"));
    EXPECT_TRUE(CreationPending(m_root + "made-through-the-bind.doc"));
  }

  // A file with a second name outside the backup roots, changed through it and given its old
  // time back (as touch -r does): nothing but the write itself tells of the change.
  void AnOutsideHardLinkWriteKeepingSizeAndTime() {
    const std::string path = Settled("linked.doc", "old text\n");
    CRefPtr<CFileItem> item = Catalogue().FindItem(path);
    ASSERT_TRUE(item);
    Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
    const std::string outside = m_image->Path() + "/outside/";
    ASSERT_TRUE(qb::platform::MakeDirs(outside, 0755));
    ASSERT_EQ(::link(path.c_str(), (outside + "linked.doc").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(outside + "linked.doc", "new text\n"));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outside + "linked.doc").c_str(), times, 0), 0);
    EXPECT_TRUE(BecomesPending(item.get())) << "the change through the other name never reached the catalogue";
  }

  // Waits until a backed-up item is pending again.
  bool BecomesPending(CFileItem* item) {
    return WaitUntil(
        [&] {
          Turn(1000);
          return item->GetStatus() == kFilePending;
        },
        60000);
  }

  // A settled file in the backup root, backed up.
  CRefPtr<CFileItem> BackedUp(const std::string& name) {
    CRefPtr<CFileItem> item = Catalogue().FindItem(Settled(name));
    if (item) Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
    return item;
  }

  // A folder outside the backup root, made afresh; its path ends with "/".
  std::string Outside(const std::string& name) {
    const std::string folder = m_image->Path() + "/outside/" + name + "/";
    EXPECT_TRUE(qb::platform::MakeDirs(folder, 0755)) << folder;
    return folder;
  }

  // Has the kernel leave out what happens in folder: a write there is dropped and the folder
  // gets its mark. Held open, the folder stays in the kernel's memory, and so does the mark.
  qb::platform::FileHandle LeftOut(const std::string& folder) {
    qb::platform::FileHandle held = qb::platform::OpenFile(folder, O_PATH | O_DIRECTORY);
    EXPECT_TRUE(held.IsOpen()) << folder;
    EXPECT_TRUE(qb::test::WriteTextFile(folder + "first.log", "dropped\n")) << folder;
    Sentinel();
    return held;
  }

  static bool Append(const std::string& path, const std::string& text) {
    const qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY | O_APPEND);
    return file.IsOpen() && qb::platform::WriteAll(file.Get(), text.data(), text.size());
  }

  // A backed-up file given a second name outside, that name moved into another folder outside
  // and written there at once: a change of the backed-up file, also when the kernel left that
  // folder out before the move.
  void ASecondNameMovedIntoAFolderOutside() {
    const CRefPtr<CFileItem> item = BackedUp("lm.doc");
    ASSERT_TRUE(item);
    for (const bool leftOut : {false, true}) {
      SCOPED_TRACE(leftOut ? "into a folder left out" : "into a folder watched");
      Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
      const std::string tag = leftOut ? "8" : "7";
      const std::string plain = Outside("plain" + tag);
      const std::string into = Outside("ig" + tag);
      ASSERT_EQ(::link(item->GetFullPath().c_str(), (plain + "lm2.doc").c_str()), 0);
      Sentinel();
      const qb::platform::FileHandle held = leftOut ? LeftOut(into) : qb::platform::FileHandle();
      ASSERT_EQ(std::rename((plain + "lm2.doc").c_str(), (into + "lm2.doc").c_str()), 0);
      ASSERT_TRUE(Append(into + "lm2.doc", "more\n"));
      EXPECT_TRUE(BecomesPending(item.get())) << "the write under the moved name never reached the catalogue";
    }
  }

  // A backed-up file given a name in a folder outside and written under it at once: a change of
  // the backed-up file, also when the kernel left that folder out before the link.
  void ALinkMadeOutsideAndWrittenAtOnce() {
    const CRefPtr<CFileItem> item = BackedUp("f.doc");
    ASSERT_TRUE(item);
    for (const bool leftOut : {false, true}) {
      SCOPED_TRACE(leftOut ? "in a folder left out" : "in a folder watched");
      Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
      const std::string into = Outside(leftOut ? "ig4c" : "plain4c");
      const qb::platform::FileHandle held = leftOut ? LeftOut(into) : qb::platform::FileHandle();
      ASSERT_EQ(::link(item->GetFullPath().c_str(), (into + "link.doc").c_str()), 0);
      ASSERT_TRUE(Append(into + "link.doc", "x\n"));
      EXPECT_TRUE(BecomesPending(item.get())) << "the write under the new name never reached the catalogue";
    }
  }

  // A folder outside bound into the backup root: the files it held are walked, and files
  // written through either of its paths at once after the mount are seen, also when the
  // kernel left the folder out before.
  void AFolderBoundIntoTheBackupRoot() {
    const std::string outside = m_image->Path() + "/outside/";
    // Made while no monitor runs: nothing has left them out.
    ASSERT_EQ(m_manager->Enable(0), 0);
    for (const char* folder : {"bound3/", "ig3/"}) {
      ASSERT_TRUE(qb::platform::MakeDirs(outside + folder, 0755));
      ASSERT_TRUE(qb::test::WriteTextFile(outside + folder + "before.doc", "there before the mount\n"));
    }
    ASSERT_EQ(m_manager->Enable(1), 0);
    std::list<Unbind> unbind;
    for (const bool leftOut : {false, true}) {
      SCOPED_TRACE(leftOut ? "a folder left out" : "a folder watched");
      const std::string source = outside + (leftOut ? "ig3/" : "bound3/");
      const qb::platform::FileHandle held = leftOut ? LeftOut(source) : qb::platform::FileHandle();
      const std::string bind = m_root + (leftOut ? "bind3m" : "bind3");
      ASSERT_TRUE(qb::platform::MakeDirs(bind, 0755));
      ASSERT_EQ(::mount(source.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
      unbind.emplace_back();
      unbind.back().at = bind;
      ASSERT_TRUE(qb::test::WriteTextFile(bind + "/through-bind.doc", "written at once\n"));
      ASSERT_TRUE(qb::test::WriteTextFile(source + "through-outside.doc", "written at once\n"));
      ExpectAllCatalogued({bind + "/before.doc", bind + "/through-bind.doc", bind + "/through-outside.doc"});
    }
  }

  // A backed-up file given two more names in the backup root while no monitor ran, all three
  // backed up once the walk that follows the monitor's return has passed, appended to under
  // one of them: the other two become due as well.
  void AWriteUnderOneOfThreeNamesInTheFolders() {
    const std::string first = Settled("one.doc");
    const Paths others = {m_root + "two.doc", m_root + "three.doc"};
    ASSERT_EQ(m_manager->Enable(0), 0);
    for (const std::string& name : others) ASSERT_EQ(::link(first.c_str(), name.c_str()), 0) << name;
    ASSERT_EQ(m_manager->Enable(1), 0);
    Sentinel();
    ASSERT_TRUE(WaitUntil(
        [&] {
          Turn(1000);
          return !m_scanner->IsLossRescanPending();
        },
        60000));
    std::vector<CRefPtr<CFileItem>> items;
    for (const std::string& name : {first, others[0], others[1]}) {
      items.push_back(Catalogue().AddItem(name, 0));
      ASSERT_TRUE(items.back()) << name;
      Catalogue().UpdateBackupStatus(items.back().get(), kFileBackedUp, 0, 0, 0);
    }
    ASSERT_TRUE(Append(others[0], "more\n"));
    EXPECT_TRUE(BecomesPending(items[1].get())) << "the write itself never reached " << others[0];
    EXPECT_TRUE(BecomesPending(items[0].get())) << "the write never reached " << first;
    EXPECT_TRUE(BecomesPending(items[2].get())) << "the write never reached " << others[1];
  }

  // Two backed-up files, each with a second name outside, written through those names at
  // once and given their old size and time back: one walk finds both, none is left to the
  // next round.
  void TwoOutsideNamesWrittenTogether() {
    TraceCapture trace;
    const std::string outside = m_image->Path() + "/outside/";
    ASSERT_TRUE(qb::platform::MakeDirs(outside, 0755));
    std::vector<CRefPtr<CFileItem>> items;
    Paths names;
    for (const char* name : {"first.doc", "second.doc"}) {
      const std::string path = Settled(name, "old text\n");
      items.push_back(Catalogue().FindItem(path));
      ASSERT_TRUE(items.back());
      Catalogue().UpdateBackupStatus(items.back().get(), kFileBackedUp, 0, 0, 0);
      names.push_back(outside + name);
      ASSERT_EQ(::link(path.c_str(), names.back().c_str()), 0);
    }
    std::vector<struct stat> before(names.size());
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(::stat(names[i].c_str(), &before[i]), 0);
    const uint64_t seen = m_manager->Writes();
    for (const std::string& name : names) ASSERT_TRUE(qb::test::WriteTextFile(name, "new text\n"));
    for (size_t i = 0; i < names.size(); ++i) {
      const timespec times[2] = {before[i].st_atim, before[i].st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, names[i].c_str(), times, 0), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_manager->Writes() >= seen + names.size(); }, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("CBkScanThread: walked ") && !m_scanner->IsLossRescanPending(); },
                          6 * kWaitMs))
        << trace.Text();
    EXPECT_EQ(trace.Matching("files with more than one name were written, walking").size(), 1u)
        << trace.Text();
    EXPECT_FALSE(trace.Contains("looked for in the next round")) << trace.Text();
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->GetStatus(), kFilePending) << names[i];
  }

  // The service killed: its monitor ends within ten seconds.
  void TheMonitorEndsAfterTheServiceIsKilled() {
    ChildService service(qb::platform::UnderRoot("/killed"), m_image->Path() + "/killed/", m_image->Path());
    ASSERT_TRUE(service.Start());
    const pid_t monitor = service.Monitor();
    ASSERT_GT(monitor, 0) << "the service started no monitor";
    qb::platform::ProcessHandle held;
    ASSERT_TRUE(held.Open(monitor));
    const auto killed = std::chrono::steady_clock::now();
    service.Kill();
    ASSERT_TRUE(held.WaitExit(30000)) << "the monitor outlived its service";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_LT(took.count(), 10000) << "the monitor ended " << took.count() << " ms after its service";
  }

  // What changed while the service was killed (and its monitor gone) is found by a walk at
  // full speed after the next start, and the log tells of the gap.
  void ChangesWhileTheServiceWasKilled() {
    const std::string backupRoot = m_image->Path() + "/restarted/";
    ChildService service(qb::platform::UnderRoot("/restarted"), backupRoot, m_image->Path());
    ASSERT_TRUE(service.Start());
    const pid_t monitor = service.Monitor();
    ASSERT_GT(monitor, 0) << "the service started no monitor";
    qb::platform::ProcessHandle held;
    ASSERT_TRUE(held.Open(monitor));
    service.Kill();
    ASSERT_TRUE(held.WaitExit(30000)) << "the monitor outlived its service";
    const std::string path = backupRoot + "while-killed.doc";
    ASSERT_TRUE(qb::test::WriteTextFile(path, "written while no service ran\n"));
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(WaitUntil([&] { return service.Log().find("did not shut down cleanly") != std::string::npos; }, 30000))
        << "no trace of the gap";
    EXPECT_TRUE(WaitUntil([&] { return service.Log().find("CBkScanThread: walked") != std::string::npos; }, 60000))
        << "the walk after the gap never ended";
    ASSERT_TRUE(service.Stop());
    EXPECT_NE(service.Catalogue().find("while-killed.doc"), std::string::npos)
        << "the file written in the gap is not catalogued:\n" << service.Log();
  }

  // The monitor this process's manager started, or -1.
  static pid_t MonitorChild() {
    pid_t found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) != QB_MONITOR_PROGRAM) continue;
      // The parent's pid follows the name in brackets and the state.
      const std::string stat = qb::test::ReadTextFile((entry.path() / "stat").string());
      const size_t named = stat.rfind(')');
      int parent = 0;
      if (named != std::string::npos && std::sscanf(stat.c_str() + named + 1, " %*c %d", &parent) == 1 &&
          parent == ::getpid()) {
        found = static_cast<pid_t>(std::stoi(entry.path().filename()));
      }
    }
    return found;
  }

  // The monitor killed, or stopped until the service gives up on it: an append to a backed-up
  // file and a new file made while none watched are stored once one watches again.
  void TheMonitorGoneForAWhile() {
    for (const int signal : {SIGKILL, SIGSTOP}) {
      SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
      const std::string tag = std::to_string(signal);
      const CRefPtr<CFileItem> item = BackedUp("gap" + tag + ".doc");
      ASSERT_TRUE(item);
      const pid_t monitor = MonitorChild();
      ASSERT_GT(monitor, 0) << "no monitor runs";
      TraceCapture trace;
      ASSERT_EQ(::kill(monitor, signal), 0);
      ASSERT_TRUE(Append(item->GetFullPath(), "appended while none watched\n"));
      const std::string made = Write("made-in-gap" + tag + ".doc", "made while none watched\n");
      ASSERT_TRUE(WaitUntil([&] { return trace.Contains("driver died"); }, kWaitMs)) << "the service never gave up on it";
      if (signal == SIGSTOP) {
        ASSERT_EQ(::kill(monitor, SIGCONT), 0);
      }
      const bool stored = WaitUntil(
          [&] {
            Turn(1000);
            return item->GetStatus() == kFilePending && Catalogued(made);
          },
          60000);
      EXPECT_TRUE(stored) << "append " << (item->GetStatus() == kFilePending ? "stored" : "lost") << ", new file "
                          << (Catalogued(made) ? "stored" : "lost");
      EXPECT_TRUE(trace.Contains("the backup folders are walked for what changed meanwhile")) << trace.Text();
    }
  }

  // The monitor's reader thread refused at its start, as a thread limit refuses it: the
  // monitor is started again after the back-off's first pause, what changed meanwhile is
  // walked for, and what changes afterwards it reports.
  void AMonitorRefusedAtItsStart() {
    ASSERT_EQ(m_manager->Enable(0), 0);
    TraceCapture trace;
    qb::platform::RefuseThreadStarts("QBDrvReader", 1);
    EXPECT_NE(m_manager->Enable(1), 0);
    EXPECT_TRUE(trace.Contains("DrvMgr::Start: create Reader failed")) << trace.Text();
    const std::string made = Write("made-while-refused.doc", "written while no monitor watched\n");
    WaitUntil(
        [&] {
          Turn(1000);
          return m_manager->IsEnabled() == 1 && Catalogued(made);
        },
        60000);
    ASSERT_EQ(m_manager->IsEnabled(), 1) << "the monitor was never started again\n" << trace.Text();
    EXPECT_TRUE(Catalogued(made)) << "the file made while none watched was never walked for";
    EXPECT_TRUE(CreationPending(Write("made-after.doc", "written once it watches\n")));
  }

  // No monitor can start for minutes (its reader refused at every start): once none has
  // watched for a minute the backup folders are walked at the scanner's own pace, so a new
  // file and a change made meanwhile are stored before it is back; the back-off goes on.
  void NoMonitorForMinutes() {
    const CRefPtr<CFileItem> item = BackedUp("changed-unwatched.doc");
    ASSERT_TRUE(item);
    ASSERT_EQ(m_manager->Enable(0), 0);
    TraceCapture trace;
    qb::platform::RefuseThreadStarts("QBDrvReader", 1000);
    EXPECT_NE(m_manager->Enable(1), 0);
    const std::string made = Write("made-unwatched.doc", "written while no monitor watched\n");
    ASSERT_TRUE(Append(item->GetFullPath(), "appended while no monitor watched\n"));
    const bool stored = WaitUntil(
        [&] {
          Turn(1000);
          return Catalogued(made) && item->GetStatus() == kFilePending;
        },
        120000);
    qb::platform::RefuseThreadStarts("QBDrvReader", 0);
    EXPECT_TRUE(stored) << "new file " << (Catalogued(made) ? "stored" : "lost") << ", change "
                        << (item->GetStatus() == kFilePending ? "stored" : "lost") << "\n" << trace.Text();
    EXPECT_TRUE(trace.Contains("has not watched for a minute")) << trace.Text();
    EXPECT_GE(trace.Count("DrvMgr::Start: create Reader failed"), 2u) << "the monitor was not tried again meanwhile";
    EXPECT_EQ(m_manager->IsEnabled(), 0);
  }

  // While no monitor watches (it was killed), catalogued files are deleted and a folder of
  // them is moved out of the backup root: the walk of that time, once one watches again, finds
  // them gone and marks them deleted, as their deletions would have been.
  void WhatWentAwayWhileNoneWatched() {
    constexpr int kFiles = 20;
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "away", 0755));
    Paths gone;
    for (int i = 0; i < kFiles; ++i) {
      gone.push_back(Write("gone" + std::to_string(i) + ".doc", "deleted while none watched\n"));
      gone.push_back(Write("away/f" + std::to_string(i) + ".doc", "moved out while none watched\n"));
    }
    ExpectAllCatalogued(gone);
    const std::string kept = Settled("kept.doc");
    const pid_t monitor = MonitorChild();
    ASSERT_GT(monitor, 0) << "no monitor runs";
    TraceCapture trace;
    ASSERT_EQ(::kill(monitor, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("driver died"); }, kWaitMs)) << "the service never gave up on it";
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(::unlink(gone[2 * i].c_str()), 0);
    ASSERT_EQ(std::rename((m_root + "away").c_str(), (Outside("moved") + "away").c_str()), 0);
    auto stillThere = [&] {
      return std::count_if(gone.begin(), gone.end(), [&](const std::string& path) {
        const CRefPtr<CFileItem> item = Catalogue().FindItem(path);
        return item && item->GetDeletedFlags() != kDeleted;
      });
    };
    WaitUntil(
        [&] {
          Turn(1000);
          return stillThere() == 0;
        },
        120000);
    EXPECT_EQ(stillThere(), 0) << "of " << gone.size() << " files gone while none watched, not marked deleted\n"
                               << trace.Text();
    EXPECT_EQ(Catalogue().FindItem(kept)->GetDeletedFlags(), 0);
  }

  // A file cut to a shorter length by its path, without an open for writing: by this process,
  // which goes on, by a child that has ended (and is reaped) before the monitor reads the
  // event, and by a child that holds the file open for reading only while it cuts it and after
  // (that open is closed without a report of the cut, so none may be waited for).
  void ATruncateByPath() {
    enum class By { kThisProcess, kChildThatEnded, kChildReadingIt };
    for (const By by : {By::kThisProcess, By::kChildThatEnded, By::kChildReadingIt}) {
      const std::string name = by == By::kThisProcess ? "cut" : by == By::kChildThatEnded ? "cut-by-child" : "cut-while-read";
      SCOPED_TRACE(name);
      const std::string path = Settled(name + ".doc", "a longer text\n");
      if (by == By::kThisProcess) {
        ASSERT_EQ(::truncate(path.c_str(), 3), 0) << errno;
        EXPECT_TRUE(Modified(path)) << "the cut was never reported";
        continue;
      }
      // The child ends once the parent closes its end of the pipe.
      int done[2];
      ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0) << errno;
      if (pid == 0) {
        ::close(done[1]);
        const int reading = by == By::kChildReadingIt ? ::open(path.c_str(), O_RDONLY) : 0;
        if (reading < 0 || ::truncate(path.c_str(), 3) != 0) ::_exit(1);
        char byte;
        if (by == By::kChildReadingIt) static_cast<void>(::read(done[0], &byte, 1));
        ::_exit(0);
      }
      ::close(done[0]);
      if (by == By::kChildReadingIt) {
        EXPECT_TRUE(Modified(path)) << "the cut was never reported while the reader ran";
      }
      ::close(done[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (by == By::kChildThatEnded) {
        EXPECT_TRUE(Modified(path)) << "the cut was never reported";
      }
    }
  }

  // A backed-up file's last-write time set while its content and size stay: by its path (as
  // touch -d, cp -p and rsync -t do), through an open for reading only, and set back to an
  // earlier time through an open for writing (as touch -d to an earlier date does); each is
  // stored. A change of mode, owner or extended attributes alone is no change of the file.
  void ALastWriteTimeSet() {
    enum class How { kByPath, kThroughAReader, kBackThroughAWriter };
    for (const How how : {How::kByPath, How::kThroughAReader, How::kBackThroughAWriter}) {
      const std::string name = how == How::kByPath            ? "time-by-path"
                               : how == How::kThroughAReader ? "time-through-reader"
                                                             : "time-back-through-writer";
      SCOPED_TRACE(name);
      const CRefPtr<CFileItem> item = BackedUp(name + ".doc");
      ASSERT_TRUE(item);
      const std::string path = item->GetFullPath();
      struct stat before {};
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
      timespec times[2] = {before.st_atim, before.st_mtim};
      times[1].tv_sec -= how == How::kByPath ? 7200 : 3600;
      if (how == How::kByPath) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << errno;
      } else {
        const qb::platform::FileHandle file =
            qb::platform::OpenFile(path, how == How::kThroughAReader ? O_RDONLY : O_WRONLY);
        ASSERT_TRUE(file.IsOpen());
        ASSERT_EQ(::futimens(file.Get(), times), 0) << errno;
      }
      EXPECT_TRUE(BecomesPending(item.get())) << "the time set never reached the catalogue";
    }
    const CRefPtr<CFileItem> item = BackedUp("attributes.doc");
    ASSERT_TRUE(item);
    const std::string path = item->GetFullPath();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << errno;
    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0) << errno;
    // Where the file system takes them.
    static_cast<void>(::setxattr(path.c_str(), "user.note", "x", 1, 0));
    Sentinel();
    for (int i = 0; i < 3; ++i) Turn(1000);
    EXPECT_EQ(item->GetStatus(), kFileBackedUp) << "a change of the attributes alone was taken for a change of the file";
  }

  // Makes a private tmpfs at folder, from which a mount can be moved; unmounted at the end.
  static bool PrivateStage(const std::string& folder, Unbind& unbind) {
    if (!qb::platform::MakeDirs(folder, 0755) || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return false;
    }
    unbind.at = folder;
    return ::mount(nullptr, folder.c_str(), nullptr, MS_PRIVATE, nullptr) == 0;
  }

  // A bind mount of a folder outside, made elsewhere and moved into the backup root with
  // mount --move: the files it showed before are walked.
  void AMountMovedIn() {
    const std::string source = Outside("moved5");
    ASSERT_TRUE(qb::test::WriteTextFile(source + "before.doc", "there before the move\n"));
    Unbind stage;
    const std::string staging = qb::platform::UnderRoot("/stage5");
    ASSERT_TRUE(PrivateStage(staging, stage)) << errno;
    ASSERT_TRUE(qb::platform::MakeDirs(staging + "/at", 0755));
    ASSERT_EQ(::mount(source.c_str(), (staging + "/at").c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    Unbind staged{staging + "/at"};
    Sentinel();
    const std::string moved = m_root + "moved5";
    ASSERT_TRUE(qb::platform::MakeDirs(moved, 0755));
    ASSERT_EQ(::mount((staging + "/at").c_str(), moved.c_str(), nullptr, MS_MOVE, nullptr), 0) << errno;
    const Unbind unbind{moved};
    ExpectAllCatalogued({moved + "/before.doc"});
  }

  // A second file system mounted inside the backup root while the service runs: the files it
  // held are walked, and one written through it at once is stored too.
  void ADiskMountedInsideTheRoot() {
    LoopMount other(qb::platform::UnderRoot("/mnt"));
    const std::string why = other.Mount("ext4");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(qb::test::WriteTextFile(other.Path() + "/before.doc", "there before the mount\n"));
    const std::string inside = m_root + "disk6";
    ASSERT_TRUE(qb::platform::MakeDirs(inside, 0755));
    ASSERT_EQ(::mount(other.Device().c_str(), inside.c_str(), "ext4", 0, nullptr), 0) << errno;
    const Unbind unbind{inside};
    ASSERT_TRUE(qb::test::WriteTextFile(inside + "/after.doc", "written once it is mounted\n"));
    ExpectAllCatalogued({inside + "/before.doc", inside + "/after.doc"});
  }

  // In a service that runs on: backed-up files each given a second name outside and written
  // through it, half a minute apart; each change is stored within a minute.
  void OutsideNamesWrittenHalfAMinuteApart() {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("change " + std::to_string(i + 1));
      if (i > 0) m_scanAhead += 30000;
      const CRefPtr<CFileItem> item = BackedUp("apart" + std::to_string(i) + ".doc");
      ASSERT_TRUE(item);
      const std::string outside = Outside("apart" + std::to_string(i)) + "other-name.doc";
      ASSERT_EQ(::link(item->GetFullPath().c_str(), outside.c_str()), 0);
      ASSERT_TRUE(Append(outside, "written under the other name\n"));
      EXPECT_TRUE(BecomesPending(item.get())) << "the write under the other name never reached the catalogue";
    }
  }

  // A folder of catalogued files with a folder of more inside, removed with them: once the
  // settling time has passed every one is marked deleted, as for a folder moved away; a file
  // made again under its old name at once, and one beside the folder, stay. The files are
  // made while no monitor watches and catalogued as the walk would, so the monitor never
  // learnt their folders' names.
  void AFolderRemovedWithItsFiles() {
    enum class How { kRemoveAll, kRmProgram, kFilesThenFolders };
    struct Case {
      const char* name;
      How how;
      bool makeOneAgain;
    };
    const Case cases[] = {{"remove-all", How::kRemoveAll, true},
                          {"rm-program", How::kRmProgram, false},
                          {"files-then-folders", How::kFilesThenFolders, false}};
    const std::string beside = Settled("beside.doc");
    std::vector<Paths> files(std::size(cases));
    ASSERT_EQ(m_manager->Enable(0), 0);
    for (size_t c = 0; c < std::size(cases); ++c) {
      const std::string folder = m_root + cases[c].name + "/";
      ASSERT_TRUE(qb::platform::MakeDirs(folder + "sub", 0755));
      for (int i = 0; i < 5; ++i) {
        files[c].push_back(Write(cases[c].name + ("/f" + std::to_string(i)) + ".doc", "in the folder\n"));
        files[c].push_back(Write(cases[c].name + ("/sub/g" + std::to_string(i)) + ".doc", "in the folder inside\n"));
      }
      for (const std::string& file : files[c]) ASSERT_TRUE(Catalogue().AddItem(file, 0)) << file;
    }
    ASSERT_EQ(m_manager->Enable(1), 0);
    for (size_t c = 0; c < std::size(cases); ++c) {
      SCOPED_TRACE(cases[c].name);
      const std::string folder = m_root + cases[c].name + "/";
      switch (cases[c].how) {
        case How::kRemoveAll:
          ASSERT_GT(std::filesystem::remove_all(folder), 0u);
          break;
        case How::kRmProgram: {
          qb::test::ChildProcess rm;
          ASSERT_TRUE(rm.Start({"/bin/rm", "-r", folder}));
          ASSERT_EQ(rm.Wait(), 0) << rm.Errors();
          break;
        }
        case How::kFilesThenFolders:
          for (const std::string& file : files[c]) ASSERT_EQ(::unlink(file.c_str()), 0) << file;
          ASSERT_EQ(::rmdir((folder + "sub").c_str()), 0);
          ASSERT_EQ(::rmdir(folder.c_str()), 0);
          break;
      }
      if (cases[c].makeOneAgain) {
        ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
        Write(cases[c].name + std::string("/f0.doc"), "made again\n");
      }
      Sentinel();
      Turn(4000);
      for (size_t i = 0; i < files[c].size(); ++i) {
        const bool kept = cases[c].makeOneAgain && i == 0;
        EXPECT_EQ(Catalogue().FindItem(files[c][i])->GetDeletedFlags(), kept ? 0 : kDeleted) << files[c][i];
      }
      EXPECT_EQ(Catalogue().FindItem(beside)->GetDeletedFlags(), 0);
    }
  }

  // Files made and removed at once leave no item, and so no job, in the catalogue: by this
  // process, and many by another user in a folder of its own, whose churn leaves a change
  // made meanwhile elsewhere to settle as it would alone.
  void ShortLivedFilesLeaveNoTrace() {
    const std::string brief = Write("brief.txt", "lived a moment\n");
    ASSERT_EQ(::unlink(brief.c_str()), 0);

    constexpr int kChurn = 1000;
    constexpr uid_t kNobody = 65534;
    const std::string churn = m_root + "churn/";
    ASSERT_TRUE(qb::platform::MakeDirs(churn, 0755));
    ASSERT_EQ(::chown(churn.c_str(), kNobody, kNobody), 0);
    Paths made;
    for (int i = 0; i < kChurn; ++i) made.push_back(churn + "t" + std::to_string(i) + ".txt");
    // Named from its folder, which the child enters before it gives up root: the folders above
    // may be closed to that user.
    Paths names;
    for (const std::string& path : made) names.push_back(path.substr(churn.size()));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << errno;
    if (pid == 0) {
      if (::chdir(churn.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        ::_exit(2);
      }
      for (const std::string& path : names) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x\n", 2) != 2 || ::close(fd) != 0 || ::unlink(path.c_str()) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "elsewhere", 0755));
    const std::string other = Write("elsewhere/other.doc", "changed during the churn\n");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Sentinel();
    Turn(4000);
    EXPECT_TRUE(Catalogued(other)) << "the change elsewhere did not settle in the settling time";
    for (int i = 0; i < 5; ++i) Turn(1000);
    EXPECT_FALSE(Catalogued(brief));
    const auto left = std::count_if(made.begin(), made.end(), [&](const std::string& path) { return Catalogued(path); });
    EXPECT_EQ(left, 0) << "of " << kChurn << " short-lived files are in the catalogue";
    EXPECT_TRUE(m_manager->GetCache().GetPending().creations.empty());
  }

  // A new name given with link(2) to a catalogued file is a new file to back up: linked by a
  // process without an open of it, by one that holds it open, and from outside the folders.
  void ANameGivenWithLink() {
    enum class From { kPath, kHeldOpen, kOutside };
    ASSERT_TRUE(qb::platform::MakeDirs(m_root + "a/b", 0755));
    const std::string outside = Outside("linked-from");
    for (const From from : {From::kPath, From::kHeldOpen, From::kOutside}) {
      const std::string tag = from == From::kPath ? "path" : from == From::kHeldOpen ? "held" : "outside";
      SCOPED_TRACE(tag);
      std::string source;
      if (from == From::kOutside) {
        source = outside + tag + ".doc";
        ASSERT_TRUE(qb::test::WriteTextFile(source, "made outside\n"));
      } else {
        source = Settled(tag + ".doc", "stored first\n");
      }
      const qb::platform::FileHandle held =
          from == From::kHeldOpen ? qb::platform::OpenFile(source, O_RDWR) : qb::platform::FileHandle();
      const std::string name = m_root + "a/b/" + tag + "-n8.txt";
      ASSERT_EQ(::link(source.c_str(), name.c_str()), 0) << errno;
      Sentinel();
      Turn(4000);
      ASSERT_TRUE(Catalogued(name)) << "the new name never reached the catalogue";
      EXPECT_EQ(Catalogue().FindItem(name)->GetStatus(), kFilePending);
    }
  }

  void LinksAndFifosAreNoItems() {
    const std::string target = Settled("target.doc");
    ASSERT_EQ(::symlink(target.c_str(), (m_root + "link.doc").c_str()), 0);
    ASSERT_EQ(::mkfifo((m_root + "pipe.doc").c_str(), 0644), 0);
    const std::string after = Write("after.doc", "a regular file\n");
    ASSERT_TRUE(CreationPending(after));
    for (int i = 0; i < 5; ++i) Turn(1000);
    EXPECT_TRUE(Catalogued(after));
    EXPECT_FALSE(Catalogued(m_root + "link.doc"));
    EXPECT_FALSE(Catalogued(m_root + "pipe.doc"));
  }
};

struct LossCase {
  const char* name;
  void (MonitorLosesNothing::*run)();
};

class MonitorLosesNothingCases : public MonitorLosesNothing, public ::testing::WithParamInterface<LossCase> {};

TEST_P(MonitorLosesNothingCases, TheChangeReachesTheCatalogue) { (this->*GetParam().run)(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorLosesNothingCases,
    ::testing::Values(LossCase{"ManyFilesOpenAtOnce", &MonitorLosesNothing::ManyFilesOpenAtOnce},
                      LossCase{"MappedWriteAfterAnOrdinaryWrite", &MonitorLosesNothing::MappedWriteAfterAnOrdinaryWrite},
                      LossCase{"AFolderNamedLikeADeletedOne", &MonitorLosesNothing::AFolderNamedLikeADeletedOne},
                      LossCase{"AStalledReaderOverflows", &MonitorLosesNothing::AStalledReaderOverflows},
                      LossCase{"UnmountFreesTheDevice", &MonitorLosesNothing::UnmountFreesTheDevice},
                      LossCase{"LinksAndFifosAreNoItems", &MonitorLosesNothing::LinksAndFifosAreNoItems},
                      LossCase{"ANameThatIsNotUtf8", &MonitorLosesNothing::ANameThatIsNotUtf8},
                      LossCase{"APathLongerThanARecordCarries", &MonitorLosesNothing::APathLongerThanARecordCarries},
                      LossCase{"AWriteThroughABindMount", &MonitorLosesNothing::AWriteThroughABindMount},
                      LossCase{"AnOutsideHardLinkWriteKeepingSizeAndTime",
                               &MonitorLosesNothing::AnOutsideHardLinkWriteKeepingSizeAndTime},
                      LossCase{"TwoOutsideNamesWrittenTogether", &MonitorLosesNothing::TwoOutsideNamesWrittenTogether},
                      LossCase{"AWriteUnderOneOfThreeNamesInTheFolders",
                               &MonitorLosesNothing::AWriteUnderOneOfThreeNamesInTheFolders},
                      LossCase{"ASecondNameMovedIntoAFolderOutside",
                               &MonitorLosesNothing::ASecondNameMovedIntoAFolderOutside},
                      LossCase{"ALinkMadeOutsideAndWrittenAtOnce", &MonitorLosesNothing::ALinkMadeOutsideAndWrittenAtOnce},
                      LossCase{"AFolderBoundIntoTheBackupRoot", &MonitorLosesNothing::AFolderBoundIntoTheBackupRoot},
                      LossCase{"TheMonitorEndsAfterTheServiceIsKilled",
                               &MonitorLosesNothing::TheMonitorEndsAfterTheServiceIsKilled},
                      LossCase{"ChangesWhileTheServiceWasKilled", &MonitorLosesNothing::ChangesWhileTheServiceWasKilled},
                      LossCase{"TheMonitorGoneForAWhile", &MonitorLosesNothing::TheMonitorGoneForAWhile},
                      LossCase{"WhatWentAwayWhileNoneWatched", &MonitorLosesNothing::WhatWentAwayWhileNoneWatched},
                      LossCase{"AMonitorRefusedAtItsStart", &MonitorLosesNothing::AMonitorRefusedAtItsStart},
                      LossCase{"NoMonitorForMinutes", &MonitorLosesNothing::NoMonitorForMinutes},
                      LossCase{"ATruncateByPath", &MonitorLosesNothing::ATruncateByPath},
                      LossCase{"ALastWriteTimeSet", &MonitorLosesNothing::ALastWriteTimeSet},
                      LossCase{"AMountMovedIn", &MonitorLosesNothing::AMountMovedIn},
                      LossCase{"ADiskMountedInsideTheRoot", &MonitorLosesNothing::ADiskMountedInsideTheRoot},
                      LossCase{"OutsideNamesWrittenHalfAMinuteApart",
                               &MonitorLosesNothing::OutsideNamesWrittenHalfAMinuteApart},
                      LossCase{"AFolderRemovedWithItsFiles", &MonitorLosesNothing::AFolderRemovedWithItsFiles},
                      LossCase{"ShortLivedFilesLeaveNoTrace", &MonitorLosesNothing::ShortLivedFilesLeaveNoTrace},
                      LossCase{"ANameGivenWithLink", &MonitorLosesNothing::ANameGivenWithLink}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An empty file is no backup work, as the disk walk decides: a new one stays out of the
// catalogue until a write gives it data.
TEST_F(MonitorLosesNothing, AnEmptyFileEntersTheCatalogueOnlyOnceItHoldsData) {
  const std::string empty = Write("empty.doc", "");
  const std::string full = Write("full.doc", "data\n");
  ASSERT_TRUE(CreationPending(full));
  for (int i = 0; i < 5; ++i) Turn(1000);
  EXPECT_TRUE(Catalogued(full));
  EXPECT_FALSE(Catalogued(empty));

  {
    qb::platform::FileHandle file = qb::platform::OpenFile(empty, O_WRONLY | O_APPEND);
    ASSERT_TRUE(file.IsOpen() && qb::platform::WriteAll(file.Get(), "now it holds data\n", 18));
  }
  ASSERT_TRUE(Modified(empty));
  Turn(1000);
  ASSERT_TRUE(Catalogued(empty));
  EXPECT_EQ(Catalogue().FindItem(empty)->GetSize(), 18);
  EXPECT_EQ(Catalogue().FindItem(empty)->GetStatus(), kFilePending);
}

// A file, or a folder of files, moved into a new folder that is removed before the monitor
// reads the move: where it went cannot be named any more, and the names it left are marked
// deleted as a deletion would mark them; what stays on the disk keeps its item.
TEST_F(MonitorLosesNothing, ANameMovedIntoAFolderRemovedAtOnceIsMarkedDeleted) {
  struct Case {
    const char* name;
    bool folder;         // a folder of two files moved, else one file
    bool renamedBefore;  // the file was renamed once before, where the monitor named it
  };
  for (const Case& c : {Case{"file", false, false}, Case{"folder", true, false}, Case{"renamed", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.name;
    const std::string source = m_root + "from-" + tag + (c.folder ? "/" : ".doc");
    Paths moved;
    if (c.folder) {
      ASSERT_TRUE(qb::platform::MakeDirs(source, 0755));
      for (const char* file : {"a.doc", "b.doc"}) moved.push_back(Settled("from-" + tag + "/" + file));
    } else if (c.renamedBefore) {
      const std::string first = Settled("first-" + tag + ".doc");
      ASSERT_EQ(std::rename(first.c_str(), source.c_str()), 0);
      Sentinel();
      for (int turn = 0; turn < 5; ++turn) Turn(1000);
      ASSERT_TRUE(Catalogued(source));
      moved = {first, source};
    } else {
      moved.push_back(Settled("from-" + tag + ".doc"));
    }
    const std::string kept = Settled("kept-" + tag + ".doc");
    const pid_t monitor = MonitorChild();
    ASSERT_GT(monitor, 0) << "no monitor runs";
    // The monitor reads the move only once the folder it went into is gone.
    ASSERT_EQ(::kill(monitor, SIGSTOP), 0);
    const std::string into = m_root + "into-" + tag + "/";
    const bool made = qb::platform::MakeDirs(into, 0755);
    const bool renamed = made && std::rename(source.c_str(), (into + "moved").c_str()) == 0;
    std::error_code ec;
    std::filesystem::remove_all(into, ec);
    ASSERT_EQ(::kill(monitor, SIGCONT), 0);
    ASSERT_TRUE(renamed && !ec) << into;
    Sentinel();
    for (int turn = 0; turn < 5; ++turn) Turn(1000);
    for (const std::string& path : moved) {
      const CRefPtr<CFileItem> item = Catalogue().FindItem(path);
      ASSERT_TRUE(item) << path;
      EXPECT_EQ(item->GetDeletedFlags(), kDeleted) << path << " is gone from the disk";
    }
    const CRefPtr<CFileItem> item = Catalogue().FindItem(kept);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetDeletedFlags(), 0) << kept << " is still there";
  }
}

}  // namespace
