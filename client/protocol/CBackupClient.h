// The single object through which the program uses the backup-client library: it holds the
// host and the components, answers for a component that is missing, and routes incoming
// items to the component that expects them. Its pointers are set once, before other threads
// use it; afterwards it is only read.
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/ItemStreams.h"

namespace QuilletBackup_Client {

class CBackupClientStateMgr;
class CBroker;
class CClientHost;
class CRemoteStorage;

class CBackupClient : public Brellix_CppComm::CReceiverCreator {
 public:
  // host is not owned and may be nullptr.
  explicit CBackupClient(CClientHost* host) : m_host(host) {}
  CBackupClient(const CBackupClient&) = delete;
  CBackupClient& operator=(const CBackupClient&) = delete;

  // None of them owned.
  void SetComponents(CBroker* broker, CRemoteStorage* storage, CBackupClientStateMgr* stateMgr);

  CClientHost* GetHost() const { return m_host; }
  CBroker* GetBroker() const { return m_broker; }
  CRemoteStorage* GetStorage() const { return m_storage; }
  CBackupClientStateMgr* GetStateMgr() const { return m_stateMgr; }

  // The host's installation GUID, "NullHostGuid" without a host.
  std::string GetHostGuid() const;
  // The broker's current ticket, "NullBrokerTicket" without a broker.
  std::string GetBrokerTicket() const;

  // The broker reads the rules item of AuthReply3; other items get no receiver here.
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t version, const char* itemName,
                                                 int& owns, Brellix_CppComm::CMessage* request) override;

 private:
  CClientHost* m_host;
  CBackupClientStateMgr* m_stateMgr = nullptr;
  CBroker* m_broker = nullptr;
  CRemoteStorage* m_storage = nullptr;
};

}  // namespace QuilletBackup_Client
