/*
 * Reads the server's progress report for a job straight into the message's fields; their order in
 * the chain must match the wire layout.
 */
#include "client/protocol/CServerProgress.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CServerProgress::GetType() const { return mtServerProgress; }

int CServerProgress::Read(Brellix_CppComm::CStreamBase& stream) {
  return CFieldReader(stream).String(m_transferId).Int64(m_done).Int64(m_total).Int32(m_jobType).Path(m_jobPath).Result();
}

}  // namespace QuilletBackup_Client
