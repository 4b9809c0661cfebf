/*
 * Computes progress percentages and reports them two ways: to local listeners through an event,
 * and to the storage server through asynchronous messages. The caller holds the last percentage
 * and the last tick, so nothing here remembers earlier reports. Deleting a temporary file depends
 * on the path check before it.
 */
#include "client/jobs/JobProgress.h"

#include "client/comm/CMessenger.h"
#include "client/comm/CommResults.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobHost.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CJobStorage.h"
#include "client/protocol/CClientProgress.h"
#include "common/CEventSourceBase.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"

namespace QuilletBackup_Client {

int32_t StatePercent(int64_t n, int64_t m) {
  // Dividing as doubles avoids an integer overflow of n * 100; 1 of 3 gives 33.
  return m == 0 ? 0 : static_cast<int32_t>(static_cast<double>(n) / static_cast<double>(m) * 100.0);
}

void ReportJobProgress(CBackupJob& job, CJobBackupClient* client, int32_t& lastPercent) {
  const int32_t pct = job.GetStatePct();
  if (pct == lastPercent) return;
  // Stored before the client check, so without a client the percentage still counts as reported.
  lastPercent = pct;
  if (!client) return;
  // Listeners get the address of this local snapshot, which is gone once the function returns.
  CJobInfo info(job);
  client->GetJobProgressEvents()->Fire(reinterpret_cast<intptr_t>(&info));
}

bool IsClientProgressDue(CJobBackupClient* client, uint64_t lastTickMs) {
  CJobHost* host = client ? client->GetHost() : nullptr;
  const uint64_t intervalMs =
      static_cast<uint64_t>(host ? host->GetTuningValue(tvProgressReportSeconds)
                                 : DefaultTuningValue(tvProgressReportSeconds)) * 1000;
  return qb::platform::MonotonicMs() - lastTickMs >= intervalMs;
}

void SendClientProgressMessage(CJobStorage& storage, int32_t kind, const std::string& path,
                               const std::string& xferId, const std::string& text, int64_t done, int64_t total,
                               bool finished) {
  if (finished) {
    if (total == 0) total = 100;
    done = total;
  }
  CRefPtr<CClientProgress> message(
      new CClientProgress(storage.GetBrokerTicket(), kind, path, xferId, text, done, total));
  if (storage.GetMessenger().SendAsync(message.get(), 0) != Brellix_CppComm::kMsgOk) storage.OnStorageUnavailable();
}

bool IsJobTempFile(const CJobStorage* storage, const std::string& path) {
  if (path.empty() || !storage) return false;
  const std::string& folder = storage->GetTempPath();
  // Comparing the slash as well keeps folder /t from matching /tmp/a; with that folder /t/a
  // passes, while /t/a/b fails on its further slash.
  return !folder.empty() && path.compare(0, folder.size() + 1, folder + "/") == 0 &&
         path.find("/..") == std::string::npos && path.find('/', folder.size() + 1) == std::string::npos;
}

void DeleteJobTempFile(const CJobStorage* storage, const std::string& path) {
  if (IsJobTempFile(storage, path)) DeleteFileLong(path);
}

}  // namespace QuilletBackup_Client
