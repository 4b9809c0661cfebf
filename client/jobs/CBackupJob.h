// Base of every job the backup client runs against the storage server (backup, restore,
// client information): id, path, priority, type and outcome, the operations through which
// the scheduler steps a job, and the shared lines of the job file.
// The scheduler runs all steps of a job on its one thread, while other threads read where
// the job stands (queue dumps, progress, look-ups by transfer id) and hand it server
// messages. So every field that other threads see lives here and is safe to read from any
// thread: result, code, native error and type are atomic; the state, progress and transfer
// id are published through the protected setters under the job's own lock, which the
// getters take. Job classes keep their own state in their own fields and publish it; their
// OnMessage runs under the job's lock. Id, path and priority change only before the job is
// shared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/jobs/JobGuid.h"
#include "client/protocol/ResultCodes.h"
#include "common/CTBCritSec.h"
#include "platform/File.h"

namespace Brellix_CppComm {
class CMessage;
}

namespace QuilletBackup_Client {

class CJobBackupClient;
class CChunkReceiver;
class CJobFileReader;
class CJobFileWriter;

enum JobResult : int32_t {
  jrNotStarted = 0,
  jrCouldNotStart = 1,
  jrRunning = 2,
  jrStopped = 3,
  jrCancelled = 4,
  jrFailed = 5,
  jrAborting = 6,
  jrAborted = 7,
  jrCompletedOk = 8,
};

// A restored file put in place without a sync, open, with what the job made it: the device
// of its file system and its mode (type and permission bits).
struct CUnsyncedFile {
  qb::platform::FileHandle file;
  dev_t device = 0;
  mode_t mode = 0;
};

// The version a backup stored, as this machine saw the file it copied: size, last-write time,
// attributes with the POSIX mode above them, the uid and gid that owned it, whether any user
// could search every folder above it (1 yes, 0 no, -1 unknown) and the version number the
// upload gave it (0 unknown). known is false until a backup has read the status of the file
// it copies (or read back a job file that kept it).
struct CStoredVersion {
  bool known = false;
  int64_t size = 0;
  int64_t modTime = 0;
  int32_t attributes = 0;
  int32_t ownerUid = -1;
  int32_t ownerGid = -1;
  int32_t othersReach = -1;
  int64_t version = 0;
};

// The name of a job result, "???" for any other value.
const char* CJobResultName(int32_t result);

// Job priorities: lower numbers run first; while paused, 3 and up wait in the hold queue.
constexpr int32_t kPriorityClientInfo = 0;
constexpr int32_t kPriorityImmediateBackup = 1;
constexpr int32_t kPriorityImmediateRestore = 2;
constexpr int32_t kPriorityBackup = 3;
constexpr int32_t kPriorityRestore = 4;
// The queues keep one level per priority, 0 to kPriorityLevels - 1.
constexpr int32_t kPriorityLevels = 5;
// The largest file whose work a job holds in memory, and whose job may be light.
constexpr int64_t kSmallFileMaxBytes = 256 * 1024;

class CBackupJob {
 public:
  // A job read back from its file: zero id, empty path.
  CBackupJob();
  // A new job with a fresh id.
  CBackupJob(const std::string& path, int32_t priority, int32_t type);
  virtual ~CBackupJob() = default;
  CBackupJob(const CBackupJob&) = delete;
  CBackupJob& operator=(const CBackupJob&) = delete;

  const GUID& GetId() const { return m_id; }
  // The id as text (GuidToString), made once.
  const std::string& GetIdText() const { return m_idText; }
  const std::string& GetPath() const { return m_path; }
  int32_t GetType() const { return m_type.load(); }
  void SetType(int32_t type) { m_type.store(type); }
  int32_t GetPriority() const { return m_priority; }
  void SetResult(int32_t result) { m_result.store(result); }
  void SetCode(int32_t code) { m_code.store(code); }
  void SetNativeError(int32_t error) { m_nativeError.store(error); }

  // A light job is the work of a small file: held in memory, never written to a job file (a
  // restart finds it again in the catalogue or the restore listing and makes it anew), and run
  // beside the current job rather than in turn. Set before the job is queued.
  bool IsLight() const { return m_light; }
  void SetLight(bool light) { m_light = light; }

  // The job's own lock (re-entrant). Taken after the storage connection's queue lock, never
  // before it, and never held across a wait.
  CCriticalSection& GetJobLock() const { return m_jobLock; }

  // The server's transfer id of the job's upload or download, "" when there is none.
  virtual std::string GetXferId();
  // What a backup stores (see CStoredVersion); a job that stores nothing knows none.
  CStoredVersion GetStoredVersion() const;
  // Why the job failed, in words a user can act on; "" when its result code says enough.
  std::string GetFailureReason() const;
  // How long the scheduler waits before the next step.
  virtual int32_t GetChunkWaitMS() = 0;
  // One bounded step; sets more when the job wants another one.
  virtual int32_t DoWork(bool& more) = 0;
  // Whether a job read back from disk may continue.
  virtual bool IsRestartable() = 0;
  // Interrupts the job (result Stopped) so that ReStart can resume it.
  virtual void Stop() = 0;
  // Resumes a Stopped job: 0 lets it run again, anything else ends it.
  virtual int32_t ReStart() = 0;
  virtual void Cancel() = 0;
  virtual void Abort() = 0;
  virtual bool IsRestore() = 0;
  virtual bool IsBackup() = 0;
  virtual int32_t GetResult() const { return m_result.load(); }
  virtual int32_t GetCode() const { return m_code.load(); }
  virtual int32_t GetNativeError() const { return m_nativeError.load(); }
  // Where the job stands, as it last published it (see the setters below).
  virtual int32_t GetTransferPct();
  virtual int32_t GetStatePct();
  virtual int32_t GetState();
  virtual std::string GetStateName();
  virtual int64_t GetBytesToTransfer();
  virtual int64_t GetBytesTransferred();
  // "n of m" of the current state.
  virtual void GetProgress(int64_t& n, int64_t& m);
  // Reads the shared lines (id, type, path, priority, result, code); false when a line is
  // missing or the priority is not one of the queues' levels. Job classes read their first
  // line before and their own lines after.
  virtual bool Deserialize(CJobFileReader& file, int32_t version);
  // Writes the shared lines; job classes write their first line before and their own after.
  virtual void Serialize(CJobFileWriter& file);
  // Re-attaches a job read from disk to the live objects.
  virtual void OnDeSerialized(CJobBackupClient* client) = 0;
  // Called after OnDeSerialized when the job's file was written before the machine last
  // started: its work files (copies, downloads, signatures, not synced) may have lost what
  // was not yet on disk. The job forgets them and makes them again. Nothing by default.
  virtual void OnWorkFilesUntrusted() {}
  void MarkAborting() { SetResult(jrAborting); }
  // True when path is one of the job's own files (temporary copies, signatures, output).
  virtual bool UsesFile(const std::string& path) = 0;
  // Where a restore writes to; "" for other jobs.
  virtual std::string GetTargetPath() { return std::string(); }
  // A restored file put in place without a sync, open: whoever records the restore as done
  // syncs its file system first. None for other jobs.
  virtual std::shared_ptr<const CUnsyncedFile> GetUnsyncedFile() { return nullptr; }
  // A server message for the job's transfer; ignored by default.
  virtual void OnMessage(Brellix_CppComm::CMessage* message) { (void)message; }
  // The receiver of the chunks of the job's download, with one reference for the caller;
  // null (the default) for a job that downloads nothing.
  virtual CChunkReceiver* GetChunkReceiver() { return nullptr; }
  // The type word of the job file's first line.
  virtual std::string GetTypeName() = 0;
  // Whether the job's file must hold it as it stands once it has entered state: a job read
  // back from an older file would otherwise do again what the server already holds. None by
  // default.
  virtual bool SavesAtState(int32_t state) { (void)state; return false; }

 protected:
  // Where the job stands, all of it at once (Publish of the job classes).
  struct CStanding {
    int32_t state = 0;
    const char* stateName = "";
    int32_t statePct = 0;
    int64_t n = 0;
    int64_t m = 0;
    int64_t transferred = 0;
    int64_t toTransfer = 0;
    int32_t transferPct = 0;
    std::string_view xferId;
  };
  // Publishes standing under one hold of the job's lock.
  void SetStanding(const CStanding& standing);
  // Publish where the job stands; each takes the job's lock.
  void SetStateInfo(int32_t state, const std::string& name, int32_t statePct);
  void SetTransferProgress(int64_t transferred, int64_t toTransfer, int32_t transferPct);
  void SetProgress(int64_t n, int64_t m);
  void SetXferId(const std::string& xferId);
  void SetStoredVersion(const CStoredVersion& version);
  void SetFailureReason(const std::string& reason);

 private:
  GUID m_id{};
  std::string m_idText;
  std::string m_path;
  int32_t m_priority = 0;
  bool m_light = false;
  std::atomic<int32_t> m_result{jrNotStarted};
  std::atomic<int32_t> m_code{rcUnknown};
  std::atomic<int32_t> m_nativeError{0};
  std::atomic<int32_t> m_type{0};

  mutable CCriticalSection m_jobLock;
  // Guarded by m_jobLock.
  int32_t m_state = 0;
  std::string m_stateName;
  int32_t m_statePct = 0;
  int32_t m_transferPct = 0;
  int64_t m_bytesTransferred = 0;
  int64_t m_bytesToTransfer = 0;
  int64_t m_progressN = 0;
  int64_t m_progressM = 0;
  std::string m_xferId;
  CStoredVersion m_storedVersion;
  std::string m_failureReason;
};

}  // namespace QuilletBackup_Client
