/*
 * Writes the request to enter the storage, which carries just the ticket, and reads a reply whose
 * length depends on its result code.
 */
#include "client/protocol/CEnterStorageMessage.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CEnterStorageMessage::GetType() const { return mtEnterStorage; }

int CEnterStorageMessage::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream).String(GetTicket()).Result();
}

int32_t CEnterStorageReplyMessage::GetType() const { return mtEnterStorageReply; }

int CEnterStorageReplyMessage::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  in.Int32(m_result);
  // The result has to be read first, as it decides what follows: two fields after rcOk, one after
  // rcBusy, and nothing more is read for other codes.
  if (m_result == rcOk) in.Int64(m_kept1).Int32(m_kept2);
  if (m_result == rcBusy) in.Int32(m_busyKept);
  return in.Result();
}

}  // namespace QuilletBackup_Client
