/*
 * Downloads one file from the server in steps that the caller repeats while they set more: Start
 * opens the target and the transfer, DoAChunk asks for chunks and judges their answers, and Finish
 * ends the transfer and closes the target. The data itself arrives through ReceiveChunk, which
 * writes it and advances m_received under m_lock; DoAChunk reads that count to see what came. The
 * target is either a file or a buffer in memory. Serialize, Deserialize, Reattach and ReStart let
 * a saved download go on from the bytes it already has.
 */
#include "client/jobs/CFileDownload.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "client/comm/CMessenger.h"
#include "client/comm/CStreamBase.h"
#include "client/comm/CommResults.h"
#include "client/comm/ItemStreams.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/StepRetry.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CFinishTransfer.h"
#include "client/protocol/CGetChunk.h"
#include "client/protocol/CStartTransfer.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "platform/DirectIo.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

namespace {

// The pieces in which a chunk item is read and written: a whole chunk, one write.
constexpr size_t kPieceBytes = kDownloadChunkSize;
// A chunk item longer than this is no chunk: the connection is out of step.
constexpr int64_t kMaxChunkItemBytes = int64_t{64} << 20;
// Chunk answers in a row that bring nothing before the download gives up.
constexpr int kMaxIdleReplies = 8;
// Most bytes of chunks asked for and not yet answered.
constexpr int64_t kDownloadWindowBytes = 1 << 20;

}  // namespace

// A download made this way has no owner or messenger; Deserialize can fill its saved fields and
// Reattach supplies the rest.
CFileDownload::CFileDownload() = default;

CFileDownload::CFileDownload(CJobBackupClient* owner, const std::string& sourcePath, const std::string& path,
                             int32_t type, int64_t version, Brellix_CppComm::CMessenger* messenger,
                             const GUID& jobId, int32_t chunkSize)
    : m_owner(owner),
      m_request(messenger),
      m_type(type),
      m_chunkSize(chunkSize > 0 ? chunkSize : kDownloadChunkSize),
      m_version(version),
      m_jobId(jobId),
      m_jobIdText(GuidToString(jobId)),
      m_sourcePath(sourcePath),
      m_path(path),
      m_messenger(messenger) {}

// Requests still in flight have handlers waiting in the messenger; ForgetInFlight drops them
// before the members go away.
CFileDownload::~CFileDownload() {
  m_request.Clear();
  ForgetInFlight();
}

std::string CFileDownload::GetTicket() const { return m_owner ? m_owner->GetBrokerTicket() : "test ticket"; }

// Start and Finish hand this to m_request as a callback, so the ticket is fetched when the
// callback runs and not only when the message is built. The request must be a CTicketMessage, as
// the cast is unchecked.
void CFileDownload::FillTicket(CMessage* request) const {
  static_cast<CTicketMessage*>(request)->SetTicket(GetTicket());
}

// A non-null m_bytes is what switches the download to memory: OpenFile then leaves m_path alone. A
// second call keeps the buffer that is there.
void CFileDownload::HoldInMemory() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_bytes) m_bytes = std::make_shared<std::string>();
}

bool CFileDownload::IsHeldInMemory() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_bytes != nullptr;
}

bool CFileDownload::UseFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Once bytes have arrived the switch to a file is refused, since dropping the buffer would
    // lose them while m_received still counted them.
    if (m_received != 0) return false;
    m_bytes.reset();
    m_memoryOpen = false;
  }
  m_path = path;
  return OpenFile(false);
}

// Hands out the live buffer, not a copy: ReceiveChunk appends to the same string, so its contents
// are settled only when the download is over.
std::shared_ptr<const std::string> CFileDownload::GetBytes() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_bytes;
}

// In memory mode, opening just raises m_memoryOpen, and empty decides whether old bytes go. In
// file mode the lock is released while the file is opened and taken again to store the handle.
bool CFileDownload::OpenFile(bool empty) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_bytes) {
      if (empty) m_bytes->clear();
      m_memoryOpen = true;
      return true;
    }
  }
  bool direct = false;
  qb::platform::FileHandle file =
      qb::platform::OpenRegularFile(m_path, OpenModeToFlags(modeReadWrite | typeBinary), false, direct);
  if (!file.IsOpen()) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  m_file = std::move(file);
  return true;
}

// The caller must already hold m_lock, which is a plain mutex and cannot be taken twice by one
// thread. The memory buffer survives the close, so GetBytes still works after Finish.
void CFileDownload::CloseLocked() {
  m_file.Close();
  m_memoryOpen = false;
}

int32_t CFileDownload::GetPercent() const {
  std::lock_guard<std::mutex> hold(m_lock);
  // A zero total, as before Start is answered or for an empty file, must not reach the division.
  // The result is cut, not rounded: 999 of 1000 gives 99.
  if (m_toReceive == 0) return 0;
  return static_cast<int32_t>(static_cast<double>(m_received) * 100.0 / static_cast<double>(m_toReceive));
}

bool CFileDownload::HasData() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_received > 0;
}

int64_t CFileDownload::GetNToRecv() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_toReceive;
}

int64_t CFileDownload::GetNRecv() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_received;
}

std::string CFileDownload::GetXferId() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_xferId;
}

// Sends the start request and takes its answer, over as many calls as that needs. m_request keeps
// its state between calls, while the byte counts are set back to zero on each one. When more comes
// back true the caller has to call again, even though the code returned may be an error.
int32_t CFileDownload::Start(bool& more) {
  more = false;
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "CFileDownload::Start: jobid: %s path: %s\n", jobId.c_str(), m_sourcePath.c_str());
  bool open;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_received = 0;
    m_toReceive = 0;
    open = IsOpenLocked();
    // Bytes held in memory start again with the count.
    if (m_bytes) m_bytes->clear();
  }
  if (!open && !OpenFile(true)) {
    tbdprintf(TB_ERROR, "CFileDownload::Start: jobid: %s can't open file\n", jobId.c_str());
    m_result = jrCouldNotStart;
    return rcIOError;
  }
  // A request already waiting for a start answer is stepped on, not built again; only an empty
  // m_request or one left from another exchange is replaced.
  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtStartTransferResponse) {
    // A path the server protocol cannot carry is never sent: the message would break off.
    if (const size_t wire = PathFormBytes(m_earlierPathForm); wire > Brellix_CppComm::kMaxWireString) {
      tbdprintf(TB_ERROR, "CFileDownload::Start: jobid: %s a path of %zu bytes is longer than the server protocol "
                "carries\n", jobId.c_str(), wire);
      m_result = jrCouldNotStart;
      return rcBadPath;
    }
    CFileVersion description;
    description.m_version = m_version;
    // The transfer id is empty on a first start. After rcTransferStillStarting it holds the id the
    // server gave, so the repeated request names the same transfer.
    CRefPtr<CStartTransfer> start(
        new CStartTransfer(GetTicket(), m_sourcePath, m_type, std::string(), 0, GetXferId(), description, 2));
    if (m_earlierPathForm) start->UseEarlierPathForm();
    m_request.Set(start.get(), mtStartTransferResponse, [this](CMessage* m) { FillTicket(m); });
  }
  more = m_request.Step();
  // DoAChunk refuses to work without m_sentStart, so the flag is lowered again below when the
  // request turns out unsent or its answer is missing.
  m_sentStart = m_request.IsSent();
  m_result = jrRunning;
  if (more) {
    tbdprintf(TB_INFO, "CFileDownload::Start: jobid: %s sender still working: sent? %d\n", jobId.c_str(),
              m_sentStart ? 1 : 0);
    const int32_t code = m_request.PendingCode();
    if (!m_request.IsSent()) m_sentStart = false;
    return code;
  }
  CMessage* reply = m_request.GetExpectedReply();
  if (!reply) {
    m_sentStart = false;
    more = true;
    return rcNetworkError;
  }
  const auto* response = static_cast<CStartTransferResponse*>(reply);
  int32_t code = response->GetResult();
  // A negative size would upset the later comparisons with m_received, so the start fails before
  // it is stored.
  if (code == rcOk && response->GetDataSize() < 0) {
    tbdprintf(TB_ERROR, "CFileDownload::Start: jobid: %s bad size: %" PRId64 "\n", jobId.c_str(),
              response->GetDataSize());
    code = rcIOError;
    m_result = jrCouldNotStart;
  } else if (code == rcOk) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_xferId = response->GetTransferId();
      m_toReceive = response->GetDataSize();
    }
    m_compression = response->GetCompression();
    m_hashType = response->GetHashType();
    m_hash = HashToCrc(response->GetDataHash());
    m_origHash = HashToCrc(response->GetSourceHash());
    m_isLatest = response->GetLatest() != 0;
    tbdprintf(TbVerbose(), "CFileDownload::Start: jobid: %s xferid: %s nbytes: %" PRId64 "\n", jobId.c_str(),
              response->GetTransferId().c_str(), response->GetDataSize());
  } else if (IsTicketResult(code)) {
    // The request is cleared at the end, so the next call builds a new one with a ticket fetched
    // anew.
    more = true;
  } else if ((code == rcFileNotFound || code == rcUnknownVersion) && !m_earlierPathForm && !m_formChosen &&
             CLineText::HasEarlierForm(m_sourcePath) && !EarlierFormTooLong(jobId)) {
    tbdprintf(TB_INFO, "CFileDownload::Start: jobid: %s %s, asking under the path's earlier form\n", jobId.c_str(),
              GetResultCodeName(code));
    // Setting the flag before the call limits this to one level of recursion, since the branch
    // requires it to be unset. The request must be cleared too, or the inner Start would step the
    // old message with the old form of the path.
    m_earlierPathForm = true;
    m_request.Clear();
    return Start(more);
  } else if (code == rcTransferStillStarting) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_xferId = response->GetTransferId();
    more = true;
  } else {
    m_result = jrCouldNotStart;
  }
  m_request.Clear();
  return code;
}

// Measures by encoding the path, because the limit applies to the encoded bytes and the two forms
// can differ in length.
size_t CFileDownload::PathFormBytes(bool earlierForm) const {
  return (earlierForm ? CLineText::EncodeEarlierForm(m_sourcePath) : CLineText::Encode(m_sourcePath)).size();
}

// Checked before the fallback is tried, so that the caller gets the server's own answer, such as
// rcFileNotFound. Otherwise the inner Start would meet the long path itself and return rcBadPath.
bool CFileDownload::EarlierFormTooLong(const std::string& jobId) const {
  const size_t wire = PathFormBytes(true);
  if (wire <= Brellix_CppComm::kMaxWireString) return false;
  tbdprintf(TB_ERROR, "CFileDownload::Start: jobid: %s the path's earlier form of %zu bytes is longer than the "
            "server protocol carries, not asked for\n", jobId.c_str(), wire);
  return true;
}

// Does one step: tops up the requests in flight, waits for the oldest answer, then takes further
// answers that are already there. A complete download shows as rcOk with more false, or as
// rcFinished if the step is called once more. Success is read from m_received, which ReceiveChunk
// advances.
int32_t CFileDownload::DoAChunk(bool& more) {
  more = false;
  const std::string jobId = JobIdText();
  int64_t received;
  int64_t toReceive;
  std::string xferId;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!IsOpenLocked() || !m_sentStart || m_xferId.empty()) {
      // Nothing can arrive without a file and a transfer: that is no finished download.
      tbdprintf(TB_ERROR, "CFileDownload::DoAChunk jobid: %s no file or transfer\n", jobId.c_str());
      return rcInternal;
    }
    // The test for more than zero bytes keeps an empty file from passing as finished before it was
    // asked for; its single answer at offset 0 ends it through TakeChunkAnswer.
    if (m_received > 0 && m_received == m_toReceive && m_inFlight.empty()) return rcFinished;
    if (m_received > m_toReceive) {
      tbdprintf(TB_ERROR, "CFileDownload::DoAChunk jobid: %s count state bad nrecv: %" PRId64 " ntorecv: %" PRId64 "\n",
                jobId.c_str(), m_received, m_toReceive);
      return rcInternal;
    }
    received = m_received;
    toReceive = m_toReceive;
    xferId = m_xferId;
    // Cleared for each step, so a stream error seen in an earlier step does not fail this one.
    m_streamFailed = false;
  }
  if (!m_messenger) return rcInternal;
  // Answers to chunks asked for over a connection that has been closed since can no longer come.
  if (!m_inFlight.empty() && m_inFlight.front().connection != m_messenger->GetConnectionNumber()) {
    tbdprintf(TB_INFO, "CFileDownload::DoAChunk: jobid: %s connection closed with %zu chunks in flight\n", jobId.c_str(),
              m_inFlight.size());
    ForgetInFlight();
  }
  // With nothing in flight, asking goes on from what has arrived. ReStart depends on this, because
  // it sets m_received after ForgetInFlight has already set m_askPos.
  if (m_inFlight.empty()) m_askPos = received;
  if (const int32_t failed = AskUpToTheWindow(xferId, toReceive); failed != rcOk) {
    more = true;
    return failed;
  }

  InFlightChunk& oldest = m_inFlight.front();
  // Counts the steps that waited for this chunk. It decides when to ask anew, and TakeChunkAnswer
  // uses it to choose which round trips to time.
  ++oldest.waits;
  int result = Brellix_CppComm::kMsgStreamError;
  CRefPtr<CMessage> reply(m_messenger->WaitForReply(result, oldest.request.get(), m_replyWaitMs));
  int32_t code = rcOk;
  // The first pass handles the answer waited for above, and later passes those that were already
  // there. The flags and the count are read again each time because ReceiveChunk may change them
  // between passes.
  for (;;) {
    bool streamFailed;
    bool refused;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      streamFailed = m_streamFailed;
      refused = m_refused;
      received = m_received;
    }
    if (refused) {
      tbdprintf(TB_ERROR, "CFileDownload::DoAChunk jobid: %s chunk refused\n", jobId.c_str());
      ForgetInFlight();
      return rcIOError;
    }
    if (!reply) {
      if (streamFailed) {
        tbdprintf(TB_ERROR, "CFileDownload::DoAChunk jobid: %s fatal stream error\n", jobId.c_str());
        ForgetInFlight();
        return rcIOError;
      }
      if (received > 0 && received == toReceive) {
        // Everything arrived although the answers did not.
        ForgetInFlight();
        return rcOk;
      }
      more = true;
      if (m_inFlight.empty()) return code;
      // The oldest chunk's answer did not come in this slice: wait again, or ask anew.
      if (result == Brellix_CppComm::kMsgTimeout && m_inFlight.front().waits < kWaitsBeforeResend) return rcTimedOut;
      // Dropping the requests makes the next step ask from m_received, so bytes of a chunk that
      // arrived in part are kept and not fetched again.
      ForgetInFlight();
      return StepCodeOfLostReply(result);
    }
    if (reply->GetType() != mtChunk) {
      ForgetInFlight();
      more = true;
      return rcNetworkError;
    }
    code = TakeChunkAnswer(reply.get(), more);
    if (!more || code != rcOk) return code;
    // Every answer that has come already is taken in the same step, without a wait.
    result = Brellix_CppComm::kMsgStreamError;
    if (!m_inFlight.empty()) reply.reset(m_messenger->WaitForReply(result, m_inFlight.front().request.get(), 0));
    if (m_inFlight.empty() || !reply) break;
  }
  // A windowed download has the next chunks on their way while the job waits for its next
  // step; a paced one asks at the step.
  if (m_windowed) {
    // Here more is still true, so a failed request is tried again by the next step.
    if (const int32_t failed = AskUpToTheWindow(xferId, toReceive); failed != rcOk) return failed;
  }
  return code;
}

// Sends requests until the window is full or the end of the file has been asked for. A paced
// download has a window of one. If a send fails, requests that did go out earlier are forgotten as
// well, and the next step starts over from what has arrived.
int32_t CFileDownload::AskUpToTheWindow(const std::string& xferId, int64_t toReceive) {
  const size_t window = m_windowed ? m_window : 1;
  // An empty file is asked for once, at offset 0.
  while (m_inFlight.size() < window && (m_askPos < toReceive || (toReceive == 0 && m_inFlight.empty()))) {
    const int sent = AskNextChunk(xferId, toReceive);
    if (sent == Brellix_CppComm::kMsgOk) {
      if (toReceive == 0) break;
      continue;
    }
    ForgetInFlight();
    return sent == Brellix_CppComm::kMsgWriteFailed ? rcCantConnect : rcNetworkError;
  }
  return rcOk;
}

int CFileDownload::AskNextChunk(const std::string& xferId, int64_t toReceive) {
  const int64_t offset = m_askPos;
  // The request always names the full chunk size, while length is what can really come. With
  // 65536-byte chunks and 100000 bytes in all, the second chunk has offset 65536 and length 34464,
  // and m_askPos then stands at 100000, which ends the asking.
  const int64_t length = std::min<int64_t>(m_chunkSize, toReceive - offset);
  CRefPtr<CMessage> request(new CGetChunk(GetTicket(), xferId, m_chunkSize, offset));
  const uint32_t connection = m_messenger->GetConnectionNumber();
  const int rc = m_messenger->SendAsync(request.get(), 1);
  if (rc != Brellix_CppComm::kMsgOk) return rc;
  // A chunk's round trip is timed from its request when nothing was in flight.
  if (m_inFlight.empty()) m_roundTrip->Start();
  m_inFlight.push_back(InFlightChunk{std::move(request), offset, length, connection, 0});
  m_askPos = offset + length;
  return rc;
}

// Takes the oldest chunk off the queue and judges its answer by how far m_received has come, since
// the bytes were written by ReceiveChunk. The queue must not be empty. Sets more when the download
// needs another step.
int32_t CFileDownload::TakeChunkAnswer(CMessage* reply, bool& more) {
  InFlightChunk chunk = std::move(m_inFlight.front());
  m_inFlight.pop_front();
  const bool alone = m_inFlight.empty();
  const int32_t code = static_cast<CChunk*>(reply)->GetResult();
  int64_t received;
  int64_t toReceive;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    received = m_received;
    toReceive = m_toReceive;
  }
  if (code != rcOk) {
    // A ticket to renew asks for the chunk again; anything else ends the download.
    ForgetInFlight();
    more = IsTicketResult(code);
    return code;
  }
  // A round trip is sampled only if no other chunk remains in flight and the answer came within
  // its first wait; a resumed wait would distort the figure. Samples above kMaxChunkSampleUs are
  // left out.
  if (alone && chunk.waits == 1) {
    const uint32_t elapsed = m_roundTrip->GetElapsed();
    if (elapsed <= kMaxChunkSampleUs) m_chunkTimes.Add(elapsed);
  }
  if (received >= chunk.offset + chunk.length && chunk.length > 0) {
    m_idleReplies = 0;
    // Each chunk that arrives whole widens the window by one until it covers kDownloadWindowBytes.
    // With 65536-byte chunks it grows from 1 to 16, as 16 * 65536 is 1048576 and no longer less
    // than the limit.
    if (m_window * static_cast<size_t>(m_chunkSize) < static_cast<size_t>(kDownloadWindowBytes)) ++m_window;
  } else if (received < toReceive) {
    // The answer brought less than asked for (or nothing where it was expected): the chunks
    // after it are asked for again from what arrived.
    ++m_idleReplies;
    ForgetInFlight();
    if (m_idleReplies > kMaxIdleReplies) {
      // A server that keeps answering without data would hold the job for ever.
      tbdprintf(TB_ERROR, "CFileDownload::DoAChunk jobid: %s no data in %d answers\n", JobIdText().c_str(),
                m_idleReplies);
      more = false;
      return rcIOError;
    }
  }
  // Even with all bytes here, the download is not over while requests are still in flight.
  more = received < toReceive || !m_inFlight.empty();
  if (!more) ForgetInFlight();
  return code;
}

// Gives up all outstanding requests, narrows the window to one chunk and moves the asking position
// back to the bytes that arrived. Received data is untouched. It must be called without m_lock,
// which it takes itself.
void CFileDownload::ForgetInFlight() {
  for (InFlightChunk& chunk : m_inFlight) {
    if (m_messenger) m_messenger->DropWaitingHandlers(chunk.request.get());
  }
  m_inFlight.clear();
  m_window = 1;
  std::lock_guard<std::mutex> hold(m_lock);
  m_askPos = m_received;
}

// Reads one chunk item from the stream and writes it if it continues the data exactly. Returns 1
// when the whole item was read, even if its bytes were dropped, and 0 when the stream broke off.
// bytes counts what was read, not what was written.
int CFileDownload::ReceiveChunk(Brellix_CppComm::CStreamBase& stream, CMessage* message, int64_t& bytes) {
  bytes = 0;
  const std::string jobId = JobIdText();
  // An item that belongs to no chunk message gets offset -1, which never equals m_received, so it
  // is read and dropped.
  const int64_t offset = message && message->GetType() == mtChunk ? static_cast<CChunk*>(message)->GetOffset() : -1;
  int64_t length = 0;
  if (Brellix_CppComm::ReadItemLength(stream, kMaxChunkItemBytes, length) != 0) {
    tbdprintf(TB_ERROR, "CFileDownload::ReceiveItem jobid: %s failed reading size xfer: %s\n", jobId.c_str(),
              GetXferId().c_str());
    std::lock_guard<std::mutex> hold(m_lock);
    // Makes DoAChunk fail with rcIOError if no answer comes. A read that breaks off later, inside
    // the data, does not set this and is handled as a lost answer that can be asked for again.
    m_streamFailed = true;
    return 0;
  }
  bool write;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    const int64_t position = m_memoryOpen         ? static_cast<int64_t>(m_bytes->size())
                             : m_file.IsOpen() ? qb::platform::SeekFile(m_file.Get(), 0, SEEK_CUR)
                                               : -1;
    // The chunk's offset, the count and the write position must all agree, or the data would get a
    // gap or a repeat. If 131072 bytes are in and a late chunk for offset 65536 comes, write is
    // false. Its bytes are still read below, so the next item on the stream starts where it
    // should.
    write = offset == m_received && position == m_received;
    if (!write) {
      tbdprintf(TB_ERROR,
                "CFileDownload::ReceiveItem jobid: %s got chunk at bad offset: %" PRId64 " expecting: %" PRId64
                " filepos: %" PRId64 "\n",
                jobId.c_str(), offset, m_received, position);
    } else if (length > m_toReceive - m_received) {
      // More than the server announced: drained, and the download fails.
      tbdprintf(TB_ERROR,
                "CFileDownload::ReceiveItem jobid: %s chunk of %" PRId64 " bytes at %" PRId64 " beyond the size: %" PRId64
                "\n",
                jobId.c_str(), length, offset, m_toReceive);
      m_refused = true;
      write = false;
    }
  }
  // This buffer is on the stack, so a larger kDownloadChunkSize also raises the stack each
  // receiving thread needs.
  uint8_t piece[kPieceBytes];
  int64_t done = 0;
  while (done < length) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(kPieceBytes)));
    if (stream.ReadFully(n, piece) != 0) return 0;
    bytes += static_cast<int64_t>(n);
    if (write) {
      // The lock is taken per piece and not held during the network read, so other calls are not
      // blocked by a slow connection.
      std::lock_guard<std::mutex> hold(m_lock);
      // The job may have moved on (closed or reopened the file) while the item was read.
      if (!IsOpenLocked() || m_received != offset + done) {
        write = false;
      } else if (m_memoryOpen) {
        m_bytes->append(reinterpret_cast<const char*>(piece), n);
        m_received += static_cast<int64_t>(n);
      } else if (!qb::platform::WriteAll(m_file.Get(), piece, n)) {
        tbdprintf(TB_ERROR, "CFileDownload::ReceiveItem jobid: %s failed writing chunk data: %s\n", jobId.c_str(),
                  std::strerror(errno));
        // DoAChunk turns this into rcIOError; the rest of the item is still read, without writing.
        m_refused = true;
        write = false;
      } else {
        m_received += static_cast<int64_t>(n);
      }
    }
    done += static_cast<int64_t>(n);
  }
  return 1;
}

// Tells the server that the transfer is over, or cancelled when cancel is non-zero, and closes the
// target. Like Start it is repeated while more is true, with m_request keeping the state between
// calls.
int32_t CFileDownload::Finish(bool& more, int32_t cancel) {
  more = false;
  const std::string jobId = JobIdText();
  const std::string xferId = GetXferId();
  if (xferId.empty()) {
    // No transfer was opened at the server: nothing to finish there.
    std::lock_guard<std::mutex> hold(m_lock);
    CloseLocked();
    return rcOk;
  }
  if (m_request.IsEmpty() || m_request.GetExpectedType() != mtFinishTransferResponse) {
    // Answers to chunks still asked for (a cancel) no longer matter.
    ForgetInFlight();
    CRefPtr<CFinishTransfer> finish(new CFinishTransfer(GetTicket(), xferId, cancel ? 1 : 0, 0, nullptr, 0));
    m_request.Set(finish.get(), mtFinishTransferResponse, [this](CMessage* m) { FillTicket(m); });
  }
  more = m_request.Step();
  if (more) return m_request.PendingCode();
  CMessage* reply = m_request.GetExpectedReply();
  if (!reply) {
    more = true;
    return rcNetworkError;
  }
  int32_t code = static_cast<CFinishTransferResponse*>(reply)->GetResult();
  tbdprintf(TbVerbose(), "CFileDownload::Finish jobid: %s got response: %s\n", jobId.c_str(), GetResultCodeName(code));
  if (code == rcTransferCancelled) {
    m_result = jrCancelled;
  } else if (code == rcUnknownTransfer) {
    // A transfer the server no longer knows counts as completed, so repeating a Finish whose
    // answer was lost does not turn into a failure.
    m_result = jrCompletedOk;
    code = rcOk;
  } else if (IsTicketResult(code)) {
    more = true;
  } else if (code != rcOk) {
    m_result = jrFailed;
  }
  m_request.Clear();
  // When the ticket has to be renewed the target stays open, because Finish will be called again.
  if (!more) {
    std::lock_guard<std::mutex> hold(m_lock);
    CloseLocked();
  }
  return code;
}

// Opens the target of a saved download again and sets the count from what is really there. Without
// a transfer id there is nothing to resume and it returns rcOk, leaving the opening to Start. A
// target that is still open is left as it is.
int32_t CFileDownload::ReStart() {
  if (!m_owner || !m_messenger) return rcInternal;
  const std::string jobId = JobIdText();
  std::string xferId;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    tbdprintf(TB_INFO, "CFileDownload::Restart jobid: %s xferid: %s %" PRId64 " of %" PRId64 " received.\n",
              jobId.c_str(), m_xferId.c_str(), m_received, m_toReceive);
    if (IsOpenLocked()) {
      tbdprintf(TB_INFO, "CFileDownload::Restart jobid: %s, process never exited..cool\n", jobId.c_str());
      return rcOk;
    }
    xferId = m_xferId;
  }
  if (xferId.empty()) return rcOk;
  ForgetInFlight();
  if (!OpenFile(false)) {
    tbdprintf(TB_ERROR, "CFileDownload::ReStart: jobid: %s can't open file\n", jobId.c_str());
    return rcIOError;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  const int64_t length =
      m_memoryOpen ? static_cast<int64_t>(m_bytes->size()) : qb::platform::FileSizeOf(m_file.Get());
  // More bytes than the transfer holds cannot be a beginning of it, so the download is not
  // resumed.
  if (length < 0 || length > m_toReceive) {
    tbdprintf(TB_ERROR, "CFileDownload::ReStart: jobid: %s nreceived hosed: %" PRId64 " ntoreceive: %" PRId64 "\n",
              jobId.c_str(), length, m_toReceive);
    CloseLocked();
    return rcUnknown;
  }
  // The actual length replaces the saved count, which may be older: with 65536 saved and 131072
  // bytes in the file, the download goes on at 131072.
  m_received = length;
  // The write position has to stand at the end, since ReceiveChunk drops chunks when it differs
  // from m_received.
  if (!m_memoryOpen && length > 0 && qb::platform::SeekFile(m_file.Get(), 0, SEEK_END) != length) {
    tbdprintf(TB_ERROR, "CFileDownload::ReStart: jobid: %s failed file seek\n", jobId.c_str());
    m_file.Close();
    return rcUnknown;
  }
  return rcOk;
}

// The order of these writes is the format: Deserialize reads the values by position, without
// names. A new field belongs at the end, read there only from a higher version on.
void CFileDownload::Serialize(CJobFileWriter& file) const {
  std::lock_guard<std::mutex> hold(m_lock);
  file.WriteString("serverid", m_xferId);
  file.WriteInt("type", m_type);
  file.WriteInt("chunksize", m_chunkSize);
  file.WriteInt64("version", m_version);
  file.WriteInt("compression", m_compression);
  file.WriteString("origpath", m_sourcePath);
  file.WriteString("path", m_path);
  file.WriteInt("sentstart", m_sentStart ? 1 : 0);
  file.WriteInt64("nrecv", m_received);
  file.WriteInt64("ntorecv", m_toReceive);
  file.WriteInt("result", m_result);
  file.WriteInt("hashtype", m_hashType);
  file.WriteHex("hash", m_hash);
  file.WriteHex("orighash", m_origHash);
  file.WriteInt("islatest", m_isLatest ? 1 : 0);
}

// Version 0 ends after the result, version 1 adds the hash type and hash, and version 2 the source
// hash and the latest flag. When it returns false the object may be partly filled and should not
// be used.
bool CFileDownload::Deserialize(CJobFileReader& file, int32_t version) {
  std::lock_guard<std::mutex> hold(m_lock);
  int32_t sentStart = 0;
  if (!file.ReadString(m_xferId) || !file.ReadInt(m_type) || !file.ReadInt(m_chunkSize) ||
      !file.ReadInt64(m_version) || !file.ReadInt(m_compression) || !file.ReadString(m_sourcePath) ||
      !file.ReadString(m_path) || !file.ReadInt(sentStart) || !file.ReadInt64(m_received) ||
      !file.ReadInt64(m_toReceive) || !file.ReadInt(m_result)) {
    return false;
  }
  if (version > 0 && (!file.ReadInt(m_hashType) || !file.ReadHex(m_hash))) return false;
  if (version > 1) {
    int32_t isLatest = 0;
    if (!file.ReadHex(m_origHash) || !file.ReadInt(isLatest)) return false;
    m_isLatest = isLatest != 0;
  }
  // A chunk size of zero or less would keep m_askPos from moving forward, so the default takes its
  // place, as in the constructor.
  if (m_chunkSize <= 0) m_chunkSize = kDownloadChunkSize;
  m_sentStart = sentStart == 1;
  return true;
}

// Supplies what the job file does not hold. It has to come before ReStart, which returns
// rcInternal without an owner and a messenger.
void CFileDownload::Reattach(CJobBackupClient* owner, Brellix_CppComm::CMessenger* messenger, const GUID& jobId) {
  m_owner = owner;
  m_messenger = messenger;
  m_jobId = jobId;
  m_jobIdText = GuidToString(jobId);
  m_request.Attach(messenger);
}

}  // namespace QuilletBackup_Client
