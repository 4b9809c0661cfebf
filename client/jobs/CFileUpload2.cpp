/*
 * Sends a prepared file as a paced stream of chunks, with one send attempt per call. SendChunk
 * readies the chunk at the bytes sent so far and steps a one-way request; StreamItem then writes
 * the data, sleeping between reads. Chunk answers move no position here: OnChunkAck only records
 * their round trips.
 */
#include "client/jobs/CFileUpload2.h"

#include <algorithm>
#include <cinttypes>

#include "client/comm/CMessage.h"
#include "client/protocol/CTransferChunk.h"
#include "client/protocol/ResultCodes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

CFileUpload2::CFileUpload2() : CFileUpload(2) {}

CFileUpload2::CFileUpload2(CJobBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger,
                           const GUID& jobId, int32_t chunkSize)
    : CFileUpload(2, client, source, messenger, jobId, chunkSize) {}

int32_t CFileUpload2::Start(bool& stillWorking, const std::string& sectorPath) {
  return CFileUpload::Start(stillWorking, sectorPath, 0, 0, 0, 0);
}

int32_t CFileUpload2::SendChunk(bool& moreToSend, int32_t waitMs) {
  moreToSend = false;
  if (!m_file) return rcOk;
  if (m_nSent > 0 && m_nSent == m_nToSend) return rcOk;
  const std::string jobId = JobIdText();
  m_waitMs = std::max(waitMs, 0);

  if (!PrepareChunk(m_chunkMessage, m_nSent, m_waitMs)) return rcIOError;
  // Cleared before the send so that, if the chunk does not go out, the flag tells a failed read,
  // which ends the upload, from a failed connection, which is retried.
  m_streamFailed = false;
  m_request.SetOneWay(m_chunkMessage.get(), [this](CMessage* m) { FillTicket(m); });
  m_request.Step();

  if (!m_request.IsSent()) {
    m_request.Clear();
    if (m_streamFailed) {
      tbdprintf(TB_ERROR, "CFileUpload2::SendChunk: jobid: %s fatal stream error\n", jobId.c_str());
      return rcIOError;
    }
    // The same bytes go out again with the next call; a failed write has taken them from the
    // file even when none was counted.
    moreToSend = true;
    m_chunkStreamed = 0;
    if (m_file->Seek(static_cast<uint64_t>(m_nSent)) < 0) {
      tbdprintf(TB_ERROR, "CFileUpload2::SendChunk: jobid: %s failed partial send file seek\n", jobId.c_str());
      moreToSend = false;
      return rcIOError;
    }
    return rcNetworkError;
  }
  // Counts the bytes as sent once written, without waiting for the server's answer.
  m_nSent += m_chunkStreamed;
  moreToSend = m_nSent < m_nToSend;
  m_request.Clear();
  if (!moreToSend) m_chunkMessage.reset();
  return rcOk;
}

int CFileUpload2::StreamItem(Brellix_CppComm::CStreamBase& stream) {
  // The wait is spread over the gaps between the chunk's reads.
  const int64_t gaps = std::max<int64_t>(m_chunkLength / kUpload2ReadUnit - 1, 1);
  // Rounds to the nearest millisecond: a 32768-byte chunk has 8 reads and 7 gaps, so 100 ms gives
  // 14 ms each, while 3 ms rounds down to no sleep.
  const auto sleepMs = static_cast<uint32_t>(static_cast<double>(m_waitMs) / static_cast<double>(gaps) + 0.5);
  tbdprintf(TbVerbose(), "waitMS: %d sleeptime: %d\n", m_waitMs, static_cast<int>(sleepMs));
  return WriteChunkItem(stream, kUpload2ReadUnit, m_waitMs != 0 ? sleepMs : 0);
}

void CFileUpload2::OnChunkAck(uint32_t ms) {
  // A negative time converted to unsigned becomes huge and is dropped here too; the limit also
  // keeps the conversion to microseconds from overflowing.
  if (ms > kMaxChunkAckMs) return;
  m_chunkTimes.Add(ms * 1000);
  tbdprintf(TbVerbose(), "chunkack ms: %d avg: %f\n", static_cast<int>(ms), m_chunkTimes.Average());
}

}  // namespace QuilletBackup_Client
