// The storage connection's requests, job creation, routing of server messages and items,
// faults of the storage server and the sweep of orphaned temporary files, against the test
// peer over TLS.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "ClientFixture.h"
#include "client/assembly/CClientHost.h"
#include "client/comm/CStreamBase.h"
#include "client/jobs/CChunkReceiver.h"
#include "support/TempDir.h"

namespace {

using namespace qb::test;
using qb::peer::PeerMessage;
using qb::peer::TestStorage;

class StorageRequests : public ClientFixture {
 protected:
  // The tests start with the storage server entered once and the client in BackingUp. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ClientFixture::SetUp();
    ASSERT_TRUE(StartAndReachBackingUp());
  }
  CRemoteStorage& Storage() { return m_mgr->GetStorage(); }
  // The last complete request of a type the storage server received.
  PeerMessage LastRequest(int32_t type) {
    // Goes through all messages and keeps the latest match, skipping those that arrived only in
    // part. When nothing matches, the result is a default PeerMessage, so the comparison in the
    // test fails instead of the look-up.
    PeerMessage last;
    for (const PeerMessage& m : m_storagePeer->Messages()) {
      if (m.type == type && m.complete) last = m;
    }
    return last;
  }
};

// Catalogue text that deflates to more than one 8192-byte block.
std::string ListingText() {
  // The literal is split after the three byte-order-mark bytes because a hex escape takes every
  // hex digit that follows: "\xBF101" would be read as one escape.
  std::string text = "\xEF\xBB\xBF" "101\r\n<\r\n/home/u/\r\n";
  // A xorshift generator with a fixed seed gives the same text on every run. Its varied names and
  // numbers compress badly, which keeps the deflated listing above one block.
  uint32_t x = 2463534242u;
  for (int i = 0; text.size() < 60000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text += "f" + std::to_string(x) + ".txt|2|0|" + std::to_string(x % 99991) + "|1|" + std::to_string(x % 7919) +
            "|1700000000|32|0|1700000000|0|0|0\r\n";
  }
  return text + ">\r\n";
}

TEST_F(StorageRequests, FileStatusHandsOverTheServersVersions) {
  qb::peer::PeerVersion version;
  version.owner = "u";
  version.size = 1234;
  version.version = 77;
  version.dataHashType = 0;
  // The four bytes are a CRC stored lowest byte first, so 01 02 03 04 has to compare equal to
  // 0x04030201 below.
  version.dataHash = std::string("\x01\x02\x03\x04", 4);
  version.lastWriteTime = 1700000000;
  m_storage->SetFileStatus("/home/u/a.txt", rcOk, {version});
  m_storage->SetFileStatus("/home/u/gone.txt", rcFileNotFound, {});

  std::unique_ptr<CFileVersionList> versions;
  ASSERT_EQ(rcOk, m_client.GetFileStatus("/home/u/a.txt", versions));
  ASSERT_TRUE(versions);
  EXPECT_EQ(1, versions->m_hasVersions);
  ASSERT_EQ(1u, versions->GetCount());
  EXPECT_EQ(1234, versions->GetFirst()->m_size);
  EXPECT_EQ(77, versions->GetFirst()->m_version);
  EXPECT_TRUE(versions->GetFirst()->DataHashIsCrc(0x04030201u));
  EXPECT_EQ((std::vector<std::string>{kTicket, "/home/u/a.txt"}), LastRequest(qb::peer::kGetFileStatus).strings);

  // Emptied first, so that the check below shows the failed request handed over no list, not that
  // an old one was left.
  versions.reset();
  EXPECT_EQ(rcFileNotFound, m_client.GetFileStatus("/home/u/gone.txt", versions));
  EXPECT_FALSE(versions);
}

TEST_F(StorageRequests, ListingArrivesInflatedInTheLocalFileAndAFailureLeavesNoFile) {
  TempDir dir;
  const std::string local = dir.File("listing.dat");
  const std::string text = ListingText();
  // Guards the test's own premise: if the text fitted in one block, inflating across a block
  // boundary would go untested.
  ASSERT_GT(qb::peer::Deflate(text).size(), 8192u);
  m_storage->SetListing(text, rcOk);
  ASSERT_EQ(rcOk, m_client.GetListing("/", local, 2, 1, 1, 0));
  EXPECT_EQ(text, ReadTextFile(local));
  const PeerMessage request = LastRequest(qb::peer::kGetListing);
  EXPECT_EQ((std::vector<std::string>{kTicket, "/"}), request.strings);
  EXPECT_EQ((std::vector<int64_t>{2, 1, 1, 0}), request.numbers);

  // The local file still exists from the successful listing. A refused one must remove it, so the
  // caller cannot take the old catalogue for the new answer.
  m_storage->SetListing(text, rcBadPath);
  EXPECT_EQ(rcBadPath, m_client.GetListing("/nowhere/", local, 1, 1, 0, 0));
  EXPECT_NE(0, access(local.c_str(), F_OK));

  // No reply at all: the connection drops.
  m_storage->SetListing(text, rcOk);
  m_storage->SetFault(qb::peer::kGetListing, TestStorage::Fault::Close);
  EXPECT_EQ(rcNetworkError, m_client.GetListing("/", local, 2, 1, 1, 0));
  EXPECT_NE(0, access(local.c_str(), F_OK));
}

TEST_F(StorageRequests, DeletionReportsTheReasonAndDropsTheSignatureAndMarksThePathOnlyWhenAcknowledged) {
  CRsyncSigCache& cache = Storage().GetSigCache();
  const std::string path = "/home/u/deleted.txt";
  const std::string sig = cache.GetSigPath(path);
  // The signature file is written by hand to stand where the cache looks for it, so its folders
  // have to exist first.
  ASSERT_TRUE(qb::platform::MakeDirs(sig.substr(0, sig.rfind('/')), 0700));

  ASSERT_TRUE(WriteTextFile(sig, "sig"));
  m_storage->PutVersion(path, "stored\n", 0);
  // The server refuses first. The signature must survive and the path stay unmarked, because the
  // server still counts the file as present.
  m_storage->SetDeleteResult(rcInternal);
  EXPECT_EQ(rcInternal, m_client.FileDeletedFromDisk(path));
  EXPECT_TRUE(cache.HasSig(path));
  EXPECT_FALSE(cache.IsDeletedAtServer(path));
  EXPECT_EQ((std::vector<int64_t>{0}), LastRequest(qb::peer::kFileHasBeenDeleted).numbers);

  m_storage->SetDeleteResult(rcOk);
  // FileDeleted sends the reason 1, where FileDeletedFromDisk above sent 0. Only now that the
  // server has agreed may the signature go and the path be marked.
  EXPECT_EQ(rcOk, m_client.FileDeleted(path));
  EXPECT_FALSE(cache.HasSig(path));
  EXPECT_TRUE(cache.IsDeletedAtServer(path));
  const PeerMessage request = LastRequest(qb::peer::kFileHasBeenDeleted);
  EXPECT_EQ((std::vector<std::string>{kTicket, path}), request.strings);
  EXPECT_EQ((std::vector<int64_t>{1}), request.numbers);

  // The server keeps the file as deleted by the rules: out of the current files, flagged among
  // the deleted ones.
  TempDir dir;
  const std::string local = dir.File("listing.dat");
  // Kind 1 asks for the current files and kind 2 for the deleted ones; kind - 1 switches the fifth
  // argument on for the second only. The entry must be missing from the first listing and present
  // in the second.
  for (const int32_t kind : {1, 2}) {
    ASSERT_EQ(rcOk, m_client.GetListing("/", local, kind, 1, kind - 1, 0));
    const std::string listing = ReadTextFile(local);
    EXPECT_EQ(kind == 2, listing.find("deleted.txt|") != std::string::npos) << listing;
    EXPECT_EQ(kind == 2, listing.find("deleted.txt|2|3|") != std::string::npos) << listing;
  }
}

TEST_F(StorageRequests, PropertiesCarryTheCallersValuesAndTheQueueDump) {
  // The gate is closed before the job is queued. Its script "g,0" then holds it at the gate, so
  // the queue dump is taken while a job is running.
  CTestJob::Gate().Reset();
  Backup("/home/u/busy.txt", "g,0");
  ASSERT_TRUE(WaitUntil([&] { return !m_events->Started().empty(); }));
  auto bag = std::make_unique<CPropertyBag>();
  bag->SetAt("LastScan", std::make_unique<CLongProperty>(1700000000));
  bag->SetAt("IsSuspended", std::make_unique<CBoolProperty>(1));
  ASSERT_EQ(rcOk, m_client.SetClientProperties(std::move(bag)));
  // The gate may open only after the report has arrived, or the job could finish before the dump
  // is made.
  ASSERT_TRUE(WaitUntil([&] { return m_storage->Bags().size() == 1; }));
  CTestJob::Gate().Set();

  const qb::peer::PeerBag sent = m_storage->Bags()[0];
  EXPECT_EQ(3u, sent.size());
  EXPECT_EQ(1700000000, sent.at("LastScan").number);
  // The caller put in 1, but the client is not paused and the server must see 0.
  EXPECT_EQ(0, sent.at("IsSuspended").number);
  const std::vector<std::string>& jobq = sent.at("JobQ").list;
  // Four lines: the main queue's header, two lines for the running job and the hold queue's
  // header. The running job is named as active but not counted, hence "njobs: 0".
  ASSERT_EQ(4u, jobq.size());
  EXPECT_EQ(0u, jobq[0].find("main job queue: njobs: 0 active: "));
  EXPECT_EQ(std::string::npos, jobq[0].find("none"));
  EXPECT_EQ(0u, jobq[1].find("jobid: "));
  EXPECT_NE(std::string::npos, jobq[1].find(" type: FullBackup xferid: X-/home/u/busy.txt priority: 3 "));
  EXPECT_EQ("    path: /home/u/busy.txt", jobq[2]);
  EXPECT_EQ("hold job queue: njobs: 0 active: none", jobq[3]);
  ASSERT_TRUE(m_events->WaitForCompleted(1));
}

// A report holding a text longer than the wire carries is not sent, and the connection stays:
// the next report goes out on it.
TEST_F(StorageRequests, AReportTheWireCannotCarryIsDroppedAndNotTheConnection) {
  auto tooLong = std::make_unique<CPropertyBag>();
  // One byte over the wire's limit. The call reports rcInternal itself, and the single bag seen by
  // the server later shows that nothing of this report was taken for one.
  tooLong->SetAt("Long", std::make_unique<CStringProperty>(std::string(Brellix_CppComm::kMaxWireString + 1, 'x')));
  EXPECT_EQ(rcInternal, m_client.SetClientProperties(std::move(tooLong)));
  auto fine = std::make_unique<CPropertyBag>();
  fine->SetAt("LastScan", std::make_unique<CLongProperty>(1700000001));
  ASSERT_EQ(rcOk, m_client.SetClientProperties(std::move(fine)));
  ASSERT_TRUE(WaitUntil([&] { return m_storage->Bags().size() == 1; }));
  EXPECT_EQ(1700000001, m_storage->Bags()[0].at("LastScan").number);
  EXPECT_EQ(0u, m_storage->Bags()[0].count("Long"));
}

// The fourth argument of a backup selects priority 1 or 3, that of a restore 2 or 4, and client
// information gets 0. The jobs are compared in the order they were made, not the order they ran.
TEST_F(StorageRequests, JobsGetThePriorityOfTheirKind) {
  GUID id{};
  m_client.BackupThisFile(id, "/home/u/b1", 1, 0, 0, 0);
  m_client.BackupThisFile(id, "/home/u/b3", 0, 0, 0, 0);
  m_client.RestoreThisFile(id, "/home/u/r2", "/tmp/r2", 1, CRestoreVersion{});
  m_client.RestoreThisFile(id, "/home/u/r4", "/tmp/r4", 0, CRestoreVersion{5});
  m_client.UploadClientInfo(id, "/home/u/ci", 0);
  std::vector<std::pair<std::string, int32_t>> made;
  for (const TestJobKinds::Made& m : m_kinds.MadeJobs()) made.emplace_back(m.kind, m.priority);
  EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{
                {"backup", 1}, {"backup", 3}, {"restore", 2}, {"restore", 4}, {"clientinfo", 0}}),
            made);
  ASSERT_TRUE(m_events->WaitForCompleted(5));
}

TEST_F(StorageRequests, JobLookUpsFindHeldQueuedAndCurrentJobs) {
  // Paused, both jobs wait in the hold queue.
  m_client.PauseBackup();
  // Pausing sends a property report of its own; its arrival shows that the pause has reached the
  // server before the jobs are queued.
  ASSERT_TRUE(WaitUntil([&] { return m_storage->Bags().size() == 1; }));
  CTestJob::Gate().Reset();
  const GUID running = Backup("/home/u/running.txt", "g,0");
  m_kinds.SetScript("/home/u/restore.txt", "0");
  GUID restore{};
  m_client.RestoreThisFile(restore, "/home/u/restore.txt", "/tmp/x", 0, CRestoreVersion{});
  ASSERT_TRUE(WaitUntil([&] { return m_client.IsRestoreQueued("/home/u/restore.txt") == 1; }));
  EXPECT_EQ(1, m_client.IsBackupQueued("/home/u/running.txt"));
  EXPECT_EQ(0, m_client.IsRestoreQueued("/home/u/running.txt"));
  // Paths are compared with case, since two names that differ only in case are different files
  // here.
  EXPECT_EQ(0, m_client.IsBackupQueued("/HOME/U/RUNNING.TXT"));
  std::string path;
  int64_t done = -1;
  int64_t total = -1;
  std::string lower = qb::platform::GuidToString(restore);
  // Job ids, unlike paths, must be found in either case. The cast to unsigned char is needed
  // because tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(1, m_client.GetJobProgress(lower, path, done, total));
  EXPECT_EQ("/home/u/restore.txt", path);
  EXPECT_EQ(0, m_client.GetJobProgress(GUID{}, path, done, total));

  // Resumed, the backup is the current job and the restore waits behind it.
  m_client.ResumeBackup();
  ASSERT_TRUE(WaitUntil([&] { return !m_events->Started().empty(); }));
  // The count takes in the current job as well as the waiting one.
  EXPECT_EQ(2, m_client.GetJobCount());
  EXPECT_EQ(1, m_client.IsRestoreQueued("/home/u/restore.txt"));
  EXPECT_EQ(1, m_client.GetJobProgress(running, path, done, total));
  EXPECT_EQ("/home/u/running.txt", path);
  EXPECT_EQ(0, done);
  CTestJob::Gate().Set();
  ASSERT_TRUE(m_events->WaitForCompleted(2));
}

TEST_F(StorageRequests, ServerProgressReachesItsJobByTransferIdOrByTypeAndPath) {
  CTestJob::Gate().Reset();
  Backup("/home/u/p.txt", "g,0");
  ASSERT_TRUE(WaitUntil([&] { return !m_events->Started().empty(); }));
  qb::peer::PeerServerProgress progress;
  // The test job's transfer id is "X-" and its path, so the first message finds its job by id
  // alone.
  progress.transferId = "X-/home/u/p.txt";
  progress.done = 5;
  progress.total = 10;
  ASSERT_TRUE(m_storage->Send(progress.Encode(0)));
  // No job has this id, so the job type and path have to find it.
  progress.transferId = "unknown";
  progress.jobType = jtFullBackup;
  progress.jobPath = "/home/u/p.txt";
  ASSERT_TRUE(m_storage->Send(progress.Encode(0)));
  // Now neither the id nor the path fits, and the message must be dropped without an event.
  progress.jobPath = "/home/u/other.txt";
  ASSERT_TRUE(m_storage->Send(progress.Encode(0)));
  // A marker behind the three: once its answer is in, all three were handled.
  const int32_t marker = m_storage->SendServerCommand("PING");
  PeerMessage ack;
  ASSERT_TRUE(m_storage->WaitForAck(marker, 5000, ack));
  CTestJob::Gate().Set();
  // Three messages were sent and two events are expected. The answered marker makes the absence of
  // a third conclusive, as nothing is still on its way.
  const std::vector<ClientEvents::Job> events = m_events->Progress();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("/home/u/p.txt", events[0].path);
  EXPECT_EQ("/home/u/p.txt", events[1].path);
  ASSERT_TRUE(m_events->WaitForCompleted(1));
}

// A download that reads the chunk items of its transfer, one at a time.
class ChunkSink : public CChunkReceiver {
 public:
  // Returns 1 for a chunk taken and 0 for a failure, the reverse of the stream's own calls. The
  // length is checked against 1 MiB before memory is reserved for it. The lock covers only the
  // append, so Data() does not block while the rest of a chunk is awaited.
  int ReceiveChunk(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage*, int64_t& bytes) override {
    reading.store(true);
    int64_t length = 0;
    if (stream.ReadInt64(length) != 0 || length < 0 || length > (1 << 20)) return 0;
    std::string data(static_cast<size_t>(length), '\0');
    if (length > 0 && stream.ReadFully(data.size(), data.data()) != 0) return 0;
    bytes = length;
    std::lock_guard<std::mutex> hold(m_lock);
    m_data += data;
    return 1;
  }
  std::string Data() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_data;
  }
  std::atomic<bool> reading{false};  // the read thread has reached this receiver

 private:
  std::mutex m_lock;
  std::string m_data;
};

class DownloadJob : public CTestJob {
 public:
  // The job holds its own reference to the sink from here to its destructor. The sink can then be
  // used by the job, by the test and by a read in progress, whichever ends last.
  DownloadJob(const std::string& path, int32_t priority, CRefPtr<ChunkSink>& sink)
      : CTestJob(path, priority, jtRestore, "g,0"), m_sink(sink.get()) {
    m_sink->AddRef();
  }
  ~DownloadJob() override { m_sink->Release(); }
  CChunkReceiver* GetChunkReceiver() override {
    // Adds a reference for the caller, apart from the job's own, so the sink stays alive even if
    // the job is deleted while a chunk is being read.
    m_sink->AddRef();
    return m_sink;
  }

 private:
  ChunkSink* m_sink;
};

TEST_F(StorageRequests, ChunksAreReadOutsideTheQueueLockAndStrayChunksAreDrained) {
  CRefPtr<ChunkSink> sink(new ChunkSink());
  // The maker captures sink by reference, so the job must be made while this test is still
  // running; the wait for its start below sees to that.
  m_kinds.SetMaker("/home/u/r.txt", [&](const std::string& path, int32_t priority) {
    return std::make_unique<DownloadJob>(path, priority, sink);
  });
  CTestJob::Gate().Reset();
  GUID id{};
  m_client.RestoreThisFile(id, "/home/u/r.txt", "/tmp/r.txt", 1, CRestoreVersion{});
  ASSERT_TRUE(WaitUntil([&] { return !m_events->Started().empty(); }));

  // A chunk whose data stalls half-way: callers that need the queue lock go on meanwhile.
  qb::peer::PeerChunk chunk;
  chunk.transferId = "X-/home/u/r.txt";
  chunk.data = std::string(100000, 'c');
  const std::string bytes = chunk.Encode(0);
  // With only half of the bytes sent, the read thread is stuck inside ReceiveChunk until the other
  // half follows.
  ASSERT_TRUE(m_storage->Send(bytes.substr(0, bytes.size() / 2)));
  ASSERT_TRUE(WaitUntil([&] { return sink->reading.load(); }));
  // Under the lock these calls would wait for the rest of the chunk, which comes only after.
  auto lookUps = std::async(std::launch::async, [&] {
    return std::make_pair(m_client.GetJobCount(), m_client.IsRestoreQueued("/home/u/r.txt"));
  });
  const bool answered = lookUps.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Sent before the result is asserted. If the look-ups were blocked, leaving the test first would
  // hang, because the future of std::async waits for its thread when destroyed.
  ASSERT_TRUE(m_storage->Send(bytes.substr(bytes.size() / 2)));
  ASSERT_TRUE(answered) << "the queue lock is held while the chunk is read";
  EXPECT_EQ(std::make_pair(1, 1), lookUps.get());
  ASSERT_TRUE(WaitUntil([&] { return sink->Data().size() == chunk.data.size(); }));

  // A chunk that no job owns is read away; the connection stays in step.
  chunk.transferId = "nobody";
  ASSERT_TRUE(m_storage->Send(chunk.Encode(0)));
  std::unique_ptr<CFileVersionList> versions;
  // The reply comes behind the stray chunk on the same connection. It can be read only if exactly
  // the chunk's bytes were taken off the stream.
  EXPECT_EQ(rcOk, m_client.GetFileStatus("/home/u/a.txt", versions));
  EXPECT_EQ(chunk.data.size(), sink->Data().size());
  CTestJob::Gate().Set();
  ASSERT_TRUE(m_events->WaitForCompleted(1));
}

struct FaultCase {
  const char* name;
  TestStorage::Fault fault;
  bool reEnters;  // the state machine is told the storage server is lost
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StorageFaults : public ClientFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The waits are set before the client starts. The fault's delay of 1500 ms outlasts the 1000 ms
  // wait for a file status, which makes the reply late, while a message that stalls part-way is
  // given up after 300 ms.
  void SetUp() override {
    ClientFixture::SetUp();
    // A reply wait a late reply outlasts, and a stream that gives up on a stalled message.
    CStorageWaits waits;
    waits.enterMs = waits.listingMs = waits.deleteMs = 5000;
    waits.fileStatusMs = 1000;
    waits.streamStallMs = 300;
    m_mgr->GetStorage().SetWaits(waits);
    ASSERT_TRUE(StartAndReachBackingUp());
  }
};

TEST_P(StorageFaults, ARequestWithoutAReplyFailsAndALostServerIsEnteredAgain) {
  // Taken before the request, so the late reply can be recognised as the next send after this
  // count.
  const int sends = m_storagePeer->Sends();
  m_storage->SetFault(qb::peer::kGetFileStatus, GetParam().fault, 1500);
  std::unique_ptr<CFileVersionList> versions;
  EXPECT_EQ(rcNetworkError, m_client.GetFileStatus("/home/u/a.txt", versions));
  if (GetParam().reEnters) {
    // The first BackingUp is from SetUp, so a second one means that the lost server was entered
    // again.
    ASSERT_TRUE(WaitUntil([&] { return m_events->CountState(csBackingUp) == 2; }));
    EXPECT_EQ(2u, m_storage->Count(qb::peer::kEnterStorage));
  } else {
    // The late reply has gone out; the next request is answered after it.
    ASSERT_TRUE(m_storagePeer->WaitForSends(sends + 1, 10000));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_client.GetState() == csBackingUp; }));
  // After a late reply this also shows that the old answer is not taken for the new request's.
  EXPECT_EQ(rcOk, m_client.GetFileStatus("/home/u/a.txt", versions));
  // A late reply is no lost server: the storage server was entered once.
  if (!GetParam().reEnters) {
    EXPECT_EQ(1u, m_storage->Count(qb::peer::kEnterStorage));
  }
}

// The first three faults end the connection or leave it unreadable, so the server has to be
// entered again. With a late reply the stream is still in step and only the one request fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, StorageFaults,
    ::testing::Values(FaultCase{"Close", TestStorage::Fault::Close, true},
                      FaultCase{"UnknownType", TestStorage::Fault::UnknownType, true},
                      FaultCase{"StallMidMessage", TestStorage::Fault::StallMidMessage, true},
                      FaultCase{"LateReply", TestStorage::Fault::LateReply, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Runs without the fixture: no broker or storage peer is needed, as starting the storage side is
// enough to set off the sweep.
TEST(StorageSweep, OrphanedTempFilesAreDeletedAtStartAndNothingElse) {
  TestClientHost host;
  const std::string temp = host.GetCommDataPath() + "temp";
  TempDir outside;
  const std::string target = outside.File("keep.txt");
  ASSERT_TRUE(WriteTextFile(target, "keep"));
  ASSERT_TRUE(qb::platform::MakeDirs(temp + "/folder", 0700));
  ASSERT_TRUE(WriteTextFile(temp + "/qbc1234.tmp", "orphan"));
  ASSERT_TRUE(WriteTextFile(temp + "/noext", "orphan"));
  // A link inside the swept folder to a file outside it. The sweep must not reach through it; what
  // becomes of the link itself is not checked.
  ASSERT_EQ(0, symlink(target.c_str(), (temp + "/link").c_str()));

  CBackupClient client(&host);
  CQBMessageFactory factory;
  CRemoteClientStateMgr mgr(&client, &factory);
  ASSERT_EQ(1, mgr.GetStorage().Start(0));
  // Shut down before looking, so that nothing is still at work in the folder while the files are
  // checked.
  mgr.GetStorage().Shutdown();
  EXPECT_NE(0, access((temp + "/qbc1234.tmp").c_str(), F_OK));
  EXPECT_NE(0, access((temp + "/noext").c_str(), F_OK));
  EXPECT_EQ(0, access((temp + "/folder").c_str(), F_OK));
  EXPECT_EQ("keep", ReadTextFile(target));
}

}  // namespace
