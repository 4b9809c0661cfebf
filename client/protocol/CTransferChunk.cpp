/*
 * Writes one chunk of an upload and reads the server's answer, taking the tick count on both
 * sides. The send stamp travels with the chunk and comes back in the answer, where it can be set
 * against the arrival tick. The chunk's data is streamed by a separate item writer after the fixed
 * fields.
 */
#include "client/protocol/CTransferChunk.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"
#include "platform/Clock.h"

namespace QuilletBackup_Client {

// The cast keeps the low 32 bits, so 4294967301 ms becomes 5. Subtracting two ticks as uint32_t
// still gives the right interval across one wrap.
uint32_t TickCount32() { return static_cast<uint32_t>(qb::platform::MonotonicMs()); }

CTransferChunk::CTransferChunk(std::string ticket, std::string transferId, int64_t offset,
                               Brellix_CppComm::CItemStreamer* itemWriter, int32_t pacingDelay)
    : CTicketMessage(std::move(ticket)),
      m_transferId(std::move(transferId)),
      m_offset(offset),
      m_itemWriter(itemWriter),
      m_pacingDelay(pacingDelay) {}

int32_t CTransferChunk::GetType() const { return mtTransferChunk; }

int CTransferChunk::Write(Brellix_CppComm::CStreamBase& stream) {
  // Checked before the header, so a message that could not be completed puts nothing on the
  // stream.
  if (!m_itemWriter) return -1;
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  // Taken anew on each write, since the message is reused. The unsigned tick widens to int64
  // without a sign, leaving the high word 0.
  m_sendStamp = TickCount32();
  const int rc = CFieldWriter(stream)
                     .String(GetTicket())
                     .String(m_transferId)
                     .Int64(m_offset)
                     .Int64(m_sendStamp)
                     .Int32(m_pacingDelay)
                     .Result();
  if (rc != 0) return rc;
  return m_itemWriter->StreamItem(stream) ? 0 : -1;
}

int32_t CTransferChunkResponse::GetType() const { return mtTransferChunkResponse; }

int CTransferChunkResponse::Read(Brellix_CppComm::CStreamBase& stream) {
  // Taken first so that the time spent reading the body does not count towards the chunk's
  // measured time.
  m_arrivalTick = TickCount32();
  CFieldReader in(stream);
  in.Int32(m_result).Byte(m_storageUnavailable).Int64(m_echoedStamp).String(m_transferId).Int32(m_serverTime);
  // The field exists only for result 31; otherwise the member keeps its earlier value, 0 in a new
  // message.
  if (in.Ok() && m_result == rcChunkOffsetWrong) in.Int64(m_expectedOffset);
  return in.Result();
}

}  // namespace QuilletBackup_Client
