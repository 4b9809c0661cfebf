// What the storage server says of a backup job's file: the status request (WillBackup or
// GetFileStatus) while it is in flight, and the latest version the server lists (size,
// last-write time, CRC-32), kept in the job file so that a job read back still knows whether
// the server holds the version it sends.
// Used by one job on the thread that steps it only ("jobsched", or the side thread that runs
// a light job); not thread-safe.
#pragma once

#include <cstdint>

#include "client/jobs/CRequestState.h"

namespace QuilletBackup_Client {

class CBackupJob;
class CFileVersion;
class CGetFileStatusResponse;
class CJobFileReader;
class CJobFileWriter;
class CJobStorage;

class CServerFileStatus {
 public:
  // job outlives the object; className names it in trace lines.
  CServerFileStatus(CBackupJob& job, const char* className);
  CServerFileStatus(const CServerFileStatus&) = delete;
  CServerFileStatus& operator=(const CServerFileStatus&) = delete;

  // The storage connection the request goes through; not owned.
  void Attach(CJobStorage* storage) { m_storage = storage; }
  // Sends requestType about the file and steps it: the server's answer once it has come, null
  // meanwhile (more then says whether to go on).
  const CGetFileStatusResponse* Step(int32_t requestType, const char* step, bool& more);
  // Drops the request in flight: it is sent anew at the next step.
  void Reset() { m_request.Reset(); }
  // Forgets the request once answered, or when the job ends.
  void Clear() { m_request.Clear(); }

  // Keeps what the duplicate check compares of the server's latest version, as the last
  // answer lists it: none (null) forgets what an earlier answer listed.
  void KeepLatest(const CFileVersion* latest);
  // Whether the last answer listed a latest version.
  bool HasLatest() const { return m_lwTime != 0 || m_size != 0; }
  // True when the server's latest version is this one (size, last-write time and upload CRC).
  bool IsLatest(int64_t size, int64_t lastWriteTime, uint32_t uploadCrc) const;
  // True when the server lists a latest version that differs from this one in what it lists
  // (size, last-write time, a CRC-32 of the upload).
  bool ListsOtherThan(int64_t size, int64_t lastWriteTime, uint32_t uploadCrc) const;
  // True when the server lists its latest version with another last-write time.
  bool ListsOtherTime(int64_t lastWriteTime) const { return m_lwTime != 0 && m_lwTime != lastWriteTime; }

  // The lines "serversize" to "serverhash".
  void WriteLines(CJobFileWriter& file) const;
  bool ReadLines(CJobFileReader& file);

 private:
  CBackupJob& m_job;
  const char* m_className;
  CJobStorage* m_storage = nullptr;
  CRequestState m_request;
  int64_t m_size = 0;
  int64_t m_lwTime = 0;
  int32_t m_hashType = 0;
  uint32_t m_crc = 0;
};

}  // namespace QuilletBackup_Client
