/*
 * Requests one piece of a restore by size and offset, and reads the reply's fields before handing
 * the stream to the receiver for the bytes themselves.
 */
#include "client/protocol/CGetChunk.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CGetChunk::CGetChunk(std::string ticket, std::string transferId, int32_t chunkSize, int64_t offset)
    : CTicketMessage(std::move(ticket)), m_transferId(std::move(transferId)), m_chunkSize(chunkSize), m_offset(offset) {}

int32_t CGetChunk::GetType() const { return mtGetChunk; }

int CGetChunk::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream).String(GetTicket()).String(m_transferId).Int32(m_chunkSize).Int64(m_offset).Result();
}

int32_t CChunk::GetType() const { return mtChunk; }

int CChunk::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  in.Int32(m_result).String(m_transferId);
  // A refusal that reads cleanly also returns 0 here, without touching the receiver, so callers
  // must check GetResult too.
  if (!in.Ok() || m_result != rcOk) return in.Result();
  if (in.Int64(m_offset).Result() != 0) return in.Result();
  return ReceiveItem(stream);
}

}  // namespace QuilletBackup_Client
