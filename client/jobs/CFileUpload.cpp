#include "client/jobs/CFileUpload.h"

#include <algorithm>
#include <cinttypes>

#include "client/comm/CMessenger.h"
#include "client/comm/CStreamBase.h"
#include "client/comm/CommResults.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/FileOpenModes.h"
#include "client/protocol/CBackupClient.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CFinishTransfer.h"
#include "client/protocol/CStartTransfer.h"
#include "client/protocol/CTransferChunk.h"
#include "client/protocol/ResultCodes.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

CFileUpload::CFileUpload() : CFileUpload(1) {}

CFileUpload::CFileUpload(int generation) : m_generation(generation) {}

CFileUpload::CFileUpload(CBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger,
                         const GUID& jobId, int32_t chunkSize)
    : CFileUpload(1, client, source, messenger, jobId, chunkSize) {}

CFileUpload::CFileUpload(int generation, CBackupClient* client, const Source& source,
                         Brellix_CppComm::CMessenger* messenger, const GUID& jobId, int32_t chunkSize)
    : m_generation(generation),
      m_client(client),
      m_type(source.type),
      m_chunkSize(chunkSize > 0 ? chunkSize : kUploadChunkSize),
      m_lastWriteTime(source.lastWriteTime),
      m_version(source.version),
      m_owner(source.owner),
      m_attributes(source.attributes),
      m_origSize(source.originalSize),
      m_compression(source.compression),
      m_isFull(source.isFull),
      m_jobId(jobId),
      m_versionScheme(source.versionScheme),
      m_origPath(source.originalPath),
      m_path(source.path),
      m_messenger(messenger),
      m_request(messenger) {}

CFileUpload::~CFileUpload() {
  m_file.reset();
  m_request.Clear();
}

std::string CFileUpload::GetTicket() const { return m_client ? m_client->GetBrokerTicket() : "test ticket"; }

void CFileUpload::FillTicket(CMessage* request) const {
  static_cast<CTicketMessage*>(request)->SetTicket(GetTicket());
}

int32_t CFileUpload::GetPercent() const {
  if (m_nToSend == 0) return 0;
  return static_cast<int32_t>(static_cast<double>(m_nSent) / static_cast<double>(m_nToSend) * 100.0);
}

bool CFileUpload::OpenFile(const std::string& sectorPath, int& error) {
  m_file = std::make_unique<CUnbufferedFile>();
  if (m_file->Open(m_path, sectorPath, modeRead | typeBinary, kSequentialReadBuffer, &error)) return true;
  m_file.reset();
  return false;
}

int32_t CFileUpload::Start(bool& stillWorking, const std::string& sectorPath, int32_t hashType, uint32_t hash,
                           int32_t originalHashType, uint32_t originalHash) {
  stillWorking = false;
  const std::string jobId = JobIdText();
  if (!m_file) {
    m_nSent = 0;
    m_nToSend = 0;
    int error = 0;
    if (!OpenFile(sectorPath, error)) {
      tbdprintf(TB_ERROR, "%s::Start: jobid: %s can't open file! err: %d\n", TraceName(), jobId.c_str(), error);
      m_result = jrCouldNotStart;
      return rcIOError;
    }
    m_nToSend = m_file->GetLength();
    if (m_nToSend <= 0) {
      tbdprintf(TB_ERROR, "%s::Start: jobid: %s file length invalid: %" PRId64 "\n", TraceName(), jobId.c_str(),
                m_nToSend);
      m_file.reset();
      m_nToSend = 0;
      m_result = jrCouldNotStart;
      return rcIOError;
    }
  }
  tbdprintf(TbVerbose(), "%s::Start: jobid: %s path: %s version: %" PRId64 " nbytes: %" PRId64 "\n", TraceName(),
            jobId.c_str(), m_origPath.c_str(), m_version, m_nToSend);

  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtStartTransferResponse) {
    CFileVersion description;
    description.CopyFrom(m_owner, m_origSize, m_lastWriteTime, m_version, m_attributes, m_compression, m_nToSend,
                         m_isFull ? 1 : 0);
    // The second generation offers no hashes: its data's CRC goes with FinishTransfer only.
    const bool hashes = m_generation != 2;
    description.m_dataHashType = hashes ? hashType : 0;
    description.m_dataHash = CrcToHash(hashes ? hash : 0);
    description.m_sourceHashType = hashes ? originalHashType : 0;
    description.m_sourceHash = CrcToHash(hashes ? originalHash : 0);
    CRefPtr<CStartTransfer> start(new CStartTransfer(GetTicket(), m_origPath, m_type, m_cookie, m_nSent, m_xferId,
                                                     description, m_versionScheme));
    m_request.Set(start.get(), mtStartTransferResponse, [this](CMessage* m) { FillTicket(m); });
  }
  stillWorking = m_request.Step();
  m_sentStart = m_request.IsSent();
  m_result = jrRunning;
  if (stillWorking) {
    tbdprintf(TB_INFO, "%s::Start: jobid: %s sender still working: sent? %d lastcode: %d canwrite: %d\n", TraceName(),
              jobId.c_str(), m_sentStart ? 1 : 0, m_request.GetResult(), m_messenger ? m_messenger->CanWrite() : 0);
    const int32_t code = m_request.PendingCode();
    if (!m_request.IsSent()) m_sentStart = false;
    return code;
  }

  CMessage* reply = m_request.GetExpectedReply();
  if (!reply) {
    m_sentStart = false;
    stillWorking = true;
    return rcNetworkError;
  }
  const auto* response = static_cast<CStartTransferResponse*>(reply);
  tbdprintf(TbVerbose(), "%s::Start: jobid: %s xferid: %s reply: %d\n", TraceName(), jobId.c_str(),
            response->GetTransferId().c_str(), response->GetResult());
  int32_t code = response->GetResult();
  if (code == rcOk) {
    m_xferId = response->GetTransferId();
    m_cookie = response->GetCookie();
    const int64_t offset = response->GetStartOffset();
    if (m_generation == 2) {
      tbdprintf(TbVerbose(), "CFileUpload2::Start: jobid: %s starting offset: %" PRId64 "\n", jobId.c_str(), offset);
    } else {
      tbdprintf(TbVerbose(), "CFileUpload::Start: jobid: %s re-sync to server starting offset: %" PRId64 "\n",
                jobId.c_str(), offset);
    }
    // An offset beyond the file fails the start and leaves the position as it was.
    if (offset < 0 || offset > m_nToSend) {
      tbdprintf(TB_ERROR, "%s::Start: jobid: %s offset out of bounds\n", TraceName(), jobId.c_str());
      m_result = jrCouldNotStart;
      code = rcIOError;
    } else if (m_nSent = offset; m_file->Seek(static_cast<uint64_t>(m_nSent)) < 0) {
      tbdprintf(TB_ERROR, "%s::Start: jobid: %s failed re-sync file seek\n", TraceName(), jobId.c_str());
      m_result = jrCouldNotStart;
      code = rcIOError;
    }
  } else if (IsTicketResult(code)) {
    stillWorking = true;
  } else {
    m_result = jrCouldNotStart;
  }
  m_request.Clear();
  return code;
}

int32_t CFileUpload::SendChunk(bool& moreToSend) {
  moreToSend = false;
  if (!m_file) return rcOk;
  if (m_nSent > 0 && m_nSent == m_nToSend) return rcOk;
  const std::string jobId = JobIdText();

  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtTransferChunkResponse) {
    if (!PrepareChunk(0)) return rcIOError;
    m_request.Set(m_chunkMessage.get(), mtTransferChunkResponse, [this](CMessage* m) { FillTicket(m); });
    m_chunkTimer->Start();
  }

  m_streamFailed = false;
  const bool wasSent = m_request.IsSent();
  moreToSend = m_request.Step();
  int32_t code = rcOk;
  if (moreToSend) {
    if (m_streamFailed) {
      tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s fatal stream error\n", jobId.c_str());
      code = rcIOError;
      moreToSend = false;
    } else {
      code = m_request.PendingCode();
      // A chunk that went out in part, or whose answer is in doubt, is streamed again from its
      // start. The file goes back even when nothing was counted as streamed: a write that failed
      // has already taken its bytes from the file.
      if (m_file->Seek(static_cast<uint64_t>(m_nSent)) < 0) {
        tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s failed partial send file seek\n", jobId.c_str());
        code = rcIOError;
        moreToSend = false;
      }
      m_chunkStreamed = 0;
    }
  } else {
    CMessage* reply = m_request.GetExpectedReply();
    if (!reply) {
      code = rcNetworkError;
      moreToSend = true;
    } else {
      const auto* answer = static_cast<CTransferChunkResponse*>(reply);
      m_nSent += m_chunkStreamed;
      switch (answer->GetResult()) {
        case rcOk:
          // The chunk was taken either way; the flag asks for a new ticket.
          code = answer->GetStorageUnavailable() ? rcTicketExpired : rcOk;
          moreToSend = m_nSent < m_nToSend || code != rcOk;
          if (!wasSent && m_chunkLength == m_chunkSize) {
            const uint32_t elapsed = m_chunkTimer->GetElapsed();
            if (elapsed <= kMaxChunkSampleUs) m_chunkTimes.Add(elapsed);
          }
          break;
        case rcUnknownTransfer:
          moreToSend = true;
          code = rcUnknownTransfer;
          break;
        case rcChunkOffsetWrong: {
          const int64_t offset = answer->GetExpectedOffset();
          tbdprintf(TB_INFO, "CFileUpload::SendChunk: jobid: %s re-syncing to offset: %" PRId64 "\n", jobId.c_str(),
                    offset);
          m_nSent = offset;
          if (offset < 0 || offset > m_nToSend) {
            tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s server re-sync offset invalid: %" PRId64 "\n",
                      jobId.c_str(), offset);
            code = rcIOError;
          } else if (m_file->Seek(static_cast<uint64_t>(offset)) < 0) {
            tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s failed re-sync file seek\n", jobId.c_str());
            code = rcIOError;
          } else {
            moreToSend = true;
          }
          break;
        }
        default:
          code = answer->GetResult();
          tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s failed code %d\n", jobId.c_str(), code);
          break;
      }
      m_request.Clear();
    }
  }
  if (!moreToSend) {
    m_request.Clear();
    m_chunkMessage.reset();
  }
  return code;
}

bool CFileUpload::PrepareChunk(int32_t waitMs) {
  if (!m_chunkMessage) {
    m_chunkMessage.reset(new CTransferChunk(GetTicket(), m_xferId, m_nSent, this, waitMs));
  } else {
    m_chunkMessage->SetTransferId(m_xferId);
    m_chunkMessage->SetOffset(m_nSent);
    m_chunkMessage->SetPacingDelay(waitMs);
  }
  m_chunkLength = std::min<int64_t>(m_chunkSize, m_nToSend - m_nSent);
  if (m_chunkLength < 1) {
    tbdprintf(TB_ERROR, "%s::SendChunk: jobid: %s state is hosed: nsent: %" PRId64 " ntosend: %" PRId64 "\n",
              TraceName(), JobIdText().c_str(), m_nSent, m_nToSend);
    return false;
  }
  m_chunkStreamed = 0;
  return true;
}

int CFileUpload::StreamItem(Brellix_CppComm::CStreamBase& stream) { return WriteChunkItem(stream, kJobBlockSize, 0); }

int CFileUpload::WriteChunkItem(Brellix_CppComm::CStreamBase& stream, int64_t readUnit, uint32_t pauseMs) {
  if (!m_file || m_chunkLength <= 0) {
    m_streamFailed = true;
    return 0;
  }
  if (stream.WriteInt64(m_chunkLength) != 0) return 0;
  int64_t written = 0;
  while (written < m_chunkLength) {
    const uint8_t* data = nullptr;
    const int64_t n = m_file->Read(static_cast<uint64_t>(std::min<int64_t>(readUnit, m_chunkLength - written)), &data);
    if (n <= 0) {
      // A read error, or the file ended before the chunk: the item cannot be written whole.
      // The second generation leaves it to SendChunk's trace.
      if (m_generation != 2) {
        tbdprintf(TB_ERROR, "CFileUpload::StreamItem jobid: %s failed file read: %s\n", JobIdText().c_str(),
                  n < 0 ? "read error" : "end of file");
      }
      m_streamFailed = true;
      return 0;
    }
    if (stream.WriteBytes(static_cast<size_t>(n), data) != 0) return 0;
    written += n;
    m_chunkStreamed += n;
    if (pauseMs != 0 && m_chunkStreamed < m_chunkLength) qb::platform::SleepMs(pauseMs);
  }
  return written == m_chunkLength ? 1 : 0;
}

int32_t CFileUpload::Finish(bool cancel, bool& moreToDo, int32_t hashType, const uint32_t* hash) {
  moreToDo = false;
  if (!m_sentStart) return cancel ? rcTransferCancelled : rcOk;
  const std::string jobId = JobIdText();
  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtFinishTransferResponse) {
    // A cancel carries no hash: the data is not complete.
    const bool withHash = hash && !cancel;
    const CFileHash bytes = CrcToHash(withHash ? *hash : 0);
    CRefPtr<CFinishTransfer> finish(new CFinishTransfer(GetTicket(), m_xferId, cancel ? 1 : 0, hashType,
                                                        withHash ? bytes.data() : nullptr, withHash ? bytes.size() : 0));
    m_request.Set(finish.get(), mtFinishTransferResponse, [this](CMessage* m) { FillTicket(m); });
  }
  moreToDo = m_request.Step();
  if (moreToDo) return m_request.PendingCode();

  CMessage* reply = m_request.GetExpectedReply();
  if (!reply) {
    moreToDo = true;
    return rcNetworkError;
  }
  const auto* response = static_cast<CFinishTransferResponse*>(reply);
  int32_t code = response->GetResult();
  switch (code) {
    case rcOk:
      m_result = jrCompletedOk;
      break;
    case rcTransferCancelled:
      m_result = jrCancelled;
      break;
    case rcFinishOffsetWrong: {
      const int64_t offset = response->GetOffset();
      tbdprintf(TB_INFO, "%s::Finish: jobid: %s re-syncing to offset: %" PRId64 "\n", TraceName(), jobId.c_str(),
                offset);
      if (!m_file) {
        tbdprintf(TB_ERROR, "%s::Finish: no m_file?\n", TraceName());
        code = rcInternal;
        m_result = jrFailed;
      } else if (offset < 0 || offset > m_nToSend) {
        tbdprintf(TB_ERROR, "%s::Finish: jobid: %s failed.  Server FinishOffset bigger than m_nToSend.\n", TraceName(),
                  jobId.c_str());
        code = rcUnknown;
        m_result = jrFailed;
      } else {
        m_nSent = offset;
        if (m_file->Seek(static_cast<uint64_t>(offset)) < 0) {
          tbdprintf(TB_ERROR, "%s::Finish: jobid: %s failed re-sync file seek\n", TraceName(), jobId.c_str());
          code = rcIOError;
          m_result = jrFailed;
        } else {
          moreToDo = true;
        }
      }
      break;
    }
    case rcTransferStillFinishing:
      // The second generation takes it as any other failure.
      if (m_generation == 2) {
        Fail(code, jobId);
        break;
      }
      tbdprintf(TB_INFO, "CFileUpload::Finish: jobid: %s still finishing\n", jobId.c_str());
      moreToDo = true;
      break;
    case rcUnknownTransfer:
    case rcTicketExpired:
    case rcTicketUnknown:
    case rcTicketIpMismatch:
      moreToDo = true;
      break;
    default: Fail(code, jobId); break;
  }
  m_request.Clear();
  return code;
}

int32_t CFileUpload::Complete(bool& more) {
  more = false;
  if (m_xferId.empty()) return rcOk;
  if (m_request.IsEmpty() || m_request.GetRequest()->GetType() != mtTransferComplete) {
    CRefPtr<CTransferComplete> complete(new CTransferComplete(GetTicket(), m_xferId));
    m_request.SetOneWay(complete.get());
  }
  m_request.Step();
  return rcOk;
}

int32_t CFileUpload::ReStart(const std::string& sectorPath) {
  if (!m_client || !m_messenger) return rcInternal;
  const std::string jobId = JobIdText();
  tbdprintf(TB_INFO, "%s::Restart jobid: %s xferid: %s %" PRId64 " of %" PRId64 " sent.\n", TraceName(), jobId.c_str(),
            m_xferId.c_str(), m_nSent, m_nToSend);
  if (m_file) {
    tbdprintf(TB_INFO, "%s::Restart jobid: %s, never exited\n", TraceName(), jobId.c_str());
    return rcOk;
  }
  if (m_xferId.empty()) {
    tbdprintf(TB_INFO, "%s::ReStart: jobid: %s start never called\n", TraceName(), jobId.c_str());
    return rcOk;
  }
  int error = 0;
  if (!OpenFile(sectorPath, error)) {
    tbdprintf(TB_ERROR, "%s::ReStart: jobid: %s can't open file err: %d\n", TraceName(), jobId.c_str(), error);
    return rcIOError;
  }
  const int64_t length = m_file->GetLength();
  if (length <= 0) {
    tbdprintf(TB_ERROR, "%s::ReStart: jobid: %s can't stat file\n", TraceName(), jobId.c_str());
    m_file.reset();
    return rcIOError;
  }
  if (length != m_nToSend) {
    tbdprintf(TB_ERROR, "%s::ReStart: jobid: %s upload size mismatch\n", TraceName(), jobId.c_str());
    m_file.reset();
    return rcUnknown;
  }
  if (m_nSent > m_nToSend || m_nSent < 0) {
    tbdprintf(TB_ERROR, "%s::ReStart: jobid: %s m_nSent out of bounds\n", TraceName(), jobId.c_str());
    m_file.reset();
    return rcUnknown;
  }
  if (m_nSent > 0 && m_file->Seek(static_cast<uint64_t>(m_nSent)) < 0) {
    tbdprintf(TB_ERROR, "%s::ReStart: jobid: %s failed file seek\n", TraceName(), jobId.c_str());
    m_file.reset();
    return rcUnknown;
  }
  return rcOk;
}

void CFileUpload::Fail(int32_t code, const std::string& jobId) {
  m_result = jrFailed;
  tbdprintf(TB_ERROR, "%s::Finish: jobid: %s failed on server side: %d\n", TraceName(), jobId.c_str(), code);
}

void CFileUpload::Serialize(CJobFileWriter& file) const {
  file.WriteString("serverid", m_xferId);
  file.WriteInt("type", m_type);
  file.WriteInt("chunksize", m_chunkSize);
  file.WriteInt64("version", m_version);
  file.WriteInt("compression", m_compression);
  file.WriteInt("isfull", m_isFull ? 1 : 0);
  file.WriteInt("verscheme", m_versionScheme);
  file.WriteString("origpath", m_origPath);
  file.WriteString("path", m_path);
  file.WriteInt("sentstart", m_sentStart ? 1 : 0);
  file.WriteInt64("nsent", m_nSent);
  file.WriteInt64("ntosend", m_nToSend);
  file.WriteString("cookie", m_cookie);
  file.WriteInt("result", m_result);
}

bool CFileUpload::Deserialize(CJobFileReader& file) {
  int32_t isFull = 0;
  int32_t sentStart = 0;
  if (!file.ReadString(m_xferId) || !file.ReadInt(m_type) || !file.ReadInt(m_chunkSize) ||
      !file.ReadInt64(m_version) || !file.ReadInt(m_compression) || !file.ReadInt(isFull) ||
      !file.ReadInt(m_versionScheme) || !file.ReadString(m_origPath) || !file.ReadString(m_path) ||
      !file.ReadInt(sentStart) || !file.ReadInt64(m_nSent) || !file.ReadInt64(m_nToSend) ||
      !file.ReadString(m_cookie) || !file.ReadInt(m_result)) {
    return false;
  }
  if (m_chunkSize <= 0) m_chunkSize = kUploadChunkSize;
  m_isFull = isFull == 1;
  m_sentStart = sentStart == 1;
  return true;
}

void CFileUpload::Reattach(CBackupClient* client, Brellix_CppComm::CMessenger* messenger, const GUID& jobId,
                           int64_t lastWriteTime) {
  m_client = client;
  m_messenger = messenger;
  m_jobId = jobId;
  m_lastWriteTime = lastWriteTime;
  m_request.Attach(messenger);
}

}  // namespace QuilletBackup_Client
