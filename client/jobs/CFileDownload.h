// One stored version of a backed-up file fetched from the storage server into a local
// temporary file, so that a restore can stop and resume, or, for a small file, into bytes held
// in memory (HoldInMemory), which a restart of the process does not keep: Start opens the
// server transfer (StartTransfer, type Restore) and learns the size, compression and hashes
// of the stored data; DoAChunk asks for chunks (GetChunk) ahead of their answers (Chunk, 1010, each under
// its request's id), whose items the connection's read thread hands to ReceiveChunk in
// order; Finish closes the transfer (FinishTransfer). Chunks are asked for within a window
// that starts at one chunk, grows with every chunk that arrives up to kChunkWindowBytes and
// falls back to one when an answer brings nothing or the connection is lost; a paced
// download (SetWindowed false) keeps one. Data is written only at the offset expected and
// never beyond the size the server announced. The position is saved in the job file; after
// a restart the download goes on from the temporary file's length (one held in memory names
// no file there and starts again).
// Start, DoAChunk, Finish and ReStart run on the job thread, ReceiveChunk on the connection's
// read thread; the counters and the file are guarded by the download's lock, so the getters
// are safe from any thread. Reference counted: a chunk being read keeps it alive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client/jobs/CChunkReceiver.h"
#include "client/jobs/CRequestState.h"
#include "client/jobs/CSampleRing.h"
#include "client/jobs/JobGuid.h"
#include "common/CPerfTimer.h"
#include "platform/File.h"

namespace Brellix_CppComm {
class CMessenger;
}

namespace QuilletBackup_Client {

class CJobBackupClient;
class CJobFileReader;
class CJobFileWriter;

// Bytes asked for per chunk of a download.
constexpr int32_t kDownloadChunkSize = 32768;

class CFileDownload : public CChunkReceiver {
 public:
  // An empty download that a job file fills (Deserialize, then Reattach): type Restore.
  CFileDownload();
  // owner and messenger are not owned; owner may be null (ticket "test ticket"). A chunk
  // size of 0 or less means kDownloadChunkSize. path is the temporary file, which exists.
  CFileDownload(CJobBackupClient* owner, const std::string& sourcePath, const std::string& path, int32_t type,
                int64_t version, Brellix_CppComm::CMessenger* messenger, const GUID& jobId, int32_t chunkSize);
  ~CFileDownload() override;

  // Before Start: the data is received into bytes held in memory, and no file is opened.
  void HoldInMemory();
  bool IsHeldInMemory() const;
  // Before any chunk arrived: the data goes into the temporary file at path (which exists)
  // instead of memory. False when the file cannot be opened.
  bool UseFile(const std::string& path);
  // The data received so far when held in memory, else null. The download appends to it until
  // it is finished.
  std::shared_ptr<const std::string> GetBytes() const;

  // Opens the temporary file, sends StartTransfer and takes its reply; more asks for another
  // call (reply awaited, a ticket being renewed, the server still starting). A result code.
  // A version the server does not hold under the path is asked for once more under the
  // path's earlier form (CLineText), where a name with "%" was stored before, when that form
  // fits the wire and the form was not chosen (AskUnderForm). A form that does not fit is
  // never sent: BadPath.
  int32_t Start(bool& more);
  // Asks for the version under the path's earlier form, or its current form, and under that
  // form only: a version's number names it under one form.
  void AskUnderForm(bool earlierForm) {
    m_earlierPathForm = earlierForm;
    m_formChosen = true;
  }
  // Asks for chunks up to the window, waits one slice for the oldest answer and takes every
  // answer that has come; more asks for another call. 22 (Finished) once everything has
  // arrived; 7 without an open file or a started transfer; 21 when the stream broke or the
  // server sent more than it announced.
  int32_t DoAChunk(bool& more);
  // Whether several chunks may be asked for at once (a paced download asks for one).
  void SetWindowed(bool windowed) { m_windowed = windowed; }
  // Chunks asked for and not yet answered.
  size_t GetChunksInFlight() const { return m_inFlight.size(); }
  // Sends FinishTransfer (cancel 1 abandons the transfer) and takes its reply; more asks for
  // another call. The file is closed once no more calls are asked for.
  int32_t Finish(bool& more, int32_t cancel);
  // Reads the chunk item of a Chunk reply for this transfer (read thread).
  int ReceiveChunk(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                   int64_t& bytes) override;
  // Reopens the temporary file of a loaded transfer at its length: 0, or an error code.
  int32_t ReStart();

  // Received of to receive, in whole percent (0 while nothing is announced).
  int32_t GetPercent() const;
  bool HasData() const;
  int64_t GetNToRecv() const;
  int64_t GetNRecv() const;
  std::string GetXferId() const;
  // The client's current ticket; "test ticket" without a client.
  std::string GetTicket() const;
  const std::string& GetPath() const { return m_path; }
  int32_t GetCompression() const { return m_compression; }
  int32_t GetHashType() const { return m_hashType; }
  // CRC-32 of the stored data, and the hash the version is listed by.
  uint32_t GetHash() const { return m_hash; }
  uint32_t GetOrigHash() const { return m_origHash; }
  bool IsLatest() const { return m_isLatest; }
  // Starts in a row that were sent and never answered (their connection failed first).
  int GetStartsLost() const { return m_request.GetLostCount(); }
  // Job result values: CouldNotStart, Running, Cancelled, Failed, CompletedOk.
  int32_t GetResult() const { return m_result; }
  // Round trips of the last chunks, in microseconds.
  const CSampleRing& GetChunkTimes() const { return m_chunkTimes; }

  // The job-file lines, read back as far as the job file's version wrote them.
  void Serialize(CJobFileWriter& file) const;
  bool Deserialize(CJobFileReader& file, int32_t version);
  void Reattach(CJobBackupClient* owner, Brellix_CppComm::CMessenger* messenger, const GUID& jobId);
  // How long one call waits for a reply, and the clock of the chunk round trips.
  void SetRequestWaitMs(int ms) {
    m_request.SetWaitMs(ms);
    m_replyWaitMs = ms;
  }
  void SetPerfClock(CPerfTimerMgr& clock) { m_roundTrip = std::make_unique<CPerfTimer>(clock); }

 private:
  // A chunk asked for and not yet answered.
  struct InFlightChunk {
    CRefPtr<Brellix_CppComm::CMessage> request;
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t connection = 0;  // the messenger's connection number at the send
    int waits = 0;
  };

  void FillTicket(Brellix_CppComm::CMessage* request) const;
  // The bytes of the source path's form on the wire (earlier form or not).
  size_t PathFormBytes(bool earlierForm) const;
  // True, with a trace, when the earlier form does not fit the wire: it is not asked for.
  bool EarlierFormTooLong(const std::string& jobId) const;
  // Opens the temporary file for reading and writing, never creating it; one held in memory
  // takes its bytes (emptied when empty is set).
  bool OpenFile(bool empty);
  // Whether the data has a place to go, and closing it (bytes in memory stay for the reader).
  bool IsOpenLocked() const { return m_file.IsOpen() || m_memoryOpen; }
  void CloseLocked();
  // Asks for the chunk at m_askPos; a messaging result.
  int AskNextChunk(const std::string& xferId, int64_t toReceive);
  // Asks for chunks until the window is full; 0, or the code of a failed send (the window
  // is then forgotten).
  int32_t AskUpToTheWindow(const std::string& xferId, int64_t toReceive);
  // Takes the answer to the oldest chunk in flight; the step's code, with more.
  int32_t TakeChunkAnswer(Brellix_CppComm::CMessage* reply, bool& more);
  // Forgets every chunk in flight (their answers are dropped): the next ask starts again at
  // the bytes received, with a window of one.
  void ForgetInFlight();
  const std::string& JobIdText() const { return m_jobIdText; }

  CJobBackupClient* m_owner = nullptr;
  bool m_sentStart = false;
  CRequestState m_request;
  int32_t m_type = 2;
  int32_t m_chunkSize = kDownloadChunkSize;
  int64_t m_version = 0;
  int32_t m_compression = 0;
  GUID m_jobId{};
  std::string m_jobIdText;  // m_jobId as text
  int32_t m_result = 0;
  std::string m_sourcePath;
  bool m_earlierPathForm = false;  // m_sourcePath is asked for in its earlier form
  bool m_formChosen = false;       // and in that form only
  std::string m_path;
  Brellix_CppComm::CMessenger* m_messenger = nullptr;
  int32_t m_hashType = 0;
  uint32_t m_hash = 0;
  uint32_t m_origHash = 0;
  bool m_isLatest = false;
  CSampleRing m_chunkTimes{kChunkRingSize};
  std::unique_ptr<CPerfTimer> m_roundTrip = std::make_unique<CPerfTimer>();
  int m_idleReplies = 0;  // chunk answers in a row that brought nothing
  std::deque<InFlightChunk> m_inFlight;  // oldest first
  int64_t m_askPos = 0;    // offset of the next chunk to ask for
  size_t m_window = 1;     // chunks that may be in flight now
  bool m_windowed = true;
  int m_replyWaitMs = CRequestState::kDefaultWaitMs;

  mutable std::mutex m_lock;
  // Guarded by m_lock:
  qb::platform::FileHandle m_file;
  std::shared_ptr<std::string> m_bytes;  // the data when held in memory
  bool m_memoryOpen = false;
  std::string m_xferId;
  int64_t m_received = 0;
  int64_t m_toReceive = 0;
  bool m_streamFailed = false;
  bool m_refused = false;  // a chunk went beyond the announced size or could not be written
};

}  // namespace QuilletBackup_Client
