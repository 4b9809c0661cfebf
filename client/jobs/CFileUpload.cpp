/*
 * Sends one file, or bytes held in memory, to the storage server as a transfer that can stop and
 * resume. Start opens the data and takes the server's start offset, SendChunk keeps a window of
 * chunks in flight and takes their answers in order, Finish closes the transfer or goes back to an
 * earlier offset, and Complete sends a one-way message. Steps are called again while their bool
 * asks for it. m_nSent is the confirmed position and m_sendPos runs ahead of it; after a lost
 * answer, sending starts again at m_nSent. That position is also what Serialize saves and ReStart
 * resumes from.
 */
#include "client/jobs/CFileUpload.h"

#include <algorithm>
#include <cinttypes>

#include "client/comm/CMessenger.h"
#include "client/comm/CStreamBase.h"
#include "client/comm/CommResults.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/StepRetry.h"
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

// Generation 2 sends no hashes with Start and takes a still-finishing answer in Finish as a
// failure.
CFileUpload::CFileUpload(int generation) : m_generation(generation) {}

CFileUpload::CFileUpload(CJobBackupClient* client, const Source& source, Brellix_CppComm::CMessenger* messenger,
                         const GUID& jobId, int32_t chunkSize)
    : CFileUpload(1, client, source, messenger, jobId, chunkSize) {}

// A held descriptor is duplicated, so the upload closes its own copy and not the one in source. A
// negative heldFile means there is none.
CFileUpload::CFileUpload(int generation, CJobBackupClient* client, const Source& source,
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
      m_jobIdText(GuidToString(jobId)),
      m_versionScheme(source.versionScheme),
      m_origPath(source.originalPath),
      m_path(source.path),
      m_bytes(source.bytes),
      m_held(source.heldFile >= 0 ? qb::platform::DuplicateFile(source.heldFile) : qb::platform::FileHandle()),
      m_messenger(messenger),
      m_request(messenger) {}

// Handlers of unanswered chunks are dropped here, because their messages refer back to this
// object. With chunks in flight the messenger is still called, so it has to outlive the upload.
CFileUpload::~CFileUpload() {
  m_file.reset();
  m_request.Clear();
  ForgetInFlight();
}

std::string CFileUpload::GetTicket() const { return m_client ? m_client->GetBrokerTicket() : "test ticket"; }

// Given to m_request as a callback and called for each chunk, reused messages included, so that
// they go out with the current ticket. The cast is unchecked: pass only messages derived from
// CTicketMessage.
void CFileUpload::FillTicket(CMessage* request) const {
  static_cast<CTicketMessage*>(request)->SetTicket(GetTicket());
}

// The fraction is cut off, not rounded: 2 of 3 bytes gives 66.
int32_t CFileUpload::GetPercent() const {
  if (m_nToSend == 0) return 0;
  return static_cast<int32_t>(static_cast<double>(m_nSent) / static_cast<double>(m_nToSend) * 100.0);
}

// Bytes in memory come first, then the held descriptor, then the path. On failure m_file is null
// again, because Start and ReStart take a non-null m_file for an open one.
bool CFileUpload::OpenFile(const std::string& sectorPath, int& error) {
  m_file = std::make_unique<CUnbufferedFile>();
  if (m_bytes) {
    m_file->OpenBytes(m_bytes);
    return true;
  }
  if (m_held.IsOpen()) {
    // The file read in place: read as the pipeline read it, never through its path again.
    if (m_file->OpenDuplicate(m_held.Get(), sectorPath, kSequentialReadBuffer, &error)) return true;
    m_file.reset();
    return false;
  }
  // The job has just written the file (its output, its work copy or its snapshot).
  m_file->ReadThroughCache();
  if (m_file->Open(m_path, sectorPath, modeRead | typeBinary, kSequentialReadBuffer, &error)) return true;
  m_file.reset();
  return false;
}

int32_t CFileUpload::Start(bool& stillWorking, const std::string& sectorPath, int32_t hashType, uint32_t hash,
                           int32_t originalHashType, uint32_t originalHash) {
  stillWorking = false;
  const std::string jobId = JobIdText();
  // Only the first call opens the file and zeroes the counters. Repeated calls, while a reply is
  // awaited or after a ticket was renewed, keep the open file and its length.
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
    // An empty file is refused, so a started transfer has at least one byte to send. The length is
    // set back to 0 because GetLength may have returned a negative value.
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

  // A pending StartTransfer is stepped again instead of being built twice; a request left over
  // from another step is replaced. The message carries the transfer id, cookie and position known
  // so far.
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

  // Without a usable reply the start does not count as sent. Finish looks at m_sentStart and would
  // otherwise send FinishTransfer for a transfer that was not confirmed.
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
    } else {
      // An offset equal to the length is accepted: the server then has everything, and
      // SendChunkStep returns rcOk at once with nothing more to send.
      m_nSent = offset;
      if (!ResetWindow(TraceName(), "Start")) {
        m_result = jrCouldNotStart;
        code = rcIOError;
      }
    }
  } else if (IsTicketResult(code)) {
    // The request is cleared below, so the next call builds a new StartTransfer with the ticket of
    // that moment.
    stillWorking = true;
  } else {
    m_result = jrCouldNotStart;
  }
  m_request.Clear();
  return code;
}

int32_t CFileUpload::SendChunk(bool& moreToSend) {
  // A paced upload's chunk times leave out the pauses between its steps: an answer that came
  // during a pause is taken at the next step, and timed with the pause it would lengthen the
  // next pause, and so on up to the cap.
  if (m_chunkTimerHeld) {
    m_chunkTimer->Resume();
    m_chunkTimerHeld = false;
  }
  const int32_t code = SendChunkStep(moreToSend);
  // The clock is held only while a chunk is in flight; with an empty window, SendNextChunk starts
  // it afresh at the next send.
  if (!m_batchAnswers && !m_inFlight.empty()) {
    m_chunkTimer->Pause();
    m_chunkTimerHeld = true;
  }
  return code;
}

// One step fills the window, waits for one answer and then takes the answers that are ready,
// oldest first. moreToSend asks for another step, and it can be true together with an error code
// when the error is one to try again after.
int32_t CFileUpload::SendChunkStep(bool& moreToSend) {
  moreToSend = false;
  if (!m_file || !m_messenger) return rcOk;
  if (m_inFlight.empty() && m_nSent > 0 && m_nSent == m_nToSend) return rcOk;
  const std::string jobId = JobIdText();

  // Answers to chunks sent over a connection that has been closed since can no longer come.
  if (!m_inFlight.empty() && m_inFlight.front().connection != m_messenger->GetConnectionNumber()) {
    tbdprintf(TB_INFO, "CFileUpload::SendChunk: jobid: %s connection closed with %zu chunks in flight\n",
              jobId.c_str(), m_inFlight.size());
    if (!ResetWindow()) return rcIOError;
  }
  while (!m_resyncing && m_inFlight.size() < m_window && m_sendPos < m_nToSend) {
    const int sent = SendNextChunk();
    if (sent == Brellix_CppComm::kMsgOk) continue;
    // A chunk that could not be prepared or read from the file ends the upload step with
    // moreToSend false. The messenger failures below are tried again instead.
    if (m_streamFailed || sent < 0) {
      if (m_streamFailed) tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s fatal stream error\n", jobId.c_str());
      ResetWindow();
      return rcIOError;
    }
    // Everything not yet answered goes out again, from the server's position.
    if (!ResetWindow()) return rcIOError;
    moreToSend = true;
    return sent == Brellix_CppComm::kMsgWriteFailed ? rcCantConnect : rcNetworkError;
  }
  // Nothing is in flight although the window was just filled, so m_sendPos or the re-sync flag is
  // left over. Going back to m_nSent lets the next step send again.
  if (m_inFlight.empty()) {
    if (!ResetWindow()) return rcIOError;
    moreToSend = m_nSent < m_nToSend;
    return rcOk;
  }

  // With a full window and no pacing the step waits for the answer half way along it: the
  // answers come in order, so one wake-up takes half a window of them. A paced upload waits
  // for the oldest and takes one answer a step.
  const size_t inFlight = m_inFlight.size();
  // Example: with 8 chunks in a full window of 8 the step waits for index 4, the fifth oldest;
  // with 3 it waits for the oldest. The reference stays valid until the answer is stored, as
  // nothing is popped before that.
  InFlightChunk& awaited =
      m_batchAnswers && inFlight >= 4 && inFlight >= m_window ? m_inFlight[inFlight / 2] : m_inFlight.front();
  // Counted on the oldest chunk even when a later one is awaited, because the resend limit and the
  // time samples both look at the oldest.
  ++m_inFlight.front().waits;
  int result = Brellix_CppComm::kMsgStreamError;
  CRefPtr<CMessage> reply(m_messenger->WaitForReply(result, awaited.message.get(), m_replyWaitMs));
  if (!reply) {
    moreToSend = true;
    // A timeout below the limit keeps the window, and the same answers are awaited at the next
    // step. At the limit, or when the reply is lost in another way, all unanswered chunks are
    // forgotten and sent again from m_nSent.
    if (result == Brellix_CppComm::kMsgTimeout && m_inFlight.front().waits < kWaitsBeforeResend) return rcTimedOut;
    if (!ResetWindow()) {
      moreToSend = false;
      return rcIOError;
    }
    return StepCodeOfLostReply(result);
  }
  // Kept with its chunk, since the answers of the older chunks have to be taken first.
  awaited.answer = std::move(reply);
  int32_t code = rcOk;
  moreToSend = true;
  while (!m_inFlight.empty()) {
    InFlightChunk& oldest = m_inFlight.front();
    CRefPtr<CMessage> answer = std::move(oldest.answer);
    // Every answer that has come already is taken without a wait; one still to come is
    // waited for at the next step.
    if (!answer) answer.reset(m_messenger->WaitForReply(result, oldest.message.get(), 0));
    if (!answer) break;
    if (answer->GetType() != mtTransferChunkResponse) {
      if (!ResetWindow()) {
        moreToSend = false;
        return rcIOError;
      }
      return rcNetworkError;
    }
    // Taken out of the queue before the answer is handled: TakeChunkAnswer checks whether the
    // queue is empty and may clear it through ResetWindow. The message is kept for reuse
    // afterwards.
    InFlightChunk chunk = std::move(m_inFlight.front());
    m_inFlight.pop_front();
    moreToSend = false;
    code = TakeChunkAnswer(chunk, *static_cast<CTransferChunkResponse*>(answer.get()), moreToSend);
    m_spareChunks.push_back(std::move(chunk.message));
    if (code != rcOk || !moreToSend || !m_batchAnswers) break;
  }
  // Reached on completion and on a final failure. The spare messages are freed; should Finish be
  // sent back to an earlier offset, new ones are made.
  if (!moreToSend) {
    ResetWindow();
    m_spareChunks.clear();
  }
  return code;
}

// Returns a messenger result, or -1 when the chunk could not be prepared. m_chunkLength and
// m_chunkStreamed describe the chunk being streamed, so only one chunk may be prepared and sent at
// a time.
int CFileUpload::SendNextChunk() {
  CRefPtr<CTransferChunk> message;
  if (!m_spareChunks.empty()) {
    message = std::move(m_spareChunks.back());
    m_spareChunks.pop_back();
  }
  const int64_t offset = m_sendPos;
  if (!PrepareChunk(message, offset, 0)) {
    if (message) m_spareChunks.push_back(std::move(message));
    return -1;
  }
  FillTicket(message.get());
  // WriteChunkItem sets this when the file lets it down, which is how SendChunkStep tells a read
  // failure from a connection failure.
  m_streamFailed = false;
  const uint32_t connection = m_messenger->GetConnectionNumber();
  const int rc = m_messenger->SendAsync(message.get(), 1);
  if (rc != Brellix_CppComm::kMsgOk) {
    m_spareChunks.push_back(std::move(message));
    return rc;
  }
  // A chunk's round trip is timed from its send when nothing was in flight, else from the
  // answer before it.
  if (m_inFlight.empty()) m_chunkTimer->Start();
  // The length is stored per chunk because the next PrepareChunk overwrites m_chunkLength.
  // m_sendPos moves only after a successful send; after a failed one the file may have been read
  // further, and ResetWindow seeks it back.
  m_inFlight.push_back(InFlightChunk{std::move(message), offset, m_chunkLength, connection, 0});
  m_sendPos += m_chunkLength;
  return rc;
}

int32_t CFileUpload::TakeChunkAnswer(const InFlightChunk& chunk, const CTransferChunkResponse& answer,
                                     bool& moreToSend) {
  const std::string jobId = JobIdText();
  int32_t code = rcOk;
  switch (answer.GetResult()) {
    case rcOk: {
      // The chunk was taken either way; the flag asks for a new ticket.
      m_nSent = chunk.offset + chunk.length;
      code = answer.GetStorageUnavailable() ? rcTicketExpired : rcOk;
      moreToSend = true;
      // Only a full-size chunk that was waited for exactly once as the oldest is sampled. Chunks
      // taken along in a batch have no waits counted, and their near-zero times would distort the
      // samples.
      if (chunk.waits == 1 && chunk.length == m_chunkSize) {
        const uint32_t elapsed = m_chunkTimer->GetElapsed();
        if (elapsed <= kMaxChunkSampleUs) m_chunkTimes.Add(elapsed);
      }
      m_chunkTimer->Start();
      // The window grows by one chunk per accepted answer. A window of 4 chunks of 32768 counts as
      // 131072 bytes and becomes 5 if that is below kChunkWindowBytes, so the window can pass the
      // limit by less than one chunk.
      if (!m_resyncing && m_window * static_cast<size_t>(m_chunkSize) < static_cast<size_t>(kChunkWindowBytes)) {
        ++m_window;
      }
      break;
    }
    case rcUnknownTransfer:
      moreToSend = true;
      code = rcUnknownTransfer;
      break;
    case rcChunkOffsetWrong: {
      // The chunks sent after this one are answered 31 as well; each answer names where the
      // server is, and the chunks go out again from there once all of them are in.
      const int64_t offset = answer.GetExpectedOffset();
      tbdprintf(TB_INFO, "CFileUpload::SendChunk: jobid: %s re-syncing to offset: %" PRId64 "\n", jobId.c_str(),
                offset);
      if (offset < 0 || offset > m_nToSend) {
        tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s server re-sync offset invalid: %" PRId64 "\n",
                  jobId.c_str(), offset);
        return rcIOError;
      }
      // Example: with chunks at 32768, 65536 and 98304 in flight, a first answer naming offset 0
      // sets m_nSent to 0. The flag stops further sends until the other two answers are in, and
      // then sending starts again at 0.
      m_nSent = offset;
      m_resyncing = true;
      m_window = 1;
      moreToSend = true;
      break;
    }
    // moreToSend stays false, as the caller set it, so a result not handled above ends the upload
    // step.
    default:
      code = answer.GetResult();
      tbdprintf(TB_ERROR, "CFileUpload::SendChunk: jobid: %s failed code %d\n", jobId.c_str(), code);
      return code;
  }
  if (code == rcUnknownTransfer) {
    ResetWindow();
    return code;
  }
  if (m_resyncing && m_inFlight.empty()) {
    m_resyncing = false;
    if (!ResetWindow()) {
      moreToSend = false;
      return rcIOError;
    }
  }
  // An expired ticket asks for another step even when the last chunk was just taken, because code
  // is then not rcOk.
  moreToSend = m_nSent < m_nToSend || !m_inFlight.empty() || code != rcOk;
  return code;
}

// Moves m_sendPos back to the confirmed position but does not touch the file. Code that goes on
// sending has to seek as well, through ResetWindow or as ReStart does; Finish needs no seek
// because it sends no data.
void CFileUpload::ForgetInFlight() {
  for (InFlightChunk& chunk : m_inFlight) {
    if (m_messenger) m_messenger->DropWaitingHandlers(chunk.message.get());
    m_spareChunks.push_back(std::move(chunk.message));
  }
  m_inFlight.clear();
  m_resyncing = false;
  m_window = 1;
  m_sendPos = m_nSent;
  m_chunkStreamed = 0;
}

// Sets the file's read position and m_sendPos to m_nSent together. Chunks are read from wherever
// the file stands, so if the two differed, wrong bytes would go out under a chunk's offset.
// Without an open file there is nothing to seek and the result is true.
bool CFileUpload::ResetWindow(const char* owner, const char* step) {
  ForgetInFlight();
  if (!m_file || m_file->Seek(static_cast<uint64_t>(m_nSent)) >= 0) return true;
  tbdprintf(TB_ERROR, "%s::%s: jobid: %s failed re-sync file seek\n", owner, step, JobIdText().c_str());
  return false;
}

bool CFileUpload::PrepareChunk(CRefPtr<CTransferChunk>& message, int64_t offset, int32_t waitMs) {
  if (!message) {
    message.reset(new CTransferChunk(GetTicket(), m_xferId, offset, this, waitMs));
  } else {
    message->SetTransferId(m_xferId);
    message->SetOffset(offset);
    message->SetPacingDelay(waitMs);
  }
  // The last chunk is shorter: for a file of 100000 bytes and chunks of 32768, the one at offset
  // 98304 has 1696 bytes. An offset at or past the end gives less than 1 and is refused.
  m_chunkLength = std::min<int64_t>(m_chunkSize, m_nToSend - offset);
  if (m_chunkLength < 1) {
    tbdprintf(TB_ERROR, "%s::SendChunk: jobid: %s state is hosed: nsent: %" PRId64 " ntosend: %" PRId64 "\n",
              TraceName(), JobIdText().c_str(), m_nSent, m_nToSend);
    return false;
  }
  m_chunkStreamed = 0;
  return true;
}

// The file's read buffer holds whole chunks: a chunk goes to the stream in one write where the
// buffer allows, so the stream sends it in as few records and system calls as it can.
int CFileUpload::StreamItem(Brellix_CppComm::CStreamBase& stream) { return WriteChunkItem(stream, m_chunkSize, 0); }

// Returns the number of items written, 1 or 0. The length goes out before the data, so a chunk cut
// short cannot be mended on that stream. A failed stream write leaves m_streamFailed unset, and
// the chunk can be sent again.
int CFileUpload::WriteChunkItem(Brellix_CppComm::CStreamBase& stream, int64_t readUnit, uint32_t pauseMs) {
  if (!m_file || m_chunkLength <= 0) {
    m_streamFailed = true;
    return 0;
  }
  if (stream.WriteInt64(m_chunkLength) != 0) return 0;
  int64_t written = 0;
  while (written < m_chunkLength) {
    const uint8_t* data = nullptr;
    // Example: a chunk of 20000 bytes with a readUnit of 8192 is read as 8192, 8192 and 3616
    // bytes. A read may also bring less than asked for, and the loop goes on by what it returned.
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
    // No pause after the last piece, where it would only delay the end of the item.
    if (pauseMs != 0 && m_chunkStreamed < m_chunkLength) qb::platform::SleepMs(pauseMs);
  }
  return written == m_chunkLength ? 1 : 0;
}

// Without a sent start the server has nothing to close, so no message goes out. Otherwise a
// pending FinishTransfer is stepped until its reply is there, and the reply decides whether the
// transfer is done, failed or has to be asked about again.
int32_t CFileUpload::Finish(bool cancel, bool& moreToDo, int32_t hashType, const uint32_t* hash) {
  moreToDo = false;
  if (!m_sentStart) return cancel ? rcTransferCancelled : rcOk;
  const std::string jobId = JobIdText();
  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtFinishTransferResponse) {
    // Answers to chunks still in flight (a cancel) no longer matter.
    ForgetInFlight();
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
        // The server lacks data from this offset on. The position goes back and moreToDo is set
        // while rcFinishOffsetWrong is still returned, so the caller can tell this from a plain
        // repeat of Finish, and SendChunk has bytes to send again.
        m_nSent = offset;
        if (!ResetWindow(TraceName(), "Finish")) {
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
    // m_result is left as it was, since the transfer has not failed yet. The next call builds a
    // new FinishTransfer with the current ticket.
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

// No reply is awaited and the outcome of the step is not reported: rcOk says nothing about
// delivery. Calling it again steps the same message instead of making a second one. Without a
// transfer id there is nothing to complete.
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

// Empty until the TransferComplete message is the current request and has been sent, so another
// step's request is not mistaken for it.
Brellix_CppComm::CHandOver CFileUpload::GetCompleteHandOver() const {
  const Brellix_CppComm::CMessage* request = m_request.GetRequest();
  if (!request || request->GetType() != mtTransferComplete || !m_request.IsSent()) return {};
  return request->GetHandOver();
}

// Meant to follow Deserialize and Reattach, which supply the saved position and the client and
// messenger. An open file means the upload was not interrupted, and an empty transfer id means
// Start still has to run; both return rcOk without opening anything.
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
  // A file of another length is not the one the transfer was started with, and the saved position
  // would not fit it.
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
  // Brings m_sendPos in line with the loaded m_nSent. At position 0 no seek is needed, because the
  // file was just opened.
  ForgetInFlight();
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

// Deserialize reads the values back by order, not by name, so both have to change together. Chunks
// in flight are not saved: after a restart they are sent again from nsent. The last-write time is
// not saved either and returns through Reattach.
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

// A false result can leave some fields already overwritten, so the object is not to be used then.
// A chunk size of 0 or less becomes the default, as in the constructor.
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

// Gives a loaded upload what the job file does not hold. It comes before ReStart, which returns
// rcInternal without a client or a messenger.
void CFileUpload::Reattach(CJobBackupClient* client, Brellix_CppComm::CMessenger* messenger, const GUID& jobId,
                           int64_t lastWriteTime) {
  m_client = client;
  m_messenger = messenger;
  m_jobId = jobId;
  m_jobIdText = GuidToString(jobId);
  m_lastWriteTime = lastWriteTime;
  m_request.Attach(messenger);
}

}  // namespace QuilletBackup_Client
