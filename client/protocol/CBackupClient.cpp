/*
 * Stores the component pointers and answers with fixed strings when the host or broker is absent,
 * so callers need no null test of their own.
 */
#include "client/protocol/CBackupClient.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/CBroker.h"
#include "client/protocol/CClientHost.h"

namespace QuilletBackup_Client {

void CBackupClient::SetComponents(CBroker* broker, CRemoteStorage* storage, CBackupClientStateMgr* stateMgr) {
  m_broker = broker;
  m_storage = storage;
  m_stateMgr = stateMgr;
}

std::string CBackupClient::GetHostGuid() const { return m_host ? m_host->GetInstallGUID() : "NullHostGuid"; }

std::string CBackupClient::GetBrokerTicket() const { return m_broker ? m_broker->GetTicket() : "NullBrokerTicket"; }

Brellix_CppComm::CItemReceiver* CBackupClient::CreateReceiver(int32_t type, int32_t version, const char* itemName,
                                                              int& owns, Brellix_CppComm::CMessage* request) {
  // Cleared first so that a nullptr return leaves it defined. Only the message type is checked
  // here; version and item name go to the broker unexamined.
  owns = 0;
  if (type == mtAuthReply && m_broker) return m_broker->CreateReceiver(type, version, itemName, owns, request);
  return nullptr;
}

}  // namespace QuilletBackup_Client
