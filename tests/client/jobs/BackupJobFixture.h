// The backup jobs of both generations against the test peer (JobFixture): a backup of either
// generation run to its end or stopped in its chunks, and jobs that log their pauses or are
// held in a step until the client's stop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "client/jobs/CFileUpload.h"
#include "client/jobs/CRemoteBackupJob.h"

namespace qb::test {

using namespace QuilletBackup_Client;

using BackupKinds = ServiceJobKinds;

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

class BackupJobFixture : public JobFixture {
 protected:
  // Backs path up (second: as a second-generation job), waits for the job to end and returns
  // how it ended.
  ClientEvents::Job RunBackup(const std::string& path, int compress, int forceShadow = 0, int second = 0) {
    const size_t done = m_events->Completed().size();
    GUID id{};
    m_client.BackupThisFile(id, path, 0, compress, forceShadow, second);
    EXPECT_NE(GUID{}, id);
    return WaitForJob(done, path);
  }

  // Backs path up (uncompressed; forceShadow as BackupThisFile takes it) until the peer has read
  // chunks chunks and stops reading, then restarts the client; returns the job file saved at
  // the stop. The client is not started.
  std::string StopMidUpload(const std::string& path, int chunks, int second = 0, int forceShadow = 0) {
    m_storage->SetFault(qb::peer::kTransferChunk, qb::peer::TestStorage::Fault::Stall, 0, chunks - 1);
    GUID id{};
    m_client.BackupThisFile(id, path, 0, 0, forceShadow, second);
    EXPECT_TRUE(m_storage->WaitForCount(qb::peer::kTransferChunk, static_cast<size_t>(chunks), 20000));
    // Several chunks are in flight at once: the answers before the stalled chunk may still be
    // on their way to the job when the server has the chunk.
    const int64_t answered = static_cast<int64_t>(chunks - 1) * QuilletBackup_Client::kUploadChunkSize;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::string jobPath;
          int64_t sent = 0, total = 0;
          return m_client.GetJobProgress(id, jobPath, sent, total) != 0 && sent >= answered;
        },
        20000));
    RestartClient();
    return ActiveJobFile();
  }
};

}  // namespace qb::test
