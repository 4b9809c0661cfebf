// The upload of the second-generation backup job: one prepared file sent as one server
// transfer like CFileUpload (start, finish, complete, restart and the job-file lines are its
// own), but every chunk is sent without waiting for its answer. The server answers each
// chunk later (TransferChunkResponse), the storage connection hands the answers to the job,
// and the job reports each answer's round trip back (OnChunkAck). From those round trips the
// job derives the pause that the upload spreads over the reads of the next chunk, and the
// chunk carries that pause in its wait field.
// Owned by its job and used on the job thread only; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "client/jobs/CFileUpload.h"

namespace QuilletBackup_Client {

// Bytes the second-generation upload reads between two pauses of a chunk.
constexpr int64_t kUpload2ReadUnit = 4096;
// Chunk round trips above this many milliseconds are not taken as samples.
constexpr uint32_t kMaxChunkAckMs = 5000;

class CFileUpload2 : public CFileUpload {
 public:
  // An empty upload that a job file fills (Deserialize, the setters, Reattach).
  CFileUpload2();
  // client and messenger are not owned; a chunk size of 0 or less means kUploadChunkSize.
  CFileUpload2(CJobBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger, const GUID& jobId,
               int32_t chunkSize);

  // Opens the file when needed, sends StartTransfer (without hashes) and takes its reply.
  int32_t Start(bool& stillWorking, const std::string& sectorPath);
  using CFileUpload::Start;
  // Sends the next chunk without waiting for an answer, pausing waitMs in all between its
  // reads; moreToSend while bytes remain or the chunk must go again. A chunk that could not be
  // sent is 16 (sent again from its start by the next call); one that could not be read from
  // the file is 21 and ends the chunks.
  int32_t SendChunk(bool& moreToSend, int32_t waitMs);
  // Writes the current chunk, sleeping between its reads as the wait says.
  int StreamItem(Brellix_CppComm::CStreamBase& stream) override;
  // One chunk answer came back after ms milliseconds (answers above kMaxChunkAckMs, or of a
  // negative time, are not sampled).
  void OnChunkAck(uint32_t ms);
  // The pause of the chunk being sent.
  int32_t GetWaitMs() const { return m_waitMs; }

 private:
  int32_t m_waitMs = 0;
};

}  // namespace QuilletBackup_Client
