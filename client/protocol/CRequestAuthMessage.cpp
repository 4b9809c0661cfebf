/*
 * Sends the client's authorisation request and reads the broker's answer to it. The reply is read
 * in stages: the result, then the account fields if that result carries them, then the trailing
 * item. Connection details stay in the reply itself, while the account values are gathered in a
 * separate record that the caller can take over. A read that returns 0 means only that the reply
 * was well received, so the caller still has to look at the result.
 */
#include "client/protocol/CRequestAuthMessage.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CRequestAuthMessage::CRequestAuthMessage(std::string hostGuid, std::string accountSecret,
                                         int32_t clientVersion, int32_t rulesVersion,
                                         std::string osDescription)
    : m_hostGuid(std::move(hostGuid)),
      m_accountSecret(std::move(accountSecret)),
      m_clientVersion(clientVersion),
      m_rulesVersion(rulesVersion),
      m_osDescription(std::move(osDescription)) {}

int32_t CRequestAuthMessage::GetType() const { return mtRequestAuth; }

int CRequestAuthMessage::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  // The fields have no tags, so their order here is the format; the two adjacent int32 versions
  // could be swapped without any error showing.
  return CFieldWriter(stream)
      .String(m_hostGuid)
      .String(m_accountSecret)
      .Int32(m_clientVersion)
      .Int32(m_rulesVersion)
      .String(m_osDescription)
      .Result();
}

int32_t CAuthReply::GetType() const { return mtAuthReply; }

int CAuthReply::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  if (in.Int32(m_result).Result() != 0) return in.Result();
  // The record is filled locally and stored only after its fields have been read, so a failure
  // before that leaves the member as it was.
  auto info = std::make_unique<CAccountInfo>();
  info->m_result = m_result;
  // Only results 0 and 38 are followed by a body. For another result, such as 1, reading on would
  // look for fields that were not sent.
  if (m_result == rcOk || m_result == rcClientWaitMode) {
    in.Byte(info->m_kept1)
        .Byte(info->m_restartFromBeginning)
        .Int32(m_storagePort)
        .String(m_storageHost)
        .String(m_ticket)
        .Int32(info->m_kept2)
        .Int64(info->m_kept3)
        .Byte(info->m_reauthField)
        .Int32(info->m_kept5)
        .Int32(info->m_kept6)
        .Byte(info->m_kept7)
        .Int32(info->m_firstIntervalBound)
        .Int32(info->m_kept8)
        .Int32(info->m_secondIntervalBound)
        .Int32(info->m_newClientVersion)
        .String(info->m_updateAddress)
        .Int32(info->m_updateValue)
        .String(m_serverMessages)
        .Int32(info->m_rulesVersion);
    if (!in.Ok()) return in.Result();
  }
  // Stored for a refusal too, then holding just the result on top of its defaults. It is also in
  // place before the item is received, so a failing item does not lose it.
  m_accountInfo = std::move(info);
  if (m_result != rcOk && m_result != rcClientWaitMode) return 0;
  return ReceiveItem(stream);
}

}  // namespace QuilletBackup_Client
