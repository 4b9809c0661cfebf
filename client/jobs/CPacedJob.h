// The progress and the pacing that the backup and restore jobs share: the job's state, where
// the job stands handed to the base (state, percentage, progress, transfer) and to the
// progress listeners, ClientProgress messages at the host's interval, the server's progress
// of a state, and, by the user's share of the processor and the network, the pause after a
// pipeline or transfer step and the bytes one pipeline step reads. What differs between the
// jobs is their Pacing, their progress (ComputeProgress) and their transfer (ShownTransfer).
// Steps run on the scheduler's thread (a light job's on a side thread of the scheduler); the
// state is guarded by the job's lock, under which server progress arrives on the
// connection's read thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/jobs/CBackupJob.h"
#include "client/jobs/CSampleRing.h"
#include "common/CPerfTimer.h"

namespace QuilletBackup_Client {

class CJobHost;
class CJobStorage;

class CPacedJob : public CBackupJob {
 protected:
  // What tells the jobs' progress and pacing apart.
  struct Pacing {
    const char* traceName;                    // the class a capped pause is traced under
    const char* (*stateName)(int32_t state);  // "???" for an unknown state
    int32_t immediatePriority;                // a job of this priority is never paced
    int32_t progressKind;                     // ClientProgress's kind: 0 a backup, 2 a restore
    bool reportsProgressToServer;             // ClientProgress messages
    int32_t firstWaitMs;                      // the pause after a step before any step time was sampled
    unsigned blockSize;                       // bytes per pipeline step
    unsigned unpacedBlockSize;                // when no pause follows the step (0: blockSize)
  };
  // A transfer as other threads see it: bytes done and to do, percentage and id (without a
  // transfer, 0 and empty).
  struct TransferShown {
    int64_t done = 0;
    int64_t total = 0;
    int32_t percent = 0;
    std::string xferId;
  };

  // A job read back from its file.
  CPacedJob(const Pacing& pacing, int32_t firstState);
  // storage is not owned.
  CPacedJob(const Pacing& pacing, int32_t firstState, const std::string& path, int32_t priority, int32_t type,
            CJobStorage* storage);

  // n of m of the current state.
  virtual void ComputeProgress(int64_t& n, int64_t& m) = 0;
  virtual TransferShown ShownTransfer() = 0;

  int32_t GetJobState();
  // Sets the state and publishes it.
  void SetState(int32_t state);
  const std::string& JobIdText() const { return GetIdText(); }
  // Hands where the job stands to the base, which other threads read.
  void Publish();
  // Publishes and tells the progress listeners when the state's percentage changed.
  void Progress();
  // Sends ClientProgress with the state's name when the host's interval has passed (a job
  // that reports progress to the server).
  void MaybeSendClientProgress();
  void SendClientProgress(const std::string& text, bool finished);
  // Takes a ServerProgress message that comes while the job is in state into done and total
  // (guarded by the job's lock) and shows it; OnMessage's, under the job's lock.
  void TakeServerProgress(Brellix_CppComm::CMessage* message, int32_t state, int64_t& done, int64_t& total);
  // The pause after a pipeline step, from its step times, by the processor share.
  int32_t PipelineWaitMs(const CSampleRing& times);
  // The pause after a transfer step, from its round trips (none yet: nullptr), by the network
  // share.
  int32_t TransferWaitMs(const CSampleRing* times);
  // Bytes the next pipeline step reads: one block, or a larger one when the scheduler puts
  // no pause after the step (a job of the immediate priority, or all of the processor
  // allowed), so the same work takes fewer steps.
  unsigned PipelineStepBytes();
  // Whether the transfer runs without pauses: a job of the immediate priority, without a
  // host, or with all of the network allowed.
  bool TransferUnpaced();

  CJobStorage* m_storage = nullptr;
  CJobBackupClient* m_client = nullptr;
  int32_t m_state;  // guarded by the job's lock
  uint64_t m_lastProgressTick = 0;
  int32_t m_lastPercent = -1;
  CPerfTimerMgr* m_clock = &CPerfTimerMgr::Global();

 private:
  // The host whose shares pace the job; nullptr when it is not paced.
  CJobHost* PacingHost() const;

  const Pacing m_pacing;
};

}  // namespace QuilletBackup_Client
