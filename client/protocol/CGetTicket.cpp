/*
 * Sends the host's identity, secret, version and system description to obtain a ticket, then reads
 * a reply whose length depends on its result.
 */
#include "client/protocol/CGetTicket.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CGetTicket::CGetTicket(std::string hostGuid, std::string accountSecret, int32_t clientVersion,
                       std::string osDescription)
    : m_hostGuid(std::move(hostGuid)),
      m_accountSecret(std::move(accountSecret)),
      m_clientVersion(clientVersion),
      m_osDescription(std::move(osDescription)) {}

int32_t CGetTicket::GetType() const { return mtGetTicket; }

int CGetTicket::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream)
      .String(m_hostGuid)
      .String(m_accountSecret)
      .Int32(m_clientVersion)
      .String(m_osDescription)
      .Result();
}

int32_t CGetTicketReply::GetType() const { return mtGetTicketReply; }

int CGetTicketReply::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  in.Int32(m_result);
  // Any other result carries nothing more, so the remaining members keep their initial values and
  // the ticket stays empty in a new reply.
  if (!in.Ok() || (m_result != rcOk && m_result != rcClientWaitMode)) return in.Result();
  in.Byte(m_kept)
      .Byte(m_restartFromBeginning)
      .Int32(m_newClientVersion)
      .String(m_updateAddress)
      .Int32(m_updateValue)
      .Byte(m_reauthField)
      .String(m_serverMessages);
  // In wait mode the shared fields arrive but no ticket does; reading one would run past the end
  // of the body.
  if (m_result == rcOk) in.String(m_ticket);
  return in.Result();
}

}  // namespace QuilletBackup_Client
