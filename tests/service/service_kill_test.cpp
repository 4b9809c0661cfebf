// The built QBService killed (SIGKILL) in the middle of its work and started again over the
// same root, as after a crash: a backup or restore goes on from what its files hold, and the
// peer ends with each file's bytes stored once and each restored file whole. The job files
// are written only where a restart needs them, so each place a job can be killed is tried.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "PeerMessages.h"
#include "ServiceProgram.h"
#include "catalog/CFileList.h"
#include "platform/File.h"
#include "support/WaitUntil.h"

using qb::peer::TestStorage;
using qb::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 120000;

class ServiceKill : public qb::test::ServiceProgramTest {
 protected:
  std::string LogLines(const std::string& text) const { return m_program.LogLines(text); }
  void KillService() { m_program.Kill(); }
  // The catalogue's status of path as the pipe answers it (2: backed up), or -1.
  int Status(const std::string& path) {
    const qb::test::PipeReply reply = Ask({"6", "i:1", "s:" + path});
    return reply.exitCode == 0 && reply.First().size() == 5 ? std::stoi(reply.First()[3]) : -1;
  }
  // Whether the backup of path runs its pipeline, at least leastPercent of it done, as the
  // pipe's activity shows it: phase 2 with the pipeline's percentage (a state of no phase of
  // its own shows 50).
  bool InPipeline(const std::string& path, int leastPercent = 0) {
    const qb::test::PipeReply reply = Ask({"18"});
    // type, sender, five counts, three byte totals, file, phase, percent, ...
    const qb::test::PipeItems items = reply.First();
    if (reply.exitCode != 0 || items.size() < 13 || items[10] != path) return false;
    const int percent = std::stoi(items[12]);
    return items[11] == "2" && percent != 50 && percent < 100 && percent >= leastPercent;
  }
  bool TempFolderEmpty() {
    return WaitUntil([&] { return fs::is_empty(DataDir() + "ClientComm/temp"); }, kWaitMs);
  }
  // Starts the service and waits until the report of the start has reached the peer, so that
  // what follows is the test's own work.
  void StartAndSettle() {
    ASSERT_TRUE(StartService()) << m_program.Output();
    ASSERT_TRUE(WaitUntil([&] { return !m_peers.storage->Versions(DataDir() + "ShellFolderMap.txt").empty(); },
                          kWaitMs));
  }
  // Starts the service again; its connection starts at once, as at the first start.
  void Restart() {
    StoreValue("Settings", "bSkipRestartDelay", "dword:00000001");
    ASSERT_TRUE(StartService()) << m_program.Output();
  }

  qb::test::ServerPeers& m_peers = m_program.peers;
};

// Where the job is when the service is killed: held there by a request the peer takes and
// never answers, or by a pipeline slowed to the smallest share of the processor. A small file's
// job keeps its work in memory and no job file, and runs beside the others.
struct KillPoint {
  const char* name;
  int32_t stalledRequest;  // 0: in the pipeline
  int after;               // requests of that type answered first
  bool slowPipeline;       // the pipeline paced to the smallest share of the processor
  bool small = false;      // a file of a few chunks instead of ten
  bool big = false;        // a file of some megabytes, half of it text: deflated and signed on workers
  bool asIs = false;       // a zip file above the size that takes a snapshot, sent as it is: read in
                           // place by the pipeline and again by the upload
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class ServiceKillBackup : public ServiceKill, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ServiceKillBackup, TheBackupGoesOnAfterTheRestartAndIsStoredOnce) {
  const KillPoint point = GetParam();
  if (point.slowPipeline) StoreValue("UserSetings", "CpuUsagePct", "dword:00000001");
  // Snapshots are allowed once a whole minute has passed after each start.
  const int waitMs = point.asIs ? kWaitMs + 61000 : kWaitMs;
  if (point.asIs) {
    StoreValue("Settings", "MinForcedShadowCopySizeMB", "dword:00000010");
    StoreValue("Settings", "ShadowCopyLaunchDelayMins", "dword:00000000");
  }
  StartAndSettle();
  // Several chunks, incompressible; or text, then noise.
  std::string data = Data((point.small ? 3 : 10) * 32768 + 5, 3);
  if (point.big) {
    data.clear();
    while (data.size() < (3 << 20)) data += "A line of text that deflate makes much smaller, " + std::to_string(data.size()) + "\n";
    data += Data(3 << 20, 4);
  }
  if (point.asIs) data = Data(17 << 20, 5);
  const std::string path = Sample() + (point.asIs ? "/killed.zip" : "/killed.bin");
  if (point.stalledRequest) m_peers.storage->SetFault(point.stalledRequest, TestStorage::Fault::Stall, 0, point.after);
  if (point.asIs) {
    // Moved in whole: the change seen first names its full size, which asks for a snapshot.
    const std::string written = Root() + "/killed.zip";
    ASSERT_TRUE(qb::test::WriteTextFile(written, data));
    fs::rename(written, path);
  } else {
    ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  }
  if (point.stalledRequest) {
    ASSERT_TRUE(m_peers.storage->WaitFaultsTaken(point.stalledRequest, waitMs));
  } else {
    // Long enough into the pipeline for the job's file to say so.
    ASSERT_TRUE(WaitUntil([&] { return InPipeline(path, 60); }, kWaitMs));
  }
  KillService();
  if (point.small) {
    // Its job was never written: the catalogue alone brings it back.
    for (const auto& entry : fs::recursive_directory_iterator(DataDir() + "ClientComm/jobq")) {
      std::string text;
      if (entry.is_regular_file() && qb::platform::ReadFileToString(entry.path().string(), text)) {
        EXPECT_EQ(std::string::npos, text.find("killed.bin")) << entry.path();
      }
    }
  }

  Restart();
  ASSERT_TRUE(WaitUntil([&] { return Status(path) == 2; }, waitMs)) << Status(path) << LogLines("killed");
  const auto versions = m_peers.storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_TRUE(versions[0].data == data);
  EXPECT_TRUE(TempFolderEmpty());
  if (point.asIs) {
    // Read in place, never copied; its transfer not simply resumed after the restart.
    EXPECT_FALSE(LogLines("read in place size: " + std::to_string(data.size())).empty());
    EXPECT_TRUE(LogLines("CShadowCopyHelper::CreateShadowCopy").empty());
    EXPECT_FALSE(LogLines("its file was read in place and sent as it is").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachPlace, ServiceKillBackup,
    ::testing::Values(KillPoint{"AskingTheServer", qb::peer::kWillBackup, 0, false},
                      KillPoint{"InThePipeline", 0, 0, true},
                      KillPoint{"StartingTheTransfer", qb::peer::kStartTransfer, 0, false},
                      KillPoint{"SendingChunks", qb::peer::kTransferChunk, 4, false},
                      KillPoint{"FinishingWhenTheServerHasIt", qb::peer::kFinishTransfer, 0, false},
                      // Its file was last written by time in the pipeline: read back from there
                      // the job would not know the server holds the version.
                      KillPoint{"FinishingAfterALongPipeline", qb::peer::kFinishTransfer, 0, true},
                      KillPoint{"SmallFileAskingTheServer", qb::peer::kWillBackup, 0, false, true},
                      KillPoint{"SmallFileStartingTheTransfer", qb::peer::kStartTransfer, 0, false, true},
                      KillPoint{"SmallFileSendingChunks", qb::peer::kTransferChunk, 1, false, true},
                      KillPoint{"SmallFileFinishingWhenTheServerHasIt", qb::peer::kFinishTransfer, 0, false, true},
                      KillPoint{"BigFileInThePipeline", 0, 0, true, false, true},
                      KillPoint{"BigFileSendingChunks", qb::peer::kTransferChunk, 20, false, false, true},
                      KillPoint{"BigFileSentAsItIsSendingChunks", qb::peer::kTransferChunk, 20, false, false, false, true},
                      // Its transfer ended at the server: asked again, the server holds it.
                      KillPoint{"BigFileSentAsItIsFinishingWhenTheServerHasIt", qb::peer::kFinishTransfer, 0, false, false,
                                false, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// What comes between a power cut and the start at which the job runs again: starts that stop
// before it runs, because no broker answers or because backup is suspended (the job then
// waits in the hold queue).
struct PowerCut {
  const char* name;
  int startsBefore;
  bool suspended;  // those starts find backup suspended, else the broker unreachable
};

void PrintTo(const PowerCut& cut, std::ostream* out) { *out << cut.name; }

class ServiceKillBackupPowerCut : public ServiceKill, public ::testing::WithParamInterface<PowerCut> {
 protected:
  size_t LogCount(const std::string& text) const {
    const std::string lines = LogLines(text);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  void BrokerReachable(bool reachable) {
    char port[32];
    std::snprintf(port, sizeof port, "dword:%08x", reachable ? static_cast<unsigned>(m_peers.brokerPeer->Port()) : 1u);
    ASSERT_TRUE(StoreValue("Connection", "BrokerPort", port));
  }
  // The job's file as a power cut leaves it: its last line names an earlier boot.
  static void WrittenInAnEarlierBoot(const std::string& jobFile) {
    std::string text = qb::test::ReadTextFile(jobFile);
    ASSERT_FALSE(text.empty()) << jobFile;
    const size_t boot = text.rfind("boot|");
    if (boot != std::string::npos) text.resize(boot);
    ASSERT_TRUE(qb::test::WriteTextFile(jobFile, text + "boot|an-earlier-boot\r\n"));
  }
};

TEST_P(ServiceKillBackupPowerCut, AJobTakesItsCopyAgainAndTheStoredVersionIsTheFile) {
  // The work copy is not synced: a power cut may leave zeros where its bytes were.
  const PowerCut cut = GetParam();
  StoreValue("UserSetings", "CpuUsagePct", "dword:00000001");
  StartAndSettle();
  const std::string data = Data(10 * 32768 + 5, 4);
  const std::string path = Sample() + "/cut.bin";
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  // Long enough into the pipeline for the job's file to say so.
  ASSERT_TRUE(WaitUntil([&] { return InPipeline(path, 60); }, kWaitMs));
  KillService();
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(DataDir() + "ClientComm/temp")) {
    if (entry.path().filename().string().rfind("qbb", 0) == 0) copies.push_back(entry.path().string());
  }
  ASSERT_EQ(1u, copies.size());
  ASSERT_TRUE(qb::test::WriteTextFile(copies[0], std::string(data.size(), '\0')));
  WrittenInAnEarlierBoot(DataDir() + "ClientComm/jobq/active.job");

  for (int i = 0; i < cut.startsBefore; ++i) {
    if (cut.suspended) {
      char until[40];
      std::snprintf(until, sizeof until, "qword:%016llx", static_cast<unsigned long long>(::time(nullptr) + 86400));
      ASSERT_TRUE(StoreValue("UserSetings", "ResumeTime", until));
      ASSERT_TRUE(StoreValue("UserSetings", "bSuspended", "dword:00000001"));
    } else {
      BrokerReachable(false);
    }
    const size_t started = LogCount("CRemoteStorage::Start, thread is going");
    Restart();
    ASSERT_TRUE(WaitUntil([&] { return LogCount("CRemoteStorage::Start, thread is going") > started; }, kWaitMs));
    ASSERT_EQ(m_program.Stop(), 0);
  }
  ASSERT_TRUE(StoreValue("UserSetings", "bSuspended", "dword:00000000"));
  BrokerReachable(true);
  Restart();
  ASSERT_TRUE(WaitUntil([&] { return Status(path) == 2; }, kWaitMs)) << Status(path) << LogLines("cut.bin");
  const auto versions = m_peers.storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_TRUE(versions[0].data == data);
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_NE(LogLines("work files are from before the machine restarted"), "");
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, ServiceKillBackupPowerCut,
    ::testing::Values(PowerCut{"AtTheNextStart", 0, false},
                      PowerCut{"AfterAStartWithoutBroker", 1, false},
                      PowerCut{"HeldAcrossTwoStarts", 2, true}),
    [](const ::testing::TestParamInfo<PowerCut>& info) { return std::string(info.param.name); });

TEST_F(ServiceKill, ManySmallFilesKilledMidWayAreEachStoredOnce) {
  // With the queue of jobs and its list between their writes.
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(Sample() + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt");
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(paths.back()).parent_path().string(), 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(paths.back(), Data(3000 + static_cast<size_t>(i), static_cast<unsigned>(i))));
  }
  auto stored = [&] {
    size_t count = 0;
    for (const std::string& path : paths) count += m_peers.storage->Versions(path).empty() ? 0 : 1;
    return count;
  };
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return stored() >= 60; }, kWaitMs));
  KillService();

  Restart();
  ASSERT_TRUE(WaitUntil([&] { return stored() == paths.size(); }, kWaitMs)) << stored();
  ASSERT_TRUE(WaitUntil([&] { return Status(paths.back()) == 2 && Status(paths.front()) == 2; }, kWaitMs));
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto versions = m_peers.storage->Versions(paths[i]);
    ASSERT_EQ(1u, versions.size()) << paths[i];
    EXPECT_TRUE(versions[0].data == Data(3000 + i, static_cast<unsigned>(i))) << paths[i];
  }
  EXPECT_TRUE(TempFolderEmpty());
}

// The signatures of small files share one store file. A kill in the middle of the backups,
// with the store's last record then cut short (as a kill in the middle of its write leaves
// it), leaves a store whose every signature still describes the version the server holds:
// each file changed afterwards goes up as a delta the server rebuilds to the file's bytes.
// Against both answers of the peers: the strict one lists only each file's newest version,
// whose hash alone decides whether a kept signature may make the delta.
class ServiceKillAnswers : public ServiceKill, public ::testing::WithParamInterface<bool> {
 protected:
  bool StrictPeers() const override { return GetParam(); }
};

TEST_P(ServiceKillAnswers, TheSignatureStoreAKillCutShortNeverGivesAWrongDelta) {
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i) {
    paths.push_back(Sample() + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin");
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(paths.back()).parent_path().string(), 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(paths.back(), Data(6000 + static_cast<size_t>(i), 500u + i)));
  }
  auto stored = [&](size_t least) {
    size_t count = 0;
    for (const std::string& path : paths) count += m_peers.storage->Versions(path).size() >= least ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return stored(1) >= 40; }, kWaitMs));
  KillService();
  const std::string store = DataDir() + "ClientComm/sigcache/#sigstore";
  std::string bytes;
  ASSERT_TRUE(qb::platform::ReadFileToString(store, bytes));
  ASSERT_GT(bytes.size(), 40u);
  // The last record loses its end, and a record just begun follows it.
  ASSERT_TRUE(qb::test::WriteTextFile(store, bytes.substr(0, bytes.size() - 5) + std::string("\x40\0\0\0\x01\0", 6)));

  Restart();
  ASSERT_TRUE(WaitUntil([&] { return stored(1) == paths.size(); }, kWaitMs)) << stored(1);
  ASSERT_TRUE(WaitUntil([&] { return Status(paths.back()) == 2 && Status(paths.front()) == 2; }, kWaitMs));
  EXPECT_FALSE(LogLines("CSigStore, dropped").empty()) << "the cut record was not found";

  std::vector<std::string> changed;
  for (size_t i = 0; i < paths.size(); ++i) {
    changed.push_back(Data(6000 + i, 500u + static_cast<unsigned>(i)));
    changed.back().replace(2500, 16, "a change of 16 b");
    ASSERT_TRUE(qb::test::WriteTextFile(paths[i], changed.back()));
    ASSERT_EQ(Ask({"12", "s:" + paths[i]}).exitCode, 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return stored(2) == paths.size(); }, kWaitMs)) << stored(2);
  size_t deltas = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto versions = m_peers.storage->Versions(paths[i]);
    ASSERT_GE(versions.size(), 2u) << paths[i];
    EXPECT_TRUE(versions[0].data == changed[i]) << paths[i] << (versions[0].isFull ? " whole" : " delta");
    deltas += versions[0].isFull ? 0 : 1;
  }
  EXPECT_GT(deltas, paths.size() / 2) << "the changes went up whole";
}

INSTANTIATE_TEST_SUITE_P(Answers, ServiceKillAnswers, ::testing::Bool(), qb::test::PeerAnswerName);

// The file changes while its job sends it, the catalogue is saved with the change, and the
// service is killed: the job read back stores what it copied, and the change goes up after it.
TEST_F(ServiceKill, AChangeMadeDuringTheJobIsStoredAfterTheRestart) {
  StoreValue("State", "STListFlushMS", "dword:000003e8");
  StartAndSettle();
  const std::string data = Data(10 * 32768 + 5, 11);
  const std::string path = Sample() + "/changed.bin";
  m_peers.storage->SetFault(qb::peer::kTransferChunk, TestStorage::Fault::Stall, 0, 4);
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  ASSERT_TRUE(m_peers.storage->WaitFaultsTaken(qb::peer::kTransferChunk, kWaitMs));
  const std::string changed = data + "changed while its job ran\n";
  ASSERT_TRUE(qb::test::WriteTextFile(path, changed));
  // Saved with the change (the job still holds the file in progress).
  ASSERT_TRUE(WaitUntil(
      [&] {
        CFileList saved;
        if (saved.LoadFromFile(DataDir() + "BackupData1.dat", true) != 0) return false;
        CRefPtr<CFileItem> item = saved.FindItem(path);
        return item && item->GetSize() == static_cast<int64_t>(changed.size()) && item->IsInProgress();
      },
      kWaitMs));
  KillService();

  Restart();
  ASSERT_TRUE(WaitUntil([&] { return Status(path) == 2; }, kWaitMs)) << Status(path) << LogLines("changed.bin");
  const auto versions = m_peers.storage->Versions(path);
  ASSERT_EQ(2u, versions.size()) << "the change was not sent:\n" << LogLines("changed.bin");
  EXPECT_TRUE(versions[0].data == changed);
  EXPECT_TRUE(versions[1].data == data);
}

TEST_F(ServiceKill, AKillAfterTheFirstWalkDoesNotBringTheFirstWalkBack) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(qb::test::WriteTextFile(Sample() + "/w" + std::to_string(i) + ".txt", Data(100, static_cast<unsigned>(i))));
  }
  // The disk scanner's state as the pipe's counts tell it (101: the first walk), or 0.
  auto scanState = [&] {
    const qb::test::PipeReply reply = Ask({"18"});
    const qb::test::PipeItems items = reply.First();
    return reply.exitCode == 0 && items.size() > 15 ? std::stoi(items[15]) : 0;
  };
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return scanState() == 102 || scanState() == 103; }, kWaitMs)) << scanState();
  const std::string saved = DataDir() + "registry/HKLM/Software/QuilletBackup/Service/State/nScanThreadState";
  EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(saved).find("dword:00000066") == 0; }, kWaitMs))
      << "the end of the first walk was not saved: " << qb::test::ReadTextFile(saved);
  KillService();

  Restart();
  // Until the scanner walks again (the link to the server resumes it), it never shows a first walk.
  std::vector<int> seen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen.push_back(scanState());
        return seen.back() == 102 || seen.back() == 103;
      },
      kWaitMs));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 101), 0) << "the first walk came back after the kill";
}

TEST_F(ServiceKill, TheTemporariesOfSavesTheKillInterruptedAreGoneAfterTheNextStart) {
  StartAndSettle();
  KillService();
  // What a kill in the middle of each save leaves in the data folder, and names alike that
  // are no such temporaries.
  const struct {
    std::string path;  // below the data folder
    bool stays;
  } kFiles[] = {
      {"TmpRestoreListing.tmp.~tmp.0a1b2c3d", false},
      {"TmpRestoreListing.tmp2.~tmp.99887766", false},
      {"BackupData1.dat.~tmp.12345678", false},
      {"ClientComm/sigcache" + Sample() + "/notes.txt.sig.~tmp.deadbeef", false},
      {"registry/HKLM/Software/QuilletBackup/Service/State/nScanThreadState.~tmp.00ff00ff", false},
      {"TmpRestoreListing.tmp.~tmp", true},
      {"ClientComm/sigcache" + Sample() + "/notes.~tmp.123.sig", true},
  };
  for (const auto& file : kFiles) {
    const std::string path = DataDir() + file.path;
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(path).parent_path().string(), 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(path, Data(100000, 7)));
  }

  Restart();
  auto traced = [&](const std::string& path) { return !LogLines("removed " + DataDir() + path + ",").empty(); };
  for (const auto& file : kFiles) {
    if (!file.stays) {
      EXPECT_TRUE(WaitUntil([&] { return traced(file.path); }, kWaitMs)) << file.path;
    }
  }
  for (const auto& file : kFiles) {
    EXPECT_EQ(fs::exists(DataDir() + file.path), file.stays) << file.path;
    if (file.stays) {
      EXPECT_FALSE(traced(file.path)) << file.path;
    }
  }
}

TEST_F(ServiceKill, ARestoreKilledMidWayBringsEveryFileBackWhole) {
  // Small files and one of many chunks, restored into a new folder.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 120; ++i) {
    files.emplace_back("s" + std::to_string(i) + ".txt", Data(2000 + static_cast<size_t>(i), 100u + i));
  }
  files.emplace_back("large.bin", Data(3 * 1024 * 1024 + 7, 99));
  for (const auto& [name, data] : files) ASSERT_TRUE(qb::test::WriteTextFile(Sample() + "/" + name, data));
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& file : files) {
          if (Status(Sample() + "/" + file.first) != 2) return false;
        }
        return true;
      },
      kWaitMs));

  const std::string restored = Root() + "/restored/";
  ASSERT_TRUE(qb::platform::MakeDirs(restored, 0755));
  ASSERT_EQ(Ask({"13", "i:0"}).exitCode, 0);
  // A chunk well into the restore is never answered: a download is under way at the kill.
  m_peers.storage->SetFault(qb::peer::kGetChunk, TestStorage::Fault::Stall, 0, 60);
  ASSERT_EQ(Ask({"16", "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);
  const std::string into = restored + "sample/";
  auto whole = [&] {
    size_t count = 0;
    for (const auto& [name, data] : files) {
      std::string text;
      count += qb::platform::ReadFileToString(into + name, text) && text == data ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(m_peers.storage->WaitFaultsTaken(qb::peer::kGetChunk, kWaitMs));
  KillService();
  ASSERT_LT(whole(), files.size());

  Restart();
  EXPECT_TRUE(WaitUntil([&] { return whole() == files.size(); }, kWaitMs)) << whole();
  // No restore's temporary file is left beside the restored files.
  for (const auto& entry : fs::directory_iterator(into)) {
    EXPECT_NE(0u, entry.path().filename().string().rfind(".qr", 0)) << entry.path();
  }
}

}  // namespace
