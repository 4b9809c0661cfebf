/*
 * Receives a text command from the server and writes the code and text that acknowledge it.
 */
#include "client/protocol/CServerToClient.h"

#include <strings.h>

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CServerToClient::GetType() const { return mtServerToClient; }

int CServerToClient::Read(Brellix_CppComm::CStreamBase& stream) { return stream.ReadString(m_command, 0); }

// strcasecmp stops at the first zero byte, so the length test is what rejects "PING" followed by a
// zero byte and more text.
bool CServerToClient::IsPing() const { return strcasecmp(m_command.c_str(), "PING") == 0 && m_command.size() == 4; }

int32_t CClientAck::GetType() const { return mtClientAck; }

int CClientAck::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream).Int32(m_code).String(m_text).Result();
}

}  // namespace QuilletBackup_Client
