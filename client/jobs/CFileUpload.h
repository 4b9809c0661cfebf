// One prepared local file sent to the storage server as one server transfer: StartTransfer
// opens (or resumes) it at the offset the server names, the file goes out in chunks, each
// answered on its own and in order (the server may move the position with codes 31 and 34),
// FinishTransfer closes it with the CRC-32 of what was sent and TransferComplete confirms the
// end. Chunks go out ahead of their answers within a window that starts at one chunk, grows
// with every chunk taken up to kChunkWindowBytes and falls back to one after a refusal or a
// lost connection, so a round trip costs what the network costs; unpaced, a step wakes once
// for half a window of answers. Its position is written into the job file, so a transfer
// survives a stop or a restart of the service and resumes where the server is.
// CFileUpload2 derives from it and sends its chunks without waiting for their answers.
// Owned by its job and used on the job thread only; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/comm/ItemStreams.h"
#include "client/jobs/CRequestState.h"
#include "client/jobs/CSampleRing.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/JobGuid.h"
#include "common/CBaseRefCountObj.h"
#include "common/CPerfTimer.h"

namespace Brellix_CppComm {
class CMessenger;
}

namespace QuilletBackup_Client {

class CJobBackupClient;
class CJobFileReader;
class CJobFileWriter;
class CTransferChunk;
class CTransferChunkResponse;

// Bytes per chunk of an upload.
constexpr int32_t kUploadChunkSize = 32768;
// Most bytes of chunks sent and not yet answered.
constexpr int64_t kChunkWindowBytes = 1 << 20;

class CFileUpload : public Brellix_CppComm::CItemStreamer {
 public:
  // What describes the upload and the file it comes from.
  struct Source {
    std::string originalPath;  // the backed-up file
    std::string path;          // the file to send
    int32_t type = 0;          // JobType
    int32_t versionScheme = 2;
    int64_t lastWriteTime = 0;
    int64_t version = 0;
    std::string owner;
    int32_t attributes = 0;
    int64_t originalSize = 0;
    int32_t compression = 1;
    bool isFull = false;
    // The data to send when it is held in memory (a small file's); path is then empty.
    std::shared_ptr<const std::string> bytes;
    // The file to send already open for reading (one read in place), or -1: the upload reads
    // it through a descriptor of its own, whatever path names by now. Not kept in the job file.
    int heldFile = -1;
  };

  // An empty upload that a job file fills (Deserialize, the setters, Reattach).
  CFileUpload();
  // client and messenger are not owned; a chunk size of 0 or less means kUploadChunkSize.
  CFileUpload(CJobBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger,
              const GUID& jobId, int32_t chunkSize);
  ~CFileUpload() override;
  CFileUpload(const CFileUpload&) = delete;
  CFileUpload& operator=(const CFileUpload&) = delete;

  // Opens the file when needed, sends StartTransfer and takes its reply; stillWorking asks
  // for another call (a reply still awaited, a ticket being renewed). sectorPath names the
  // file system the read buffer is aligned for. The hashes are CRC-32 values (type 0).
  int32_t Start(bool& stillWorking, const std::string& sectorPath, int32_t hashType, uint32_t hash,
                int32_t originalHashType, uint32_t originalHash);
  // Sends chunks up to the window, then waits one slice for an answer and takes the answers
  // that have come (SetBatchAnswers), or the oldest one; moreToSend asks for another call.
  int32_t SendChunk(bool& moreToSend);
  // Writes the current chunk as the "chunk" item of the TransferChunk being written.
  int StreamItem(Brellix_CppComm::CStreamBase& stream) override;
  // Sends FinishTransfer (with the data's CRC-32 unless hash is null or it cancels) and takes its reply;
  // moreToDo asks for another call (reply awaited, chunks to send again, server still busy).
  int32_t Finish(bool cancel, bool& moreToDo, int32_t hashType, const uint32_t* hash);
  // Sends TransferComplete; returns 0 and more is always false.
  int32_t Complete(bool& more);
  // Where the TransferComplete sent last went out (order 0 when none was).
  Brellix_CppComm::CHandOver GetCompleteHandOver() const;
  // Reopens the file of a stopped or loaded transfer at the bytes sent.
  int32_t ReStart(const std::string& sectorPath);

  // Bytes sent of bytes to send, in whole percent (0 when there is nothing to send).
  int32_t GetPercent() const;
  int64_t GetNToSend() const { return m_nToSend; }
  int64_t GetNSent() const { return m_nSent; }
  const std::string& GetXferId() const { return m_xferId; }
  int32_t GetResult() const { return m_result; }
  const std::string& GetPath() const { return m_path; }
  // The client's current ticket; "test ticket" without a client.
  std::string GetTicket() const;
  // Round trips of the last full chunks (of the last chunk answers in the second
  // generation), in microseconds.
  const CSampleRing& GetAckTimes() const { return m_chunkTimes; }

  void Serialize(CJobFileWriter& file) const;
  bool Deserialize(CJobFileReader& file);
  void SetOwner(const std::string& owner) { m_owner = owner; }
  void SetAttributes(int32_t attributes) { m_attributes = attributes; }
  void SetOrigSize(int64_t size) { m_origSize = size; }
  // The file to send moved (a new snapshot of the same file).
  void SetPath(const std::string& path) { m_path = path; }
  void Reattach(CJobBackupClient* client, Brellix_CppComm::CMessenger* messenger, const GUID& jobId,
                int64_t lastWriteTime);
  // How long one call waits for a reply, and the clock of the chunk round trips.
  void SetRequestWaitMs(int ms) {
    m_request.SetWaitMs(ms);
    m_replyWaitMs = ms;
  }
  // Chunks sent and not yet answered.
  size_t GetChunksInFlight() const { return m_inFlight.size(); }
  // Whether a step takes every answer that has come (an upload that no pause follows), or
  // one (a paced upload).
  void SetBatchAnswers(bool batch) { m_batchAnswers = batch; }
  void SetPerfClock(CPerfTimerMgr& clock) { m_chunkTimer = std::make_unique<CPerfTimer>(clock); }

 protected:
  // The second generation (CFileUpload2) names itself in its traces, offers no hashes at the
  // start and treats "still finishing" as a failure.
  explicit CFileUpload(int generation);
  CFileUpload(int generation, CJobBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger,
              const GUID& jobId, int32_t chunkSize);

  // The class named in trace lines.
  const char* TraceName() const { return m_generation == 2 ? "CFileUpload2" : "CFileUpload"; }
  bool OpenFile(const std::string& sectorPath, int& error);
  void FillTicket(Brellix_CppComm::CMessage* request) const;
  const std::string& JobIdText() const { return m_jobIdText; }
  // Points message (made when null, else reused) at the chunk at offset, carrying waitMs, and
  // sets the chunk's length; false when the position leaves nothing to send.
  bool PrepareChunk(CRefPtr<CTransferChunk>& message, int64_t offset, int32_t waitMs);
  // The chunk item: its 64-bit length, then m_chunkLength bytes from the file's current
  // position, read readUnit bytes at a time with a sleep of pauseMs between two reads.
  int WriteChunkItem(Brellix_CppComm::CStreamBase& stream, int64_t readUnit, uint32_t pauseMs);
  // The server failed the finish with code.
  void Fail(int32_t code, const std::string& jobId);

  // A chunk sent and not yet answered.
  struct InFlightChunk {
    CRefPtr<CTransferChunk> message;
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t connection = 0;  // the messenger's connection number at the send
    int waits = 0;
    CRefPtr<Brellix_CppComm::CMessage> answer;  // taken before the answers ahead of it
  };
  // Sends the chunk at m_sendPos; a messaging result.
  int SendNextChunk();
  // Takes the answer to the oldest chunk in flight into account; the step's code.
  int32_t TakeChunkAnswer(const InFlightChunk& chunk, const CTransferChunkResponse& answer, bool& moreToSend);
  // Forgets every chunk in flight (their answers are dropped); the next chunk goes out from
  // the server's position, bytes sent.
  void ForgetInFlight();
  // ForgetInFlight, then moves the file to bytes sent; false (traced as the owner's step) when
  // the seek failed.
  bool ResetWindow(const char* owner = "CFileUpload", const char* step = "SendChunk");
  // SendChunk's work, between the chunk timer's resume and pause.
  int32_t SendChunkStep(bool& moreToSend);

  int m_generation = 1;
  CJobBackupClient* m_client = nullptr;
  std::string m_xferId;
  std::string m_cookie;
  int32_t m_type = 0;
  int32_t m_chunkSize = kUploadChunkSize;
  int64_t m_chunkLength = 0;
  int64_t m_chunkStreamed = 0;
  std::unique_ptr<CUnbufferedFile> m_file;
  int64_t m_lastWriteTime = 0;
  int64_t m_version = 0;
  std::string m_owner;
  int32_t m_attributes = 0;
  int64_t m_origSize = 0;
  int32_t m_compression = 1;
  bool m_sentStart = false;
  CRefPtr<CTransferChunk> m_chunkMessage;  // the second generation's one chunk message
  bool m_isFull = false;
  GUID m_jobId{};
  std::string m_jobIdText;  // m_jobId as text
  int32_t m_versionScheme = 2;
  int32_t m_result = 0;
  std::string m_origPath;
  std::string m_path;
  std::shared_ptr<const std::string> m_bytes;  // the data when held in memory
  qb::platform::FileHandle m_held;              // the file to send when it was held open
  Brellix_CppComm::CMessenger* m_messenger = nullptr;
  int64_t m_nSent = 0;
  int64_t m_nToSend = 0;
  CRequestState m_request;
  CSampleRing m_chunkTimes{kChunkRingSize};
  std::unique_ptr<CPerfTimer> m_chunkTimer = std::make_unique<CPerfTimer>();
  bool m_streamFailed = false;
  // Chunks in flight (first generation), oldest first; their messages are reused afterwards.
  std::deque<InFlightChunk> m_inFlight;
  std::vector<CRefPtr<CTransferChunk>> m_spareChunks;
  int64_t m_sendPos = 0;      // offset of the next chunk to send
  size_t m_window = 1;        // chunks that may be in flight now
  bool m_resyncing = false;   // a chunk was refused: no new sends until the others are answered
  bool m_batchAnswers = false;
  bool m_chunkTimerHeld = false;  // paused between the steps of a paced upload
  int m_replyWaitMs = CRequestState::kDefaultWaitMs;
};

}  // namespace QuilletBackup_Client
