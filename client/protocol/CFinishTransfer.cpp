/*
 * Sends the two messages that end a transfer and reads the reply to the first. Both Write methods
 * stop if the header fails, then chain the body fields in wire order and return the writer's
 * result.
 */
#include "client/protocol/CFinishTransfer.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CFinishTransfer::CFinishTransfer(std::string ticket, std::string transferId, int32_t cancel, int32_t value,
                                 const void* data, size_t dataLength)
    : CTicketMessage(std::move(ticket)), m_transferId(std::move(transferId)), m_cancel(cancel), m_value(value) {
  // Null or zero-length input leaves m_data empty, and Write then sends a length of 0 with no
  // bytes. Otherwise the bytes are copied, so the caller's buffer may go once the constructor
  // returns.
  if (data && dataLength > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_data.assign(bytes, bytes + dataLength);
  }
}

int32_t CFinishTransfer::GetType() const { return mtFinishTransfer; }

int CFinishTransfer::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream)
      .String(GetTicket())
      .String(m_transferId)
      .Byte(m_cancel)
      .Int32(m_value)
      .Int64(static_cast<int64_t>(m_data.size()))
      .Bytes(m_data.size(), m_data.data())
      .Result();
}

int32_t CFinishTransferResponse::GetType() const { return mtFinishTransferResponse; }

int CFinishTransferResponse::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  in.Int32(m_result);
  // The offset follows only this result; reading it after another would ask for bytes that are not
  // part of the message.
  if (in.Ok() && m_result == rcFinishOffsetWrong) in.Int64(m_offset);
  return in.Result();
}

int32_t CTransferComplete::GetType() const { return mtTransferComplete; }

int CTransferComplete::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream).String(GetTicket()).String(m_transferId).Result();
}

}  // namespace QuilletBackup_Client
