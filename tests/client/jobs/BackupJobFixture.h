// The backup jobs against the test peer: a whole backup client over loopback TLS with the
// service's job kinds (a test may make the backup jobs itself), short request waits, files
// in a temporary folder, and helpers that run a backup, read what reached the peer and
// restart the client from its job files as a restart of the service does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/jobs/CRemoteBackupJob.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/protocol/CRemoteStorage.h"
#include "client/protocol/ClientFixture.h"
#include "support/TempDir.h"

namespace qb::test {

using namespace QuilletBackup_Client;

// The job kinds of the service, with an optional maker of backup jobs for a test.
class BackupKinds : public CJobKinds {
 public:
  using Maker = std::function<std::unique_ptr<CRemoteBackupJob>(const std::string& path, int32_t priority, int compress,
                                                                CRemoteStorage& storage, int force)>;
  void SetMaker(Maker maker) { m_maker = std::move(maker); }
  std::unique_ptr<CBackupJob> MakeBackupJob(const std::string& path, int32_t priority, int compress,
                                            CRemoteStorage& storage, int force, int second) override {
    if (m_maker) return m_maker(path, priority, compress, storage, force);
    return CJobKinds::MakeBackupJob(path, priority, compress, storage, force, second);
  }

 private:
  Maker m_maker;
};

// The pause the scheduler was given after a step of a job, and the job's state then.
struct StepPause {
  int32_t state;
  int32_t ms;
};

// A backup job of either generation that records the pause after each of its steps and times
// its steps by the clock given.
template <class Job>
class PacedJob : public Job {
 public:
  PacedJob(const std::string& path, int32_t priority, int compress, CJobStorage* storage, std::vector<StepPause>* log,
           CPerfTimerMgr& clock)
      : Job(path, priority, compress, storage, 0), m_log(log) {
    this->SetPerfClock(clock);
  }
  int32_t GetChunkWaitMS() override {
    const int32_t ms = Job::GetChunkWaitMS();
    m_log->push_back({this->GetState(), ms});
    return ms;
  }

 private:
  std::vector<StepPause>* m_log;
};

// Holds a job's step, once it has set reached, until the client's stop has closed the
// connection to the storage (the test restarts the client meanwhile), so that the job is saved
// where it stands.
inline void HoldUntilStorageClosed(CJobStorage& storage, std::atomic<bool>& reached) {
  const uint32_t connection = storage.GetMessenger().GetConnectionNumber();
  reached = true;
  WaitUntil([&] { return storage.GetMessenger().GetConnectionNumber() != connection; }, 20000);
}

class BackupJobFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    Configure();
    m_host.SetUsagePct(100, 100);
    m_host.SetShadowCopyDelayOver(1);
    CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
  }

  void Configure() {
    m_mgr->GetStorage().SetJobKinds(&m_kinds);
    CStorageWaits waits;
    waits.enterMs = waits.fileStatusMs = waits.listingMs = waits.deleteMs = 5000;
    waits.jobRequestMs = 3000;
    m_mgr->GetStorage().SetWaits(waits);
  }

  // Ends the client and makes it anew over the same folders, as a restart of the service does.
  void RestartClient() {
    m_client.Stop();
    m_events.reset();
    m_mgr.reset();
    m_mgr = std::make_unique<CRemoteClientStateMgr>(&m_client, &m_factory);
    m_mgr->SetClock(&m_clock);
    m_mgr->GetBroker().SetReplyWaits(5000, 5000);
    Configure();
    m_events = std::make_unique<ClientEvents>(m_client);
  }

  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string path = m_files.File(name);
    EXPECT_TRUE(qb::test::WriteTextFile(path, data));
    return path;
  }

  // Backs path up (second: as a second-generation job), waits for the job to end and returns
  // how it ended.
  ClientEvents::Job RunBackup(const std::string& path, int compress, int forceShadow = 0, int second = 0) {
    const size_t done = m_events->Completed().size();
    GUID id{};
    m_client.BackupThisFile(id, path, 0, compress, forceShadow, second);
    EXPECT_NE(GUID{}, id);
    EXPECT_TRUE(m_events->WaitForCompleted(done + 1, 30000));
    const auto completed = m_events->Completed();
    return completed.size() > done ? completed[done] : ClientEvents::Job{path, -1, -1};
  }

  std::vector<qb::peer::PeerMessage> Sent(int32_t type) {
    std::vector<qb::peer::PeerMessage> out;
    for (const auto& m : m_storagePeer->Messages()) {
      if (m.type == type && m.complete) out.push_back(m);
    }
    return out;
  }

  CRsyncSigCache& SigCache() { return m_mgr->GetStorage().GetSigCache(); }

  // Backs path up (uncompressed) until the peer has read chunks chunks and stops reading, then
  // restarts the client; returns the job file saved at the stop. The client is not started.
  std::string StopMidUpload(const std::string& path, int chunks, int second = 0) {
    m_storage->SetFault(qb::peer::kTransferChunk, qb::peer::TestStorage::Fault::Stall, 0, chunks - 1);
    GUID id{};
    m_client.BackupThisFile(id, path, 0, 0, 0, second);
    EXPECT_TRUE(m_storage->WaitForCount(qb::peer::kTransferChunk, static_cast<size_t>(chunks), 20000));
    RestartClient();
    return qb::test::ReadTextFile(m_host.GetCommDataPath() + "jobq/active.job");
  }

  // The value of the first line of a job file with that key.
  static std::string LineValue(const std::string& file, const std::string& key) {
    const size_t at = file.find("\r\n" + key + "|");
    if (at == std::string::npos) return std::string();
    const size_t start = at + 3 + key.size();
    return file.substr(start, file.find("\r\n", start) - start);
  }

  BackupKinds m_kinds;
  qb::test::TempDir m_files;
};

}  // namespace qb::test
