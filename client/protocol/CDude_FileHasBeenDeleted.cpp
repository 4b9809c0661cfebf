/*
 * Writes the notice that a file has left the backup and reads back the server's one-number answer.
 */
#include "client/protocol/CDude_FileHasBeenDeleted.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CDude_FileHasBeenDeleted::GetType() const { return mtFileHasBeenDeleted; }

int CDude_FileHasBeenDeleted::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  // m_earlierPathForm only selects how the path is written and is not sent itself; m_byRules is
  // held as an int32 but goes out as one byte.
  return CFieldWriter(stream).String(GetTicket()).Path(m_path, m_earlierPathForm).Byte(m_byRules).Result();
}

int32_t CDude_IHearYou_FileHasBeenDeleted::GetType() const { return mtFileHasBeenDeletedReply; }

int CDude_IHearYou_FileHasBeenDeleted::Read(Brellix_CppComm::CStreamBase& stream) {
  return stream.ReadInt32(m_result);
}

}  // namespace QuilletBackup_Client
