// What the jobs report while they run, shared by every job class: the percentage of a state,
// progress snapshots to the backup client's listeners, ClientProgress messages to the
// storage server at the host's interval, and the clean-up of a job's own temporary files.
// Thread-safe as far as the objects handed in are.
#pragma once

#include <cstdint>
#include <string>

namespace QuilletBackup_Client {

class CJobBackupClient;
class CBackupJob;
class CJobStorage;

// n × 100 / m truncated; 0 when m is 0.
int32_t StatePercent(int64_t n, int64_t m);

// Fires the client's job-progress event with a snapshot of job when the job's state
// percentage differs from lastPercent, which then takes it.
void ReportJobProgress(CBackupJob& job, CJobBackupClient* client, int32_t& lastPercent);

// True when the host's progress interval has passed since lastTickMs (monotonic ms).
bool IsClientProgressDue(CJobBackupClient* client, uint64_t lastTickMs);

// Sends ClientProgress (1032) without waiting; a finished job sends total as done, and 100
// for both without a total. A failed send reports the storage server unavailable.
void SendClientProgressMessage(CJobStorage& storage, int32_t kind, const std::string& path,
                               const std::string& xferId, const std::string& text, int64_t done, int64_t total,
                               bool finished);

// True when path names a file directly inside the storage connection's temporary folder.
bool IsJobTempFile(const CJobStorage* storage, const std::string& path);
// Deletes path when it is such a file (a job's own), never anything elsewhere.
void DeleteJobTempFile(const CJobStorage* storage, const std::string& path);

}  // namespace QuilletBackup_Client
