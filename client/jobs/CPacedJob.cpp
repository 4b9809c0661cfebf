/*
 * Holds the state of a job that works in paced steps, publishes its progress and decides how long
 * and how large those steps are. A state change goes through SetState, which stores it under the
 * job lock and then publishes a fresh snapshot of progress, state and transfer. The waits and
 * block sizes come from the host's CPU or network usage and the job's pacing settings; where
 * PacingHost gives no host, the job runs without waits.
 */
#include "client/jobs/CPacedJob.h"

#include "client/comm/CMessage.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobHost.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/JobProgress.h"
#include "client/protocol/CServerProgress.h"
#include "platform/Clock.h"

namespace QuilletBackup_Client {

CPacedJob::CPacedJob(const Pacing& pacing, int32_t firstState) : m_state(firstState), m_pacing(pacing) {}

// A null storage also leaves the client null, so such a job gets no host to pace it and sends no
// progress to the server.
CPacedJob::CPacedJob(const Pacing& pacing, int32_t firstState, const std::string& path, int32_t priority,
                     int32_t type, CJobStorage* storage)
    : CBackupJob(path, priority, type),
      m_storage(storage),
      m_client(storage ? storage->GetClient() : nullptr),
      m_state(firstState),
      m_pacing(pacing) {}

int32_t CPacedJob::GetJobState() {
  CTBCritSec hold(GetJobLock());
  return m_state;
}

void CPacedJob::SetState(int32_t state) {
  {
    CTBCritSec hold(GetJobLock());
    m_state = state;
  }
  // Called after the lock is released, because Publish takes it again through GetJobState and also
  // runs the progress computation.
  Publish();
}

void CPacedJob::Publish() {
  CStanding standing;
  ComputeProgress(standing.n, standing.m);
  // Read once and reused for the name, so number and name agree even if the state changes
  // meanwhile.
  standing.state = GetJobState();
  standing.stateName = m_pacing.stateName(standing.state);
  standing.statePct = StatePercent(standing.n, standing.m);
  const TransferShown transfer = ShownTransfer();
  standing.transferred = transfer.done;
  standing.toTransfer = transfer.total;
  standing.transferPct = transfer.percent;
  standing.xferId = transfer.xferId;
  SetStanding(standing);
}

void CPacedJob::Progress() {
  Publish();
  ReportJobProgress(*this, m_client, m_lastPercent);
}

void CPacedJob::MaybeSendClientProgress() {
  if (!m_pacing.reportsProgressToServer) return;
  if (IsClientProgressDue(m_client, m_lastProgressTick)) SendClientProgress(m_pacing.stateName(GetJobState()), false);
}

void CPacedJob::SendClientProgress(const std::string& text, bool finished) {
  // Set on every send, including those not asked for by MaybeSendClientProgress, whose next due
  // check starts from this time.
  m_lastProgressTick = qb::platform::MonotonicMs();
  if (!m_storage) return;
  int64_t done = 0;
  int64_t total = 0;
  ComputeProgress(done, total);
  SendClientProgressMessage(*m_storage, m_pacing.progressKind, GetPath(), ShownTransfer().xferId, text, done, total,
                            finished);
}

void CPacedJob::TakeServerProgress(Brellix_CppComm::CMessage* message, int32_t state, int64_t& done,
                                   int64_t& total) {
  if (!message || message->GetType() != mtServerProgress) return;
  CTBCritSec hold(GetJobLock());
  // A reply that arrives after the job has moved to another state is dropped, leaving done and
  // total as the caller passed them. The lock is held from this check through the update, so the
  // state cannot change in between.
  if (m_state != state) return;
  const auto* progress = static_cast<CServerProgress*>(message);
  done = progress->GetDone();
  total = progress->GetTotal();
  SetProgress(done, total);
  SetStateInfo(m_state, m_pacing.stateName(m_state), StatePercent(done, total));
}

CJobHost* CPacedJob::PacingHost() const {
  // Null means "do not pace": a job at the immediate priority gets it even when a host exists, as
  // does one without a client.
  if (GetPriority() == m_pacing.immediatePriority) return nullptr;
  return m_client ? m_client->GetHost() : nullptr;
}

int32_t CPacedJob::PipelineWaitMs(const CSampleRing& times) {
  CJobHost* host = PacingHost();
  if (!host) return 0;
  return ChunkWaitMs(static_cast<uint32_t>(host->GetCpuUsagePct()), times, kPipelineWaitCapMs, m_pacing.firstWaitMs,
                     m_pacing.traceName, JobIdText());
}

int32_t CPacedJob::TransferWaitMs(const CSampleRing* times) {
  CJobHost* host = PacingHost();
  if (!host) return 0;
  // Stands in for a null times, so the wait is worked out as for a job with no samples yet.
  static const CSampleRing kNoSamples;
  return ChunkWaitMs(static_cast<uint32_t>(host->GetInetUsagePct()), times ? *times : kNoSamples, kTransferWaitCapMs,
                     m_pacing.firstWaitMs, m_pacing.traceName, JobIdText());
}

unsigned CPacedJob::PipelineStepBytes() {
  if (m_pacing.unpacedBlockSize == 0) return m_pacing.blockSize;
  CJobHost* host = PacingHost();
  // With a host at 99 percent the step is blockSize; at 100, or with no host, it is
  // unpacedBlockSize. A zero unpacedBlockSize has already selected blockSize above, whatever the
  // host reports.
  return host && host->GetCpuUsagePct() < 100 ? m_pacing.blockSize : m_pacing.unpacedBlockSize;
}

bool CPacedJob::TransferUnpaced() {
  CJobHost* host = PacingHost();
  return !host || host->GetInetUsagePct() >= 100;
}

}  // namespace QuilletBackup_Client
